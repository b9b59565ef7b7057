/*
 * Checks the ambiguity search at three depths. Policy text goes through VizaRovavPolicy::parse and
 * the refusal text is compared, rule lists built in memory go straight to findAmbiguity or
 * searchAmbiguity, and the pattern helpers are called on their own. For the text route, pairOf
 * wraps two endpoints into rules, ambiguityOf parses them and strips the fixed prefix, and
 * conflictsOf keeps just the list of differing keys. The expected texts depend on order: the pair
 * named must be the first in rule and endpoint order, and its keys must come in their fixed order.
 */
#include "SandboxEngine/policy/ambiguity_check.h"

#include <gtest/gtest.h>

#include <random>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {
namespace {

// The argument is pasted below "network_policies:", so its rules must be indented by two spaces.
// An absent result means the document parsed. A refusal for another reason fails the expectations
// here but still returns text; these are EXPECT and not ASSERT because a GoogleTest ASSERT cannot
// be used in a function that returns a value.
std::optional<std::string> ambiguityOf(const std::string& rules) {
  auto policy = VizaRovavPolicy::parse("version: 1\nnetwork_policies:\n" + rules);
  if (policy.ok()) return std::nullopt;
  EXPECT_EQ(policy.error().path, "network_policies") << policy.error().description();
  // An ambiguity lies between two endpoints, so the error is expected to name the whole section
  // and carry no line.
  EXPECT_EQ(policy.error().line, std::nullopt);
  const std::string prefix = "ambiguity validation failed: ";
  EXPECT_EQ(policy.error().message.rfind(prefix, 0), 0u) << policy.error().message;
  return policy.error().message.substr(prefix.size());
}

// Two rules, one endpoint each, given as flow mappings.
std::optional<std::string> pairOf(const std::string& a, const std::string& b) {
  // The rule keys a and b and the index 0 appear in the refusal text, so expected texts built on
  // this helper name 'a' endpoint[0] and 'b' endpoint[0].
  return ambiguityOf("  a: {endpoints: [" + a + "]}\n  b: {endpoints: [" + b + "]}\n");
}

// Gives "" when there was no ambiguity, so a table can hold both outcomes as plain strings. A text
// without the marker, such as the one for the work limit, comes back whole and makes the
// comparison fail visibly.
std::string conflictsOf(const std::optional<std::string>& text) {
  if (!text) return "";
  auto at = text->find("with conflicting metadata: ");
  // 27 is the length of the marker searched for above; the two must change together.
  return at == std::string::npos ? *text : text->substr(at + 27);
}

TEST(AmbiguityCheck, describesTheFirstAmbiguousPairExactly) {
  // The z.org endpoint shares port 443 but not the host, so the pair must name endpoint[1]. The
  // last endpoint also meets the first one, on port 80, but comes later in order and must not be
  // reported.
  auto text = ambiguityOf(
      "  api:\n    endpoints:\n"
      "      - {host: '*.a.com', ports: [443, 8443, 80], tls: skip, protocol: tcp}\n"
      "  api-admin:\n    endpoints:\n"
      "      - {host: z.org, port: 443}\n"
      "      - {host: b.a.com, ports: [8443, 443], allowed_ips: [10.0.0.0/8], tls: skip, protocol: tcp}\n"
      "      - {host: b.a.com, port: 80}\n");
  // The only difference is the address list; tcp endpoints with tls skip still
  // take part in request comparison but have equal request keys.
  EXPECT_EQ(text, "network policies 'api' endpoint[0] and 'api-admin' endpoint[1] overlap on port(s) 443,8443 with "
                  "conflicting metadata: allowed_ips");
  // The second endpoint lists its ports the other way round, yet 443,8443 is expected, so the text
  // must not follow the second list. The connection key allowed_ips stands before the request key
  // enforcement.
  auto request = pairOf("{host: x.com, ports: [443, 8443], protocol: rest, access: full, enforcement: enforce}",
                        "{host: x.com, ports: [8443, 443], protocol: rest, access: full, allowed_ips: [10.0.0.1]}");
  EXPECT_EQ(request, "network policies 'a' endpoint[0] and 'b' endpoint[0] overlap on port(s) 443,8443 with "
                     "conflicting metadata: allowed_ips; enforcement");
}

// Exact hosts are only paired with the same host and with broad endpoints;
// the first pair in endpoint order must still win.
TEST(AmbiguityCheck, keepsEndpointOrderAcrossHostKinds) {
  // Endpoints 0 and 3 share an exact host and differ in tls, but endpoint 2 has no host and so
  // meets endpoint 0 earlier. A search that finished the equal hosts before the broad ones would
  // report 0 and 3.
  auto text = ambiguityOf("  r:\n    endpoints:\n      - {host: a.com, port: 1}\n      - {host: b.com, port: 1, tls: skip}\n"
                          "      - {allowed_ips: [10.0.0.1], port: 1}\n      - {host: a.com, port: 1, tls: skip}\n");
  EXPECT_EQ(text, "network policies 'r' endpoint[0] and 'r' endpoint[2] overlap on port(s) 1 with conflicting metadata: "
                  "allowed_ips");
}

// The search pairs endpoints through an index of host tails; on random rule
// sets it must find the same first pair as the plain double loop.
TEST(AmbiguityCheck, findsWhatThePlainPairwiseLoopFinds) {
  // The mix covers no host, exact hosts, stars at the front, and a.b.*, whose end is not literal.
  // Some pairs look close but differ: x*.a.com accepts xb.a.com and not b.a.com.
  const std::vector<std::optional<std::string>> hosts{
      std::nullopt, "a.com", "b.a.com", "*.a.com", "**.com", "x*.a.com", "a.b.*", "xb.a.com", "com", "*.b.a.com"};
  // The fixed seed and the plain remainder give the same rule sets on each run; the standard fixes
  // the output of mt19937 but not that of its distributions.
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 300; ++round) {
    std::vector<NetworkRule> rules;
    for (int r = 0; r < 3; ++r) {
      NetworkRule rule("r" + std::to_string(r), "r" + std::to_string(r), {}, {});
      // The count is drawn once, in the loop's first part. Drawing it in the condition would use
      // up random numbers on each pass and change the length midway.
      for (std::size_t e = 0, count = 1 + pick(4); e < count; ++e) {
        Endpoint endpoint;
        endpoint.host = hosts[pick(hosts.size())];
        // One port per endpoint keeps the reference loop simple: it compares whole port lists and
        // prints ports[0]. With several ports it would have to intersect them.
        endpoint.ports = {static_cast<std::uint16_t>(1 + pick(3))};
        // About two thirds of the endpoints keep both this and the address list at their defaults
        // (5/6 times 4/5), so the first conflicting pair can lie well past the start.
        endpoint.tlsSkip = pick(6) == 0;
        if (pick(5) == 0) endpoint.ambiguity.allowedIPsRaw = {"10.0.0.1"};
        rule.endpoints.push_back(endpoint);
      }
      rules.push_back(rule);
    }
    std::optional<std::string> expected;
    // Holds pointers into `rules`, which must not grow from here on. The position in this list is
    // the rule and endpoint order that decides which pair is first.
    std::vector<std::pair<const NetworkRule*, std::size_t>> flat;
    for (const auto& rule : rules) {
      for (std::size_t e = 0; e < rule.endpoints.size(); ++e) flat.emplace_back(&rule, e);
    }
    for (std::size_t i = 0; i < flat.size() && !expected; ++i) {
      for (std::size_t j = i + 1; j < flat.size() && !expected; ++j) {
        const Endpoint& a = flat[i].first->endpoints[flat[i].second];
        const Endpoint& b = flat[j].first->endpoints[flat[j].second];
        if (a.ports != b.ports) continue;
        // An endpoint without a host overlaps any other, so the automata are only asked when both
        // have one.
        if (a.host && b.host && !languagesOverlap(delimitedTokens(*a.host), delimitedTokens(*b.host), U'.')) continue;
        auto conflicts = connectionConflicts(a, b);
        // Request keys count only if both endpoints take part in request comparison. With the
        // fields varied here, that means skipping tls or having an address list. The lambda is
        // called at once on `a`; the same test is written out for `b`.
        bool requestLevel = [](const Endpoint& x) { return x.tlsSkip || !x.ambiguity.allowedIPsRaw.empty(); }(a) &&
                            (b.tlsSkip || !b.ambiguity.allowedIPsRaw.empty());
        if (requestLevel) {
          auto more = requestConflicts(a, b);
          // Request keys go behind the connection keys, as the text lists them in that order.
          conflicts.insert(conflicts.end(), more.begin(), more.end());
        }
        if (conflicts.empty()) continue;
        expected = "network policies '" + flat[i].first->name + "' endpoint[" + std::to_string(flat[i].second) +
                   "] and '" + flat[j].first->name + "' endpoint[" + std::to_string(flat[j].second) +
                   "] overlap on port(s) " + std::to_string(a.ports[0]) + " with conflicting metadata: ";
        for (std::size_t k = 0; k < conflicts.size(); ++k) *expected += (k ? "; " : "") + conflicts[k];
      }
    }
    // Stops at the first differing round. The generator runs on through the rounds, so reproducing
    // one means running those before it too.
    ASSERT_EQ(findAmbiguity(rules), expected) << "round " << round;
  }
}

