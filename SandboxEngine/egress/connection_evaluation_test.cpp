/*
 * Checks host and port coverage, connection decisions and request routing against small written
 * policies, then against generated input. The decision tables compare whole results as text, so a
 * changed rule key, flag or denial wording shows up. One generated test uses the glob matcher as
 * its reference, and the other asserts that a set of blocked addresses is denied under random
 * policies. Both use fixed seeds, so a failure can be repeated.
 */
#include "SandboxEngine/egress/connection_evaluation.h"

#include <gtest/gtest.h>

#include <random>

#include "SandboxEngine/egress/address_classes.h"
#include "SandboxEngine/egress/sandbox_policy_test_support.h"
#include "SandboxEngine/matching/rego_glob.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using testing::sandboxPolicy;

std::string describe(const ConnectDecision& d) {
  if (d.kind == ConnectDecision::Kind::deny) return "deny: " + d.reason;
  return "allow " + d.rule + (d.inspect ? " inspect" : "") + (d.tlsSkip ? " splice" : "");
}

TEST(ConnectionEvaluationTest, CoversHostsAndPorts) {
  const auto policy = sandboxPolicy(R"(  r:
    endpoints:
      - host: api.example.com
        ports: [443, 8443]
      - host: "*.example.com"
        port: 80
      - allowed_ips: [10.0.0.0/8]
        port: 5432
)");
  const auto& e = policy.networkPolicies[0].endpoints;
  struct Case {
    size_t endpoint;
    std::optional<std::string> host;
    uint16_t port;
    bool covered;
  };
  // For "*.example.com" both neighbours are refused: "example.com" lacks the extra label and
  // "a.b.example.com" has one too many, as "*" does not cross a dot. Endpoint 2 has no host, so it
  // covers even an absent name, while endpoint 0 needs one.
  const Case cases[] = {
      {0, "API.Example.COM.", 443, true}, {0, "api.example.com", 8443, true}, {0, "api.example.com", 80, false},
      {0, std::nullopt, 443, false},      {1, "a.example.com", 80, true},     {1, "example.com", 80, false},
      {1, "a.b.example.com", 80, false},  {2, "anything", 5432, true},        {2, std::nullopt, 5432, true},
      {2, "anything", 5433, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(e[c.endpoint], c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, c.port), c.covered)
        << c.endpoint << " " << c.host.value_or("(none)") << ":" << c.port;
  }
}

