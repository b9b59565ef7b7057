/*
 * Checks how a sandbox policy turns a host and port into an address authorisation, which
 * credential rewrite flags a route carries, and how executable digests are pinned. Policies are
 * read from YAML fragments through the sandbox policy helpers, and describePlan flattens each plan
 * to one string so that a test compares kind, nets and denial text at once. The pin store tests
 * write the pins map directly to set up a state, call verifyOrPin, and then look at the returned
 * reason, the map or both.
 */
#include "SandboxEngine/egress/destination_plan.h"

#include <gtest/gtest.h>

#include "SandboxEngine/egress/binary_pin_store.h"
#include "SandboxEngine/egress/sandbox_policy_test_support.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using testing::sandboxPolicy;
using A = AddressAuthorization;

// A denial is rendered with its full reason, so the tests fix the wording of the error as well as
// the fact of it.
std::string describePlan(const Result<A, DestinationDenial>& plan) {
  if (!plan) return "deny: " + plan.error().reason;
  switch (plan.value().kind) {
    case A::Kind::explicitAllowedIPs: {
      std::string text = "allowed_ips";
      // Nets are appended in plan order with their prefix, so an expectation also fixes their
      // order.
      for (const auto& n : plan.value().nets) text += " " + n.address.description() + "/" + std::to_string(n.prefix);
      return text;
    }
    case A::Kind::implicitIPLiteral: return "literal " + plan.value().literal.description();
    case A::Kind::exactDeclaredHost: return "exact";
    case A::Kind::defaultPublicOnly: return "public";
  }
  // Reached only when kind holds none of the enumerators; the switch has no default, which lets a
  // compiler warn when a new kind is added.
  return "";
}