// Outside text can make the pairwise check quadratic. One anchored endpoint
// list named by thousands of rules compares each distinct endpoint once, and
// still names the first ambiguous pair as the plain loop would.
TEST(AmbiguityCheck, comparesAnAnchoredEndpointListOnce) {
  // Four endpoints in 3000 rules make 12000, all on one host and port, so an index by host or port
  // cannot thin them out. Plain pairing would take about 72 million comparisons, far over the
  // default limit of 4 million.
  auto document = [](bool conflicting) {
    std::string rules =
        "  r0:\n    endpoints: &shared\n"
        "      - {host: api.example.com, port: 443, protocol: rest, access: full}\n"
        "      - {host: api.example.com, port: 443, protocol: rest, access: full, path: /a}\n"
        "      - {host: api.example.com, port: 443, protocol: rest, access: full, path: /b}\n"
        "      - {host: api.example.com, port: 443, protocol: rest, access: full, path: '/c/*'}\n";
    for (int r = 1; r < 3000; ++r) rules += "  r" + std::to_string(r) + ": {endpoints: *shared}\n";
    if (conflicting) rules += "  zz: {endpoints: [{host: api.example.com, port: 443, tls: skip}]}\n";
    return "version: 1\nnetwork_policies:\n" + rules;
  };
  for (bool conflicting : {false, true}) {
    SCOPED_TRACE(conflicting ? "with a conflict at the end" : "unambiguous");
    // Parses the unambiguous document in both passes, because the conflicting one is refused and
    // would yield no rules to search. The conflicting rule is added by hand below.
    auto policy = VizaRovavPolicy::parse(document(false));
    ASSERT_TRUE(policy.ok()) << policy.error().description();
    auto& rules = policy->networkPolicies;
    if (conflicting) {
      // Mirrors the zz line of the document. Enforcement::audit agrees with what r0 gets by
      // leaving the key out, so the expected text names only tls and protocol.
      rules.push_back(NetworkRule("zz", "zz", {Endpoint("api.example.com", {443}, std::nullopt, {}, std::nullopt, true,
                                                        Enforcement::audit, std::nullopt, {}, {}, false, false)},
                                  {}));
    }
    auto search = searchAmbiguity(rules);
    // Fewer steps than there are endpoints, so the bound would break even if repeats cost one
    // counted step apiece.
    EXPECT_LT(search.work, 1000u);
    EXPECT_EQ(search.text, conflicting ? std::optional<std::string>(
                                             "network policies 'r0' endpoint[0] and 'zz' endpoint[0] overlap on "
                                             "port(s) 443 with conflicting metadata: tls; protocol")
                                       : std::nullopt);
  }
  auto refused = VizaRovavPolicy::parse(document(true));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("'r0' endpoint[0] and 'zz' endpoint[0]"), std::string::npos);
}