TEST(ConnectionEvaluationTest, DecidesConnections) {
  // zeta comes before alpha so that key order and position differ: shared.example must be reported
  // as alpha, with inspect taken from zeta's REST endpoint. mixed.example likewise takes splice
  // from beta.
  const auto policy = testing::joinedSandboxPolicy({R"(  zeta:
    endpoints:
      - host: shared.example
        port: 443
        protocol: rest
        access: read-only
)", R"(  alpha:
    endpoints:
      - host: shared.example
        port: 443
      - host: mixed.example
        port: 443
        protocol: tcp
      - host: b.example
        port: 443
      - host: intranet.corp
        port: 80
      - host: "*.corp.example"
        port: 8080
      - allowed_ips: [10.0.0.0/8]
        port: 5432
      - host: metadata.corp
        port: 80
)", R"(  beta:
    endpoints:
      - host: mixed.example
        port: 443
        tls: skip
)", R"(  curl:
    endpoints:
      - host: tools.example
        port: 443
    binaries: [/usr/bin/*]
)"});
  struct Case {
    std::vector<std::string> names;
    std::optional<uint32_t> ip;
    uint16_t port;
    std::string expected;
  };
  // A denial carries the reason of the last candidate, which is the address or, without one, "?",
  // so refused names do not appear in these texts. The allowed_ips refusal survives because the
  // host-less endpoint covers that last candidate.
  const Case cases[] = {
      {{"shared.example"}, std::nullopt, 443, "allow alpha inspect"},
      {{"mixed.example"}, std::nullopt, 443, "allow alpha splice"},
      {{"a.example", "b.example"}, std::nullopt, 443, "allow alpha"},
      {{"a.example"}, 0x0A000005, 443, "deny: no network policy allows 10.0.0.5:443"},
      {{}, std::nullopt, 443, "deny: no network policy allows ?:443"},
      {{"example.com"}, std::nullopt, 8080, "deny: no network policy allows ?:8080"},
      // An exact host may reach an internal address; a pattern only public ones.
      {{"intranet.corp"}, 0x0A000009, 80, "allow alpha"},
      {{"x.corp.example"}, 0x0A000009, 8080, "deny: no network policy allows 10.0.0.9:8080"},
      {{"x.corp.example"}, 0x5DB8D822, 8080, "allow alpha"},
      // Always blocked even for an exactly named host.
      {{"metadata.corp"}, 0xA9FEA9FE, 80, "deny: no network policy allows 169.254.169.254:80"},
      {{}, 0x0A000005, 5432, "allow alpha"},
      {{}, 0x0B000005, 5432, "deny: 11.0.0.5 resolves to 11.0.0.5 which is not in allowed_ips, connection rejected"},
      {{}, std::nullopt, 5432, "allow alpha"},
      {{"tools.example"}, std::nullopt, 443, "allow curl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(evaluateConnect(policy, c.names, c.ip, c.port, std::nullopt, false)), c.expected)
        << (c.names.empty() ? "(no names)" : c.names[0]) << ":" << c.port;
  }

  // Strict mode: only rules that list the executable (or its ancestors).
  const BinaryIdentity curl{"/usr/bin/curl", "d", {}};
  const BinaryIdentity nested{"/usr/bin/sub/curl", "d", {}};
  // Its own path matches no pattern; the ancestor /usr/bin/env is what admits it.
  const BinaryIdentity child{"/opt/app", "d", {{"/usr/bin/env", "d"}}};
  EXPECT_EQ(describe(evaluateConnect(policy, {"tools.example"}, std::nullopt, 443, curl, true)), "allow curl");
  EXPECT_EQ(describe(evaluateConnect(policy, {"tools.example"}, std::nullopt, 443, child, true)), "allow curl");
  EXPECT_EQ(describe(evaluateConnect(policy, {"tools.example"}, 0x5DB8D822, 443, nested, true)),
            "deny: no network policy allows 93.184.216.34:443 for /usr/bin/sub/curl");
  // The rules for shared.example list no executables, so enforcement drops them and nothing covers
  // the host.
  EXPECT_EQ(describe(evaluateConnect(policy, {"shared.example"}, 0x0A000005, 443, std::nullopt, true)),
            "deny: no network policy allows 10.0.0.5:443 (no attested binary identity)");
}

// A managed endpoint lifts the narrowing to public or listed addresses, never
// the always-blocked class or the control-plane ports.
TEST(ConnectionEvaluationTest, ManagedEndpointsKeepTheHardeningChecks) {
  auto policy = sandboxPolicy(R"(  plain:
    endpoints:
      - host: api.provider.example
        port: 443
)");
  // Lists 6443 as well, so a refusal there comes from the port check and not from missing
  // coverage.
  Endpoint managed({"api.provider.example"}, {443, 6443}, std::nullopt, {}, std::nullopt, false, Enforcement::audit,
                   std::nullopt, {}, {}, false, true);
  // Both rules now cover port 443, and "plain" sorts before "provider", so an allowed flow is
  // reported under plain even though the managed endpoint lifts the narrowing.
  policy = policy.withRules({NetworkRule("provider", "provider", {managed}, {})});
  struct Case {
    uint32_t ip;
    uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {0x0A000001, 443, "allow plain"},  // internal passes through the managed endpoint
      {0x7F000001, 443, "deny: no network policy allows 127.0.0.1:443"},
      {0xA9FEA9FE, 443, "deny: no network policy allows 169.254.169.254:443"},
      {0x5DB8D822, 6443, "deny: no network policy allows 93.184.216.34:6443"},
  };
  // At policy level the refusal of the name is replaced by that of the address, which no endpoint
  // names; hence the generic wording in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(evaluateConnect(policy, {"api.provider.example"}, c.ip, c.port, std::nullopt, false)), c.expected);
  }
  // The single-host step names the refusal itself.
  const RuleSet rules = ruleSet(policy);
  EXPECT_EQ(describe(evaluateConnect(rules, std::string_view("api.provider.example"), 0x7F000001, 443)),
            "deny: api.provider.example resolves to always-blocked address 127.0.0.1, connection rejected");
  EXPECT_EQ(describe(evaluateConnect(rules, std::string_view("api.provider.example"), 0x5DB8D822, 6443)),
            "deny: port 6443 is a blocked control-plane port, connection rejected");
  // Managed rules survive strict mode without an identity.
  EXPECT_EQ(describe(evaluateConnect(policy, {"api.provider.example"}, 0x5DB8D822, 443, std::nullopt, true)),
            "allow provider");
}

TEST(ConnectionEvaluationTest, RoutesRequestsByKeyAndSpecificity) {
  // b stands before a, so position and key order disagree and the checks below can tell which one
  // decided.
  const auto policy = sandboxPolicy(R"(  b:
    endpoints:
      - host: api.example
        port: 443
        protocol: rest
        access: full
        path: /api/*
      - host: same.example
        port: 443
        protocol: rest
        access: full
        path: /api/x
      - host: plain.example
        port: 443
        protocol: tcp
  a:
    endpoints:
      - host: api.example
        port: 443
        protocol: rest
        access: read-only
        path: /api/x
      - host: same.example
        port: 443
        protocol: rest
        access: read-only
        path: /api/x
)");
  auto route = routedEndpoint(policy, "api.example", 443, "/api/x");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->primary, policy.networkPolicies[1].endpoints[0]);  // more specific wins over key order
  EXPECT_EQ(route->inspected.size(), 2u);
  EXPECT_EQ(route->inspected[0], policy.networkPolicies[0].endpoints[0]);  // document order
  // Both selectors score 6; a is visited first and b replaces it on the tie.
  route = routedEndpoint(policy, "same.example", 443, "/api/x");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->primary, policy.networkPolicies[0].endpoints[1]);  // equal: the greater key
  route = routedEndpoint(policy, "api.example", 443, "/api/a/b?q=1");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->primary, policy.networkPolicies[0].endpoints[0]);  // "*" crosses "/" in selectors
  EXPECT_EQ(route->query.at("q"), std::vector<std::string>{"1"});
  // Four ways to get no route: no selector takes the path, the target does not canonicalise, the
  // endpoint is plain tcp, and no endpoint covers port 80.
  EXPECT_FALSE(routedEndpoint(policy, "api.example", 443, "/other"));
  EXPECT_FALSE(routedEndpoint(policy, "api.example", 443, "/api/%00"));
  EXPECT_FALSE(routedEndpoint(policy, "plain.example", 443, "/"));
  EXPECT_FALSE(routedEndpoint(policy, "api.example", 80, "/api/x"));
}

// Coverage refuses some hosts before running the glob matcher; on generated
// patterns and names it must answer as the matcher itself does.
TEST(ConnectionEvaluationTest, HostPatternsAnswerAsTheGlobMatcher) {
  std::mt19937 random(7);
  const std::vector<std::string> pieces{"a", "b", "ab", ".", "*", "**", "?", "[ab]", "[!a]", "{a,b.c}", "x", "-"};
  const std::vector<std::string> letters{"a", "b", "c", ".", "x", "-", "ab"};
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    // Starting from "*" guarantees a star, and the pieces are lower-case ASCII, so each pattern
    // takes the prefix and suffix check rather than the literal or lower-casing path.
    std::string pattern = "*";
    for (int i = random() % 5; i > 0; --i) pattern = random() % 2 ? pattern + pieces[random() % pieces.size()]
                                                                 : pieces[random() % pieces.size()] + pattern;
    while (pattern.back() == '.') pattern.pop_back();  // coverage compares names without trailing dots
    std::string value;
    for (int i = random() % 8; i > 0; --i) value += letters[random() % letters.size()];
    while (!value.empty() && value.back() == '.') value.pop_back();
    Endpoint endpoint;
    endpoint.host = pattern;
    endpoint.ports = {1};
    // The matcher alone is the reference: true here with false from matches would mean that the
    // early check refused a name the matcher accepts.
    const bool expected = RegoGlob::match(pattern, {U'.'}, value);
    ASSERT_EQ(matches(endpoint, std::string_view(value), 1), expected) << pattern << " ~ " << value;
    checked += expected;
  }
  // Guards against a run where nearly no pair matches, in which agreement would prove little.
  EXPECT_GT(checked, 100);
}

// Generated policies with managed endpoints, wildcard hosts and allowed_ips
// never let a flow reach an always-blocked address.
TEST(ConnectionEvaluationTest, NeverAllowsAnAlwaysBlockedAddress) {
  std::mt19937 random(41);
  // Blocked addresses appear as host names too, so an exact endpoint can cover the address
  // candidate itself.
  const std::vector<std::string> hosts{"a.example", "*.example", "**", "*", "127.0.0.1", "169.254.169.254", "localhost"};
  const std::vector<std::string> nets{"10.0.0.0/8", "0.0.0.0/0", "127.0.0.0/8", "169.254.0.0/16", "::/0", "bad", "128.0.0.0/1"};
  const std::vector<uint32_t> blocked{0x7F000001, 0x7F123456, 0xA9FEA9FE, 0x00000000, 0xA9FE0001};
  const std::vector<uint16_t> ports{80, 443};
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  for (int round = 0; round < 300; ++round) {
    std::vector<NetworkRule> rules;
    for (int r = 0; r < 3; ++r) {
      std::vector<Endpoint> endpoints;
      for (int e = 0; e < 3; ++e) {
        Endpoint endpoint;
        if (random() % 4 != 0) endpoint.host = pick(hosts);
        endpoint.ports = {pick(ports)};
        // Without a host an endpoint covers nothing unless it lists allowed_ips, so those always
        // get an entry. The raw list is the one destinationPlan reads.
        if (random() % 2 == 0 || !endpoint.host) endpoint.ambiguity.allowedIPsRaw = {pick(nets)};
        // A managed match skips destinationPlan, leaving validateDestination as the check on the
        // address.
        endpoint.managed = random() % 3 == 0;
        if (random() % 3 == 0) endpoint.l7 = L7Protocol::rest;
        endpoints.push_back(endpoint);
      }
      // No executables are listed, so in the enforcing rounds a rule takes part only if it counts
      // as managed.
      rules.emplace_back("r" + std::to_string(r), "r", endpoints, std::vector<std::string>{});
    }
    const VizaRovavPolicy policy(rules, "", {});
    for (uint32_t ip : blocked) {
      // With five addresses and two ports, each round makes 40 decisions, over flows with no name,
      // one name, two names and an address as the name.
      for (const std::vector<std::string>& names : std::vector<std::vector<std::string>>{
               {}, {"a.example"}, {"x.example", "localhost"}, {"127.0.0.1"}}) {
        for (uint16_t port : ports) {
          // Even rounds enforce the binary filter without an identity; odd rounds evaluate every
          // rule.
          const auto decision = evaluateConnect(policy, names, ip, port, std::nullopt, round % 2 == 0);
          ASSERT_EQ(decision.kind, ConnectDecision::Kind::deny)
              << "round " << round << " ip " << IPAddress::v4(ip).description() << " rule " << decision.rule;
        }
      }
    }
  }
}

}  // namespace
}  // namespace halcyte
