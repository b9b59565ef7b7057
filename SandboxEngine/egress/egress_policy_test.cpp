/*
 * Builds policies from rule objects in code, without rule text, and asks them about flows. A flow
 * is put to verdict with its address, names, protocol and port, and the answer is allow, deny or
 * mitm. Where a web rule leads to mitm, permitsMethod then judges the single request by its HTTP
 * method. Targets, expiries and the address readers are also tested on their own.
 */
#include "SandboxEngine/egress/egress_policy.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using P = EgressPolicy;

// Sets only action, protocol, target and methods; ports, enabled and the expiry marks keep the
// defaults of Rule. Without a methods argument the rule has no method limit.
P::Rule rule(P::Action action, P::Proto proto, P::Target target, std::optional<P::MethodSpec> methods = {}) {
  P::Rule r;
  r.action = action;
  r.proto = proto;
  r.target = std::move(target);
  r.methods = std::move(methods);
  return r;
}

// The first octet goes into the top byte, so ip(10, 0, 0, 1) is 0x0A000001. The casts come before
// the shifts because a uint8_t would be promoted to int, where 128 or more shifted by 24 does not
// fit.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

// A default-deny policy without rules is active and denies; allowAll is neither.
TEST(EgressPolicyTest, DefaultActionsAndActivity) {
  P denyAll(P::DefaultAction::deny, {});
  EXPECT_TRUE(denyAll.isActive());
  EXPECT_EQ(denyAll.verdict(ip(1, 2, 3, 4), {}, P::Proto::tcp, 443, std::nullopt, 0), P::Verdict::deny);
  EXPECT_FALSE(P::allowAll().isActive());
  EXPECT_FALSE(P::allowAll().reportsAllowed());
  EXPECT_EQ(P::allowAll().verdict(ip(1, 2, 3, 4), {}, P::Proto::udp, 53, std::nullopt, 0), P::Verdict::allow);
  P quiet = denyAll;
  quiet.logsAllowed = false;
  EXPECT_FALSE(quiet.reportsAllowed());
}

// Host targets: apex, subdomains, normalisation of the names, no suffix confusion.
TEST(EgressPolicyTest, HostTargetsMatchNormalisedNames) {
  auto apex = P::Target::host("example.com", true);
  auto subs = P::Target::host("example.com", false);
  for (const char* name : {"example.com", "EXAMPLE.COM.", "api.example.com"}) {
    EXPECT_TRUE(apex.matches(std::nullopt, {name})) << name;
  }
  // The name ends in the same letters, but a subdomain match must begin at a dot.
  EXPECT_FALSE(apex.matches(std::nullopt, {"badexample.com"}));
  EXPECT_FALSE(apex.matches(std::nullopt, {}));
  EXPECT_TRUE(subs.matches(std::nullopt, {"a.b.example.com"}));
  EXPECT_FALSE(subs.matches(std::nullopt, {"example.com"}));
  EXPECT_TRUE(P::Target::host("example.com.", true).matches(std::nullopt, {"Example.Com"}));
}

// Without an address, a network matches through the first dotted-quad name only.
TEST(EgressPolicyTest, NetworkTargetsWithoutAddressUseFirstDottedQuadName) {
  auto net = P::Target::cidr(ip(10, 0, 0, 0), 0xFF000000);
  EXPECT_TRUE(net.matches(std::nullopt, {"foo", "10.1.2.3"}));
  EXPECT_FALSE(net.matches(std::nullopt, {"11.0.0.1", "10.1.2.3"}));
  // The leading zero makes this no strict dotted quad, so no address is left to compare.
  EXPECT_FALSE(net.matches(std::nullopt, {"010.1.2.3"}));
  // A known address decides alone, whatever quads the names hold; the next line shows the opposite
  // case.
  EXPECT_TRUE(net.matches(ip(10, 9, 9, 9), {"11.0.0.1"}));
  EXPECT_FALSE(net.matches(ip(11, 0, 0, 1), {"10.1.2.3"}));
}

// Expiry is exclusive: in force one second before, not at the moment itself.
TEST(EgressPolicyTest, ExpiryAndNextExpiry) {
  P::Rule r = rule(P::Action::allow, P::Proto::tcp, P::Target::any());
  r.expiresAt = 100;
  EXPECT_TRUE(r.isEffective(99));
  EXPECT_FALSE(r.isEffective(100));
  P::Rule disabled = r;
  disabled.enabled = false;
  disabled.expiresAt = 10;
  P::Rule past = r;
  past.expiresAt = 50;
  // The disabled rule's 10 is passed over and 50 is earlier than 100, so 50 is next.
  P policy(P::DefaultAction::allow, {disabled, r, past});
  EXPECT_EQ(policy.nextExpiry(), std::optional<double>(50));
  EXPECT_FALSE(P(P::DefaultAction::allow, {disabled}).nextExpiry().has_value());
}

// The matching rule's protocol turns an allow into interception.
TEST(EgressPolicyTest, VerdictFollowsTheMatchingRulesProtocol) {
  const uint32_t addr = ip(93, 184, 216, 34);
  // An allow from a web rule becomes mitm, so that the requests can be judged; the same allow
  // under any stays a plain allow.
  EXPECT_EQ(P(P::DefaultAction::deny, {rule(P::Action::allow, P::Proto::web, P::Target::any())})
                .verdict(addr, {}, P::Proto::tcp, 80, std::nullopt, 0),
            P::Verdict::mitm);
  EXPECT_EQ(P(P::DefaultAction::deny, {rule(P::Action::allow, P::Proto::any, P::Target::any())})
                .verdict(addr, {}, P::Proto::tcp, 80, std::nullopt, 0),
            P::Verdict::allow);
  EXPECT_EQ(P(P::DefaultAction::allow, {rule(P::Action::deny, P::Proto::web, P::Target::any())})
                .verdict(addr, {}, P::Proto::tcp, 80, std::nullopt, 0),
            P::Verdict::deny);
  EXPECT_EQ(P(P::DefaultAction::allow, {rule(P::Action::deny, P::Proto::tcp, P::Target::any())})
                .verdict(addr, {}, P::Proto::udp, 53, std::nullopt, 0),
            P::Verdict::allow);
}