// Keys b and a both govern db.internal: a is scanned first whatever the
// document order; a rest endpoint without allowed_ips stops the scan.
TEST(DestinationPlanTest, TakesTheAuthorisationFromTheFirstGoverningEndpoint) {
  // Rule a: a plain endpoint, passed over, then one with allowed_ips.
  const auto plain = sandboxPolicy("  p:\n    endpoints:\n      - host: db.internal\n        port: 5432\n");
  const auto listed = sandboxPolicy(
      "  l:\n    endpoints:\n      - host: db.internal\n        port: 5432\n        allowed_ips: [10.0.0.0/8, 172.16.0.0/12]\n");
  // The two endpoints are joined in one rule with the plain one first, so the scan has to go past
  // it to reach allowed_ips.
  const NetworkRule a("a", "a", {plain.networkPolicies[0].endpoints[0], listed.networkPolicies[0].endpoints[0]}, {});
  const auto policy = testing::joinedSandboxPolicy({R"(  b:
    endpoints:
      - host: db.internal
        port: 5432
        allowed_ips: [192.168.0.0/16]
)", R"(  web:
    endpoints:
      - host: api.svc
        port: 443
        protocol: rest
        access: full
)", R"(  web2:
    endpoints:
      - host: api.svc
        port: 443
        allowed_ips: [10.0.0.0/8]
      - host: "*.svc.cluster"
        port: 8443
      - host: 127.0.0.1
        port: 80
      - host: 10.0.0.5
        port: 81
  broken:
    endpoints:
      - host: bad.internal
        port: 1
        allowed_ips: [10.0.0.0/8, "::1", bad]
)"}).withRules({a});
  struct Case {
    std::string host;
    uint16_t port;
    std::string expected;
  };
  const std::string blockedText =
      "allowed_ips entry ::1 falls within always-blocked range (loopback/link-local/unspecified); remove this entry "
      "\u2014 SSRF hardening prevents traffic to these destinations regardless of policy";
  const Case cases[] = {
      {"db.internal", 5432, "allowed_ips 10.0.0.0/8 172.16.0.0/12"},
      {"DB.Internal.", 5432, "allowed_ips 10.0.0.0/8 172.16.0.0/12"},
      {"api.svc", 443, "exact"},  // the rest endpoint stops the scan before allowed_ips
      {"API.svc", 443, "exact"},
      {"x.svc.cluster", 8443, "public"},  // a pattern never names a host exactly
      {"10.0.0.5", 443, "literal 10.0.0.5"},
      {"[10.0.0.5]", 443, "literal 10.0.0.5"},
      {"10.0.0.5.", 443, "literal 10.0.0.5"},
      {"127.0.0.1", 80, "exact"},
      {"127.0.0.1", 81, "public"},
      {"bad.internal", 1, "deny: " + blockedText + "; invalid CIDR/IP in allowed_ips: bad"},
      {"unknown.example", 443, "public"},
  };
  for (const auto& c : cases) {
    // Without an identity and without enforcement the plan depends on host and port alone.
    EXPECT_EQ(describePlan(destinationPlan(policy, c.host, c.port, std::nullopt, false)), c.expected) << c.host << ":" << c.port;
  }
}

TEST(DestinationPlanTest, FiltersRulesByIdentityAndSortsKeysByBytes) {
  const auto policy = testing::joinedSandboxPolicy({R"(  a:
    endpoints:
      - host: h
        port: 1
        allowed_ips: [10.0.0.0/8]
)", R"(  B:
    endpoints:
      - host: h
        port: 1
        allowed_ips: [172.16.0.0/12]
    binaries: [/usr/bin/curl]
)"});
  // Enforcement is off, so B applies although it lists a binary and no identity is given.
  EXPECT_EQ(describePlan(destinationPlan(policy, "h", 1, std::nullopt, false)), "allowed_ips 172.16.0.0/12");
  // With enforcement and no identity neither rule applies.
  EXPECT_EQ(describePlan(destinationPlan(policy, "h", 1, std::nullopt, true)), "public");
  EXPECT_EQ(describePlan(destinationPlan(policy, "h", 1, BinaryIdentity{"/usr/bin/curl", "d", {}}, true)), "allowed_ips 172.16.0.0/12");
  EXPECT_EQ(describePlan(destinationPlan(policy, "h", 1, BinaryIdentity{"/usr/bin/wget", "d", {}}, true)), "public");
}

// The flags belong to the endpoint whose path covers the target and are not merged over the host:
// the first is the request body rewrite, the second the websocket one.
TEST(DestinationPlanTest, ReportsTheCredentialRewriteFlagsOfTheRoute) {
  const auto policy = sandboxPolicy(R"(  svc:
    endpoints:
      - host: api.example.com
        port: 443
        protocol: rest
        access: full
        path: /upload/**
        request_body_credential_rewrite: true
      - host: api.example.com
        port: 443
        protocol: websocket
        access: full
        path: /ws
        websocket_credential_rewrite: true
)");
  EXPECT_EQ(credentialRewrite(policy, "api.example.com", 443, "/upload/x"), (CredentialRewrite{true, false}));
  EXPECT_EQ(credentialRewrite(policy, "api.example.com", 443, "/ws"), (CredentialRewrite{false, true}));
  // The host and port are known here but neither path covers /other, so both flags stay off.
  EXPECT_EQ(credentialRewrite(policy, "api.example.com", 443, "/other"), (CredentialRewrite{false, false}));
  EXPECT_EQ(credentialRewrite(policy, "other.example.com", 443, "/upload/x"), (CredentialRewrite{false, false}));
  EXPECT_EQ(credentialPlaceholderPrefix, "vizarovav:resolve:env:");
}

// Each case gives the pins before, the evidence, the expected reason and the pins after. A refused
// batch leaves the map as it was: /b is new and valid in the fourth case, yet it is not pinned
// because /a changed from d1 to d2.
TEST(BinaryPinStoreTest, PinsAllOrNothing) {
  struct Case {
    std::map<std::string, std::string> pinned;
    BinaryPinStore::Evidence evidence;
    std::optional<std::string> reason;
    std::map<std::string, std::string> after;
  };
  // Repeating a path with the same digest is accepted, while two digests for it conflict. Faults
  // are reported in path order, not evidence order: /c comes first in the evidence, but /a is
  // named. The path is checked before the digest, so "usr/bin/x" with an empty digest is reported
  // for its path.
  const Case cases[] = {
      {{}, {{"/a", "d1"}, {"/a", "d1"}}, std::nullopt, {{"/a", "d1"}}},
      {{}, {}, std::nullopt, {}},
      {{}, {{"/a", "d1"}, {"/a", "d2"}}, "Invalid executable identity: conflicting evidence for /a", {}},
      {{{"/a", "d1"}}, {{"/b", "d3"}, {"/a", "d2"}}, "Binary integrity violation: /a executable changed", {{"/a", "d1"}}},
      {{{"/a", "d1"}, {"/c", "d1"}}, {{"/c", "x"}, {"/a", "x"}}, "Binary integrity violation: /a executable changed",
       {{"/a", "d1"}, {"/c", "d1"}}},
      {{}, {{"usr/bin/x", ""}}, "Invalid executable identity path: usr/bin/x must be absolute", {}},
      {{}, {{"", "d"}}, "Invalid executable identity path:  must be absolute", {}},
      {{}, {{"/b", "d"}, {"/a", ""}}, "Invalid executable identity evidence: /a has missing digest", {}},
      {{{"/a", "d1"}}, {{"/a", "d1"}, {"/b", "d2"}}, std::nullopt, {{"/a", "d1"}, {"/b", "d2"}}},
  };
  for (const auto& c : cases) {
    BinaryPinStore store;
    store.pins = c.pinned;
    EXPECT_EQ(store.verifyOrPin(c.evidence), c.reason);
    EXPECT_EQ(store.pins, c.after);
  }
}

// Paths are visited in order after canonical composition: "/é" written
// decomposed sorts as the composed "/é", after "/f"'s ASCII neighbours.
TEST(BinaryPinStoreTest, ReportsTheFirstChangedPathInComposedOrder) {
  BinaryPinStore store;
  const std::string decomposed = "/e\xCC\x81";  // e + combining acute
  // Both digests will differ from the evidence, so the reported path shows which one was visited
  // first.
  store.pins = {{decomposed, "d"}, {"/z", "d"}};
  // Byte order would put "/e\xCC\x81" first; composed, U+00E9 sorts after "z".
  EXPECT_EQ(store.verifyOrPin({{decomposed, "x"}, {"/z", "x"}}), "Binary integrity violation: /z executable changed");
}

TEST(BinaryPinStoreTest, StopsAtItsCapacity) {
  BinaryPinStore store;
  // Fills all slots but one, which leaves room for a single new path.
  for (size_t i = 0; i + 1 < BinaryPinStore::capacity; ++i) store.pins["/p" + std::to_string(i)] = "d";
  const std::string full = "Binary identity cache capacity exhausted (maximum 4096 pinned paths)";
  // Two new paths need two slots, so the batch is refused whole and the free slot stays free.
  EXPECT_EQ(store.verifyOrPin({{"/new1", "d"}, {"/new2", "d"}}), full);
  EXPECT_EQ(store.pins.size(), 4095u);
  EXPECT_EQ(store.verifyOrPin({{"/new1", "d"}}), std::nullopt);
  EXPECT_EQ(store.pins.size(), 4096u);
  // A full store still verifies paths it already holds, since they need no new slot.
  EXPECT_EQ(store.verifyOrPin({{"/new1", "d"}, {"/p7", "d"}}), std::nullopt);
  EXPECT_EQ(store.verifyOrPin({{"/new2", "d"}}), full);
  EXPECT_EQ(store.verifyOrPin({{"/p7", "other"}}), "Binary integrity violation: /p7 executable changed");
}

}  // namespace
}  // namespace halcyte