// Endpoints without a host overlap every host, so they are paired through the
// ports they share. Many of them on one port that do not compare alike are
// refused with a clear text once the work limit is reached.
TEST(AmbiguityCheck, boundsTheWorkOnEndpointsWithoutAHost) {
  // Endpoints from this helper differ only in port and path and have equal address lists, so they
  // do not conflict with one another and the search finds no early pair to stop at.
  auto hostless = [](std::uint16_t port, std::string path) {
    Endpoint endpoint;
    endpoint.ports = {port};
    endpoint.path = std::move(path);
    endpoint.ambiguity.allowedIPsRaw = {"10.0.0.0/8"};
    return endpoint;
  };
  NetworkRule ownPorts("own", "own", {}, {});
  // No two of these share a port, so there is nothing to compare. The bound below allows five
  // steps per endpoint, where pairing them all would take 199,990,000.
  for (std::uint16_t port = 1; port <= 20000; ++port) ownPorts.endpoints.push_back(hostless(port, "/x"));
  auto search = searchAmbiguity({ownPorts});
  EXPECT_EQ(search.text, std::nullopt);
  EXPECT_LT(search.work, 100000u);

  NetworkRule onePort("one", "one", {}, {});
  // Distinct paths keep these from being merged as alike, so the one port leaves 199,990,000
  // candidate pairs against a limit of 1,000,000.
  for (int n = 10000; n < 30000; ++n) onePort.endpoints.push_back(hostless(443, "/p" + std::to_string(n)));
  search = searchAmbiguity({onePort}, 1'000'000);
  EXPECT_EQ(search.text, "network policies are too large to check for ambiguity: more than 1000000 comparisons of "
                         "endpoints that share a port and may share a host");
  // The count may run somewhat past the limit before the search stops; the test allows a tenth.
  EXPECT_LT(search.work, 1'100'000u);
  // Below the limit the same shape is decided, with the same answer as before.
  onePort.endpoints.resize(500);
  // The 500 endpoints kept and this one make 125,250 pairs, within the limit. The new one
  // conflicts in tls with those before it, so the first pair is 0 and 500.
  onePort.endpoints.push_back(hostless(443, "/p10000"));
  onePort.endpoints.back().tlsSkip = true;
  EXPECT_EQ(searchAmbiguity({onePort}, 1'000'000).text,
            "network policies 'one' endpoint[0] and 'one' endpoint[500] overlap on port(s) 443 with conflicting "
            "metadata: tls");

  // Two long host patterns: the product of their automata has far more
  // states than the limit allows, and the search stops at the limit.
  std::string pattern;
  for (int i = 0; i < 50000; ++i) pattern += "a*";
  NetworkRule patterns("long", "long", {}, {});
  // The two differ in tls skip, so they are not merged as alike and their hosts must be compared.
  // Each host has 100,001 tokens, which makes some ten billion pairs of positions.
  for (bool spliced : {false, true}) {
    Endpoint endpoint;
    endpoint.host = pattern + "b";
    endpoint.ports = {443};
    endpoint.tlsSkip = spliced;
    patterns.endpoints.push_back(endpoint);
  }
  search = searchAmbiguity({patterns}, 1'000'000);
  // rfind from position 0 tests for a prefix. An absent text becomes "", which gives npos and
  // fails.
  EXPECT_EQ(search.text.value_or("").rfind("network policies are too large to check for ambiguity", 0), 0u);
}