// Method checks of read-only deny and listed allow rules.
TEST(EgressPolicyTest, MethodChecksOfWebRules) {
  P readOnlyDeny(P::DefaultAction::allow,
                 {rule(P::Action::deny, P::Proto::web, P::Target::host("example.com", true), P::MethodSpec::readOnly())});
  const std::vector<std::string> names{"example.com"};
  // Whether the deny applies depends on the method, which is known only once the request is read,
  // so the flow is intercepted rather than refused.
  EXPECT_EQ(readOnlyDeny.verdict(std::nullopt, names, P::Proto::tcp, 443, std::nullopt, 0), P::Verdict::mitm);
  // An empty or unknown method is refused like a read, and case does not matter.
  for (const char* m : {"GET", "head", "", "?"}) EXPECT_FALSE(readOnlyDeny.permitsMethod(std::nullopt, names, 443, m, 0)) << m;
  EXPECT_TRUE(readOnlyDeny.permitsMethod(std::nullopt, names, 443, "POST", 0));

  P listedAllow(P::DefaultAction::deny, {rule(P::Action::allow, P::Proto::web, P::Target::any(),
                                               P::MethodSpec::list({"GET", "POST"}))});
  EXPECT_TRUE(listedAllow.permitsMethod(std::nullopt, {}, 80, "post", 0));
  EXPECT_FALSE(listedAllow.permitsMethod(std::nullopt, {}, 80, "DELETE", 0));
}

// The method check uses the flow's address, so a network deny rule is not
// bypassed; and a request that no rule covers falls to the default action.
TEST(EgressPolicyTest, MethodCheckUsesTheRuleThatDecidedTheFlow) {
  P policy(P::DefaultAction::deny,
           {rule(P::Action::deny, P::Proto::web, P::Target::cidr(ip(10, 0, 0, 0), 0xFF000000), P::MethodSpec::readOnly()),
            rule(P::Action::allow, P::Proto::web, P::Target::host("ok.example", true))});
  EXPECT_EQ(policy.verdict(ip(10, 1, 2, 3), {}, P::Proto::tcp, 80, std::nullopt, 0), P::Verdict::mitm);
  EXPECT_FALSE(policy.permitsMethod(ip(10, 1, 2, 3), {"intranet.local"}, 80, "GET", 0));
  // The rule that decided the flow denies only reads, so POST passes although the default action
  // is deny and no allow rule matches.
  EXPECT_TRUE(policy.permitsMethod(ip(10, 1, 2, 3), {"intranet.local"}, 80, "POST", 0));
  EXPECT_FALSE(policy.permitsMethod(std::nullopt, {"unlisted.example"}, 80, "GET", 0));
  EXPECT_TRUE(policy.permitsMethod(std::nullopt, {"ok.example"}, 80, "DELETE", 0));
}

// IPv4 literals in forms a resolver still reads are denied before any rule.
TEST(EgressPolicyTest, NonCanonicalIPv4LiteralsAreDenied) {
  P allowAll = P::allowAll();
  // In turn a shortened form, hexadecimal and octal octets, IPv6 forms with an embedded IPv4
  // address, and one decimal number for all 32 bits.
  for (const char* name : {"127.1", "0x7f.0.0.1", "0177.0.0.1", "[::ffff:127.0.0.1]", "::1.2.3.4", "2130706433"}) {
    EXPECT_TRUE(P::isNonCanonicalIPv4Literal(name)) << name;
    // The literal stands second, so names after the first are examined too, and the refusal
    // outranks even allowAll.
    EXPECT_EQ(allowAll.verdict(std::nullopt, {"ok.example", name}, P::Proto::tcp, 80, std::nullopt, 0), P::Verdict::deny) << name;
  }
  for (const char* name : {"::1", "::5", "127.0.0.1", "example.com", "", "[]", "::ffff:0:1.2.3.4"}) {
    EXPECT_FALSE(P::isNonCanonicalIPv4Literal(name)) << name;
  }
  // With the flow's address known, the odd spelling of the name no longer causes a denial.
  EXPECT_EQ(allowAll.verdict(ip(127, 0, 0, 1), {"127.1"}, P::Proto::tcp, 80, std::nullopt, 0), P::Verdict::allow);
}

TEST(EgressPolicyTest, StrictDottedQuadReader) {
  EXPECT_EQ(P::parseIPv4("10.0.0.1"), std::optional<uint32_t>(ip(10, 0, 0, 1)));
  EXPECT_EQ(P::parseIPv4("0.0.0.0"), std::optional<uint32_t>(0));
  EXPECT_EQ(P::parseIPv4("255.255.255.255"), std::optional<uint32_t>(0xFFFFFFFF));
  for (const char* bad : {"010.0.0.1", "1.2.3", "1.2.3.4.", "256.1.1.1", " 1.2.3.4", "+1.2.3.4", "1..2.3", "1.2.3.4.5", ""}) {
    EXPECT_FALSE(P::parseIPv4(bad).has_value()) << bad;
  }
  EXPECT_EQ(P::ipv4String(ip(10, 0, 0, 1)), "10.0.0.1");
  EXPECT_EQ(P::withoutTrailingDots("..."), "");
  EXPECT_EQ(P::normalizedHost("Example.COM.."), "example.com");
}

}  // namespace
}  // namespace halcyte
