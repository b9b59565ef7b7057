/*
 * Checks how an egress policy behaves with a sandbox policy attached, against rule mode, where
 * none is. Tests build on `sample()`, and where binaries matter they ask a question, set
 * `enforceBinaries` and ask again to show what the flag changes. The last test swaps the attached
 * policy through `setVizaRovav` and watches the derived set of inspected ports follow. Addresses
 * are 32-bit numbers with the first octet highest, so 0x0A000001 is 10.0.0.1.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/egress/sandbox_policy_test_support.h"
#include "SandboxEngine/egress/sandbox_warnings.h"
#include "SandboxEngine/policy/binaries_warning.h"

namespace halcyte {
namespace {

using P = EgressPolicy;
using testing::sandboxPolicy;

VizaRovavPolicy sample() {
  return sandboxPolicy(R"(  web:
    endpoints:
      - host: api.example.com
        port: 443
        protocol: rest
        access: full
      - host: plain.example.com
        port: 80
      - host: splice.example.com
        port: 8443
        tls: skip
      - host: 10.0.0.1
        port: 22
    binaries: [/usr/bin/curl]
  open:
    endpoints:
      - host: open.example.com
        port: 80
)");
}

TEST(SandboxModeTest, MapsTheConnectionDecisionOntoTheVerdict) {
  P policy(sample());
  EXPECT_TRUE(policy.isActive());
  EXPECT_EQ(policy.defaultAction, P::DefaultAction::deny);
  EXPECT_TRUE(policy.rules.empty());
  // Only the `rest` endpoint counts: those on ports 80 and 22 name no protocol, and the one on
  // 8443 skips TLS.
  EXPECT_EQ(policy.inspectedPorts(), (std::set<uint16_t>{443}));
  struct Case {
    std::optional<uint32_t> ip;
    std::vector<std::string> names;
    P::Proto proto;
    uint16_t port;
    P::Verdict expected;
  };
  const Case cases[] = {
      {0x5DB8D822, {"api.example.com"}, P::Proto::tcp, 443, P::Verdict::mitm},
      {0x5DB8D822, {"plain.example.com"}, P::Proto::tcp, 80, P::Verdict::allow},
      {0x5DB8D822, {"splice.example.com"}, P::Proto::tcp, 8443, P::Verdict::splice},
      {0x5DB8D822, {"api.example.com"}, P::Proto::udp, 443, P::Verdict::deny},
      {0x5DB8D822, {"other.example.com"}, P::Proto::tcp, 443, P::Verdict::deny},
      {0x0A000001, {}, P::Proto::tcp, 22, P::Verdict::allow},  // the address stands in for names
      {std::nullopt, {"0x7f.1"}, P::Proto::tcp, 22, P::Verdict::deny},
  };
  // No identity is passed, yet `web` still matches despite its binaries list, because binaries are
  // not enforced at this point.
  for (const auto& c : cases) {
    EXPECT_EQ(policy.verdict(c.ip, c.names, c.proto, c.port, std::nullopt, 0), c.expected)
        << (c.names.empty() ? "" : c.names[0]) << ":" << c.port;
  }
  EXPECT_TRUE(policy.permitsMethod(std::nullopt, {}, 443, "DELETE", 0));

  // The flow of the first row turns from mitm to deny, since an unknown program cannot satisfy
  // `web`.
  policy.enforceBinaries = true;
  EXPECT_EQ(policy.verdict(0x5DB8D822, {"api.example.com"}, P::Proto::tcp, 443, std::nullopt, 0), P::Verdict::deny);
  // The path equals the entry in `web`, so the same flow is intercepted again.
  const vizarovav::BinaryIdentity curl{"/usr/bin/curl", "d", {}};
  EXPECT_EQ(policy.verdict(0x5DB8D822, {"api.example.com"}, P::Proto::tcp, 443, curl, 0), P::Verdict::mitm);
}

TEST(SandboxModeTest, ExplainsStrictModeDenials) {
  P policy(sample());
  // Without enforcement the program cannot be the cause of a denial, so there is nothing to
  // explain.
  EXPECT_EQ(policy.identityDenialReason({"api.example.com"}, 0x5DB8D822, 443, "/usr/bin/wget"), std::nullopt);
  policy.enforceBinaries = true;
  EXPECT_EQ(policy.identityDenialReason({"api.example.com"}, 0x5DB8D822, 443, "/usr/bin/wget"),
            "rule `web` doesn't list /usr/bin/wget in its binaries (the strict sandbox enforces them)");
  EXPECT_EQ(policy.identityDenialReason({"open.example.com"}, 0x5DB8D822, 80, "/usr/bin/wget"),
            "rule `open` lists no binaries, so with the strict sandbox it applies to no program (/usr/bin/wget included)");
  // No rule names this host, so the binaries are not what denies it.
  EXPECT_EQ(policy.identityDenialReason({"nowhere.example"}, 0x5DB8D822, 80, "/usr/bin/wget"), std::nullopt);

  // A managed rule is never the explanation.
  vizarovav::Endpoint managed({"provider.example"}, {443}, std::nullopt, {}, std::nullopt, false,
                              vizarovav::Enforcement::audit, std::nullopt, {}, {}, false, true);
  // The added rule lists no binaries, just as `open` does, yet it must not produce the message
  // that `open` produced above.
  P withProvider(sample().withRules({vizarovav::NetworkRule("provider", "provider", {managed}, {})}));
  withProvider.enforceBinaries = true;
  EXPECT_EQ(withProvider.identityDenialReason({"provider.example"}, 0x5DB8D822, 443, "/x"), std::nullopt);

  // Rule mode has no sandbox rule to blame, so the flag alone yields no reason.
  P ruleMode;
  ruleMode.enforceBinaries = true;
  EXPECT_EQ(ruleMode.identityDenialReason({"api.example.com"}, 0x5DB8D822, 443, "/x"), std::nullopt);
}

// Outside the strict sandbox the binaries are only recorded and the warning
// says so; under it they decide every rule, so the warning would mislead.
TEST(SandboxModeTest, WarnsOfUnenforcedBinariesOnlyOutsideTheStrictSandbox) {
  P policy(sample());
  ASSERT_FALSE(policy.vizaRovav()->warnings.empty());
  const std::vector<std::string> all = policy.vizaRovav()->warnings;
  EXPECT_NE(std::find(all.begin(), all.end(), vizarovav::kBinariesNotEnforcedWarning), all.end());
  EXPECT_EQ(sandboxWarnings(policy), all);
  policy.enforceBinaries = true;
  std::vector<std::string> strict = all;
  // Only this text is dropped; the other warnings must remain, in their order.
  std::erase(strict, vizarovav::kBinariesNotEnforcedWarning);
  EXPECT_EQ(sandboxWarnings(policy), strict);
  // The stored form keeps the setting, so a reloaded port warns the same way.
  auto reloaded = P::fromJSON(policy.toJSON());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(sandboxWarnings(reloaded.value()), strict);
  EXPECT_TRUE(sandboxWarnings(P()).empty());
}

TEST(SandboxModeTest, DefersHostNamedPortsToInterception) {
  const P policy(sample());
  EXPECT_TRUE(policy.defersToInterception());
  // 443 is listed under a host name, so it defers; 9999 is listed nowhere.
  EXPECT_TRUE(policy.defersToInterception(443));
  EXPECT_FALSE(policy.defersToInterception(22));  // only an address literal lists it
  EXPECT_FALSE(policy.defersToInterception(9999));
  const P ruleMode;
  EXPECT_FALSE(ruleMode.defersToInterception());
  EXPECT_FALSE(ruleMode.defersToInterception(443));
  EXPECT_EQ(P::advisorAddress, 0xC00002FEu);
  EXPECT_EQ(P::ipv4String(P::advisorAddress), P::advisorAddressString);
}

TEST(SandboxModeTest, RefreshesTheInspectedPorts) {
  P policy;
  EXPECT_TRUE(policy.inspectedPorts().empty());
  policy.setVizaRovav(std::make_shared<const VizaRovavPolicy>(sample()));
  EXPECT_EQ(policy.inspectedPorts(), (std::set<uint16_t>{443}));
  // Endpoints without a protocol are inspected only when the policy has middlewares.
  policy.setVizaRovav(std::make_shared<const VizaRovavPolicy>(sandboxPolicy(R"(  r:
    endpoints:
      - host: a.example
        port: 8080
      - host: b.example
        port: 8443
        tls: skip
      - host: c.example
        port: 22
        protocol: tcp
)", R"(network_middlewares:
  redact:
    middleware: vizarovav/regex
    endpoints:
      include: [a.example]
)")));
  // 443 from the earlier policy is gone, so the set is replaced and not merged. b.example skips
  // TLS and c.example declares tcp, which leaves 8080.
  EXPECT_EQ(policy.inspectedPorts(), (std::set<uint16_t>{8080}));
  // Detaching returns the policy to rule mode and must clear what was derived from the old one.
  policy.setVizaRovav(nullptr);
  EXPECT_TRUE(policy.inspectedPorts().empty());
  EXPECT_FALSE(policy.defersToInterception());
}

}  // namespace
}  // namespace halcyte