TEST(AmbiguityCheck, comparesEndpointsOfOneRuleToo) {
  // The text must show the rule's `name`, not its key r.
  auto text = ambiguityOf("  r:\n    name: Shown\n    endpoints:\n      - {host: a.com, port: 1}\n"
                          "      - {host: a.com, port: 1, protocol: tcp}\n");
  EXPECT_EQ(text, "network policies 'Shown' endpoint[0] and 'Shown' endpoint[1] overlap on port(s) 1 with "
                  "conflicting metadata: transparent_tcp_eligible");
}

// Pairs conflict only on a common port and overlapping hosts.
TEST(AmbiguityCheck, needsACommonPortAndOverlappingHosts) {
  // Closes the first mapping, whose table entry leaves the brace open. Only the first endpoint
  // skips tls, so a pair that meets in port and host always conflicts, and the result depends on
  // ports and hosts alone.
  const std::string spliced = ", tls: skip}";
  struct Case {
    const char* a;
    const char* b;
    bool ambiguous;
  } cases[] = {
      {"{host: a.com, port: 1", "{host: a.com, port: 2", false},
      {"{host: '*.a.com', port: 1", "{host: b.a.com, port: 1", true},
      {"{host: '*.a.com', port: 1", "{host: x.y.a.com, port: 1", false},
      {"{host: '**.a.com', port: 1", "{host: x.y.a.com, port: 1", true},
      {"{host: API.a.com, port: 1", "{host: api.a.com, port: 1", true},
      {"{allowed_ips: [10.0.0.0/8], port: 1", "{host: anything.org, port: 1", true},
      {"{host: 'api-*.a.com', port: 1", "{host: 'api.*.a.com', port: 1", false},
      {"{host: 'api-*.a.com', port: 1", "{host: '*.a.com', port: 1", true},
  };
  // A single star stays within one label, so *.a.com misses x.y.a.com while **.a.com takes it. The
  // patterns api-*.a.com and api.*.a.com part at their fourth character, "-" against ".".
  for (const auto& c : cases) {
    auto text = pairOf(std::string(c.a) + spliced, std::string(c.b) + "}");
    EXPECT_EQ(text.has_value(), c.ambiguous) << c.a << " / " << c.b << ": " << text.value_or("");
  }
}

TEST(AmbiguityCheck, namesEachConflictingSetting) {
  struct Case {
    const char* a;
    const char* b;
    const char* conflicts;  // empty: no ambiguity
  } cases[] = {
      {"{host: a.com, port: 1, tls: skip}", "{host: a.com, port: 1}", "tls"},
      {"{host: a.com, port: 1, protocol: tcp}", "{host: a.com, port: 1}", "transparent_tcp_eligible"},
      {"{host: a.com, port: 1, allowed_ips: [' 10.0.0.0/8', 10.0.0.0/8, FD00::/8]}",
       "{host: a.com, port: 1, allowed_ips: [fd00::/8, 10.0.0.0/8]}", ""},
      {"{host: a.com, port: 1, protocol: rest, access: full, path: '/a/*', enforcement: enforce}",
       "{host: a.com, port: 1, protocol: rest, access: full, path: /a/b}", ""},
      {"{host: a.com, port: 1, protocol: rest, access: full, path: '/a/*', enforcement: enforce}",
       "{host: a.com, port: 1, protocol: rest, access: full, path: '/b/*'}", ""},
      {"{host: a.com, port: 1, protocol: rest, access: full, enforcement: enforce}",
       "{host: a.com, port: 1, protocol: rest, access: full}", "enforcement"},
      {"{host: a.com, port: 1, protocol: rest, access: full, path: '/a/*'}",
       "{host: a.com, port: 1, protocol: graphql, access: full, path: '/b/c/*', allow_encoded_slash: true}", ""},
      {"{host: a.com, port: 1, protocol: rest, access: full, path: '/a/*/c'}",
       "{host: a.com, port: 1, protocol: graphql, access: full, path: '/a/*/?', allow_encoded_slash: true}",
       "protocol; allow_encoded_slash"},
      {"{host: a.com, port: 1, protocol: mcp, mcp: {allow_all_known_mcp_methods: true, max_body_bytes: 10}}",
       "{host: a.com, port: 1, protocol: mcp, mcp: {allow_all_known_mcp_methods: true, strict_tool_names: false}}",
       "json_rpc_max_body_bytes; mcp.strict_tool_names"},
      {"{host: a.com, port: 1, protocol: json-rpc, rules: [{allow: {method: a}}], json_rpc: {max_body_bytes: 5}}",
       "{host: a.com, port: 1, protocol: json-rpc, rules: [{allow: {method: b}}]}", "json_rpc_max_body_bytes"},
      {"{host: a.com, port: 1, protocol: graphql, access: full, graphql_max_body_bytes: 5, enforcement: enforce}",
       "{host: a.com, port: 1, protocol: graphql, access: full}", "enforcement; graphql_max_body_bytes"},
      {"{host: a.com, port: 1, protocol: websocket, rules: [{allow: {operation_type: query}}]}",
       "{host: a.com, port: 1, protocol: websocket, access: full, websocket_credential_rewrite: true}",
       "websocket_credential_rewrite; websocket_graphql_policy"},
      {"{host: a.com, port: 1, protocol: rest, access: full, credential_binding: {provider: x}, "
       "credential_signing: s, signing_service: t, request_body_credential_rewrite: true}",
       "{host: a.com, port: 1, protocol: rest, access: full, signing_region: r}",
       "request_body_credential_rewrite; credential_signing; signing_service; signing_region; "
       "credential_binding.provider"},
      // Neither takes part in request comparison: paths and enforcement are not compared.
      {"{host: a.com, port: 1, access: full, enforcement: enforce}", "{host: a.com, port: 1, path: /x}", ""},
      {"{host: a.com, port: 1, protocol: rest, access: full, path: '/a/***', enforcement: enforce}",
       "{host: a.com, port: 1, protocol: rest, access: full, path: /zz}", "enforcement"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflictsOf(pairOf(c.a, c.b)), c.conflicts) << c.a << " / " << c.b;
  }
}

TEST(AmbiguityCheck, tokenisesHostAndPathPatterns) {
  // The run of two stars becomes one star that crosses the dot; the lone star does not cross it.
  EXPECT_EQ(delimitedTokens("a**.b*"),
            (std::vector<Token>{Token::literal(U'a'), Token::star(true), Token::literal(U'.'), Token::literal(U'b'),
                                Token::star(false)}));
  EXPECT_EQ(runtimePathTokens("/**/x?[!a-c]"),
            (std::vector<Token>{Token::literal(U'/'), Token::star(true), Token::literal(U'x'), Token::anyChar(),
                                Token::charClass({{U'a', U'c'}}, true)}));
  // Stars in runs of three or not bounded by slashes, and brackets left open or empty, give no
  // tokens; pathPatternsOverlap then has to assume an overlap.
  for (const char* unmodelled : {"/a/***", "/a**", "/**b", "/[abc", "/[]", "/[!]"}) {
    EXPECT_EQ(runtimePathTokens(unmodelled), std::nullopt) << unmodelled;
  }
  // A dash at either end of the content stands for itself.
  EXPECT_EQ(ranges(U"-az-"), (std::vector<ScalarRange>{{U'-', U'-'}, {U'a', U'a'}, {U'z', U'z'}, {U'-', U'-'}}));
  // The backward range z-x covers nothing and is dropped, and "^" past the start is an ordinary
  // character.
  EXPECT_EQ(ranges(U"a-cz-x^"), (std::vector<ScalarRange>{{U'a', U'c'}, {U'^', U'^'}}));
  // The input is unsorted: 0 to a and b to c join up, so the rest starts at d. The last range
  // spans the surrogate gap and takes one scalar from either side of it.
  EXPECT_EQ(complement({{U'b', U'c'}, {0, U'a'}, {0xD7FF, 0xE000}}),
            (std::vector<ScalarRange>{{U'd', 0xD7FE}, {0xE001, 0x10FFFF}}));
  EXPECT_EQ(pathSpecificity("/a/*"), 3u);
  EXPECT_EQ(pathSpecificity("/a/**"), 3u);
  EXPECT_EQ(pathSpecificity("/a/b"), 4u);
}

TEST(AmbiguityCheck, decidesPathOverlapExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/a/*", "/a/b/c", true},      {"/a/*", "/b/*", false},       {"", "/x", true},
      {"/**", "/x", true},           {"/a/[0-9]", "/a/x", false},   {"/a/[!0-9]", "/a/x", true},
      {"/a/?", "/a/bc", false},      {"/a/**/z", "/a/z", true},     {"/a/**/z", "/a/b/c/z", true},
      {"/a/b*", "/a/c*", false},     {"/a/***", "/zzz", true},      {"*.json", "/a/b.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathPatternsOverlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
  // " B\t" becomes "b" only after trimming and lower-casing, so repeats must be removed after both
  // steps.
  EXPECT_EQ(normalizedStrings({" B\t", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace halcyte::vizarovav
