/*
 * Compares candidate policies with boundary policies, both written as short YAML texts that go
 * through the real parser, and checks the text of each verdict. The helpers build on each other:
 * one writes a rule, the next gathers rules into a network section, and the last parses the whole
 * document. A table then runs pairs of documents whose summaries fall into three families: within
 * the boundary, exceeding it, or impossible to check. The later tests reach what the table
 * doesn't: a boundary joined from two parsed policies, endpoint and binary comparisons called
 * directly, and results made by their factories.
 */
#include "SandboxEngine/egress/boundary_check.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Boundary = VizaRovavBoundary;
using Kind = Boundary::Result::Kind;

// Adds the version line, so an empty body still gives a document to parse. A parse failure is
// recorded together with the full text but doesn't stop the test: a default policy is returned
// instead, so a wrong summary that follows such a message may be only its consequence.
VizaRovavPolicy policy(const std::string& body) {
  std::string text = "version: 1\n" + body;
  auto result = VizaRovavPolicy::parse(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description()) << "\n" << text;
  return result.ok() ? std::move(result).value() : VizaRovavPolicy{};
}

// A policy of one rule `api` with the given endpoints (flow mappings) and binaries.
std::string rule(const std::string& key, const std::vector<std::string>& endpoints, const std::string& binaries = "") {
  // The indentation is part of the syntax: the key sits two blanks deep to fall under
  // network_policies, its fields four, and each endpoint item six. Changing one depth without the
  // others changes the structure that the parser sees.
  std::string text = "  " + key + ":\n    endpoints:\n";
  for (const auto& endpoint : endpoints) text += "      - " + endpoint + "\n";
  // An empty string leaves the key out altogether instead of writing an empty list. Callers pass a
  // complete flow list, such as [/usr/bin/curl].
  if (!binaries.empty()) text += "    binaries: " + binaries + "\n";
  return text;
}

// Without rules the text is the bare key, whose YAML value is null. The table's case with no
// filesystem section needs the parser to accept that.
std::string network(const std::vector<std::string>& rules) {
  std::string text = "network_policies:\n";
  for (const auto& r : rules) text += r;
  return text;
}

// The trailing slash of /data/ is what the case about a path ending in a slash relies on: /data/x
// must be seen as inside it. Dropping the slash would leave that case passing without testing
// anything.
const std::string kFS = "filesystem_policy:\n  read_write: [/dev/null, /data/]\n  read_only: [/usr]\n";

// Rule keys differ between the two sides, api against b, even in rows that pass, so rules are
// matched by what they grant and not by name. Where a summary names a rule, it is the candidate's.
TEST(BoundaryCheck, findingsAndTheirSummaries) {
  // Both documents are given without their version line, which the parsing helper adds.
  struct Case {
    const char* name;
    std::string candidate;
    std::string boundary;
    // The full text is compared, so a row fixes the reason and its wording as well as the verdict.
    std::string summary;
  };
  // Makes an endpoint both REST and enforcing. The audit row leaves the enforcement out on its
  // boundary side and expects the endpoint to be reported as one in audit mode. Among the
  // enforcing rows, a boundary rule for GET /api/items covers a candidate's HEAD on the same path
  // but not its POST.
  const std::string rest = "protocol: rest, enforcement: enforce";
  const std::vector<Case> cases{
      {"nothing granted", "", kFS, "within boundary"},
      {"no filesystem section in the candidate", network({}), kFS, "within boundary"},
      {"root read-only covers every read",
       "filesystem_policy:\n  read_only: [/etc, /home/x]\n  read_write: [/dev/null]\n",
       "filesystem_policy:\n  read_only: [/]\n  read_write: [/dev/null]\n", "within boundary"},
      {"root read-only covers no write", "filesystem_policy:\n  read_write: [/dev/null, /etc]\n",
       "filesystem_policy:\n  read_only: [/]\n  read_write: [/dev/null]\n", "exceeds boundary: filesystem write /etc"},
      {"write inside a boundary write path", "filesystem_policy:\n  read_write: [/dev/null, /data/x]\n",
       "filesystem_policy:\n  read_write: [/dev/null, /data]\n",
       "can't be checked: /data/x is inside a boundary path, not equal to one"},
      {"write under a read-only path", "filesystem_policy:\n  read_write: [/dev/null, /data/x]\n",
       "filesystem_policy:\n  read_only: [/data]\n  read_write: [/dev/null]\n",
       "exceeds boundary: filesystem write /data/x"},
      {"read inside a path ending in a slash",
       "filesystem_policy:\n  read_only: [/data/x]\n  read_write: [/dev/null]\n", kFS,
       "can't be checked: /data/x is inside a boundary path, not equal to one"},
      {"read outside", "filesystem_policy:\n  read_only: [/opt]\n  read_write: [/dev/null]\n", kFS,
       "exceeds boundary: filesystem read /opt"},
      {"working directory", "filesystem_policy:\n  include_workdir: true\n  read_write: [/dev/null]\n", kFS,
       "can't be checked: candidate depends on the sandbox working directory"},
      {"user the boundary does not set", "process:\n  run_as_user: sandbox\n", "",
       "can't be checked: boundary sets no run_as_user"},
      {"users that differ", "process:\n  run_as_user: '1000'\n", "process:\n  run_as_user: sandbox\n",
       "can't be checked: run_as_user 1000 differs from the boundary's sandbox"},
      {"group only in the boundary", "process:\n  run_as_user: sandbox\n",
       "process:\n  run_as_user: sandbox\n  run_as_group: '100'\n", "within boundary"},
      {"landlock unset", "", "landlock:\n  compatibility: hard_requirement\n",
       "exceeds boundary: landlock best_effort (boundary requires hard_requirement)"},
      {"landlock best effort", "landlock:\n  compatibility: best_effort\n",
       "landlock:\n  compatibility: hard_requirement\n",
       "exceeds boundary: landlock best_effort (boundary requires hard_requirement)"},
      {"mcp is never modelled",
       network(
           {rule("tools", {"{host: mcp.a.com, port: 443, protocol: mcp, mcp: {allow_all_known_mcp_methods: true}}"})}),
       network({rule("all", {"{host: mcp.a.com, port: 443}"})}),
       "can't be checked: tools: mcp.a.com:443 uses protocol mcp; only L4 and REST are modeled"},
      {"exact host under a wildcard", network({rule("api", {"{host: api.a.com, port: 443}"})}),
       network({rule("b", {"{host: '*.a.com', port: 443}"})}),
       "can't be checked: api: api.a.com:443: exact host api.a.com under wildcard *.a.com without allowed_ips"},
      {"exact host under a wildcard, pinned",
       network({rule("api", {"{host: api.a.com, port: 443, allowed_ips: [10.1.0.0/24]}"})}),
       network({rule("b", {"{host: '*.a.com', port: 443, allowed_ips: [10.1.0.0/16]}"})}), "within boundary"},
      {"pinned, candidate range outside",
       network({rule("api", {"{host: api.a.com, port: 443, allowed_ips: [10.2.0.0/24]}"})}),
       network({rule("b", {"{host: '*.a.com', port: 443, allowed_ips: [10.1.0.0/16]}"})}),
       "exceeds boundary: network api: api.a.com:443"},
      {"pinned boundary, candidate unpinned", network({rule("api", {"{host: api.a.com, port: 443}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, allowed_ips: [10.1.0.0/16]}"})}),
       "can't be checked: api: api.a.com:443: the boundary pins api.a.com to allowed_ips; the candidate doesn't"},
      {"wildcard under double wildcard", network({rule("api", {"{host: '*.b.a.com', port: 443}"})}),
       network({rule("b", {"{host: '**.a.com', port: 443}"})}), "within boundary"},
      {"wildcards that overlap", network({rule("api", {"{host: '*.b.a.com', port: 443}"})}),
       network({rule("b", {"{host: '*.a.com', port: 443}"})}),
       "can't be checked: api: *.b.a.com:443: wildcard hosts *.b.a.com and *.a.com overlap undecidably"},
      {"wildcard under an exact host", network({rule("api", {"{host: '*.b.a.com', port: 443}"})}),
       network({rule("b", {"{host: b.a.com, port: 443}"})}), "exceeds boundary: network api: *.b.a.com:443"},
      {"ports not a subset", network({rule("api", {"{host: api.a.com, ports: [443, 8443]}"})}),
       network({rule("b", {"{host: api.a.com, port: 443}"})}), "exceeds boundary: network api: api.a.com:443,8443"},
      {"addresses only", network({rule("ips", {"{allowed_ips: [10.0.0.0/8], port: 22}"})}),
       network({rule("b", {"{host: git.a.com, port: 22}"})}), "exceeds boundary: network ips: (allowed_ips):22"},
      {"tls differs", network({rule("api", {"{host: api.a.com, port: 443, tls: skip}"})}),
       network({rule("b", {"{host: api.a.com, port: 443}"})}),
       "can't be checked: api: api.a.com:443: tls settings differ"},
      {"layer-4 boundary covers REST rules",
       network(
           {rule("api", {"{host: api.a.com, port: 443, " + rest + ", rules: [{allow: {method: POST, path: /x}}]}"})}),
       network({rule("b", {"{host: api.a.com, port: 443}"})}), "within boundary"},
      {"audit boundary", network({rule("api", {"{host: api.a.com, port: 443, " + rest + ", access: read-only}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, protocol: rest, access: full}"})}),
       "can't be checked: api: api.a.com:443: boundary endpoint in audit mode or not REST"},
      {"enforcing boundary, layer-4 candidate", network({rule("api", {"{host: api.a.com, port: 443}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, " + rest + ", access: full}"})}),
       "exceeds boundary: network api: api.a.com:443"},
      {"deny rules not replicated",
       network({rule("api", {"{host: api.a.com, port: 443, " + rest + ", access: read-only}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, " + rest +
                           ", access: full, deny_rules: [{method: DELETE, path: '/**'}]}"})}),
       "can't be checked: api: api.a.com:443: boundary deny rules not replicated in the candidate"},
      {"rules covered by method, exact path and a directory glob",
       network({rule("api", {"{host: api.a.com, port: 443, " + rest +
                             ", rules: [{allow: {method: HEAD, path: /api/items}}, {allow: {method: GET, path: "
                             "'/api/*'}}, {allow: {method: GET, path: /api/v1/x}}]}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, " + rest +
                           ", rules: [{allow: {method: GET, path: /api/items}}, {allow: {method: GET, path: "
                           "'/api/**'}}]}"})}),
       "within boundary"},
      {"a method the boundary does not allow",
       network({rule(
           "api", {"{host: api.a.com, port: 443, " + rest + ", rules: [{allow: {method: POST, path: /api/items}}]}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, " + rest +
                           ", rules: [{allow: {method: GET, path: /api/items}}, {allow: {method: GET, path: "
                           "'/api/**'}}]}"})}),
       "exceeds boundary: network api: api.a.com:443"},
      {"query must match exactly",
       network({rule("api", {"{host: api.a.com, port: 443, " + rest +
                             ", rules: [{allow: {method: GET, path: /s, query: {q: 'a*'}}}]}"})}),
       network({rule("b", {"{host: api.a.com, port: 443, " + rest +
                           ", rules: [{allow: {method: '*', path: '**', query: {q: 'b*'}}}]}"})}),
       "exceeds boundary: network api: api.a.com:443"},
      {"binary glob", network({rule("api", {"{host: api.a.com, port: 443}"}, "['/usr/bin/*']")}),
       network({rule("b", {"{host: api.a.com, port: 443}"}, "[/usr/bin/curl]")}),
       "can't be checked: api: api.a.com:443: binary glob /usr/bin/* isn't one of the boundary's"},
      {"exact binary under a glob", network({rule("api", {"{host: api.a.com, port: 443}"}, "[/usr/bin/curl]")}),
       network({rule("b", {"{host: api.a.com, port: 443}"}, "['/usr/bin/*']")}),
       "can't be checked: api: api.a.com:443: exact binary /usr/bin/curl is covered only by a glob (a symlink could "
       "escape it)"},
      {"binaries listed exactly", network({rule("api", {"{host: api.a.com, port: 443}"}, "[/usr/bin/curl]")}),
       network({rule("b", {"{host: api.a.com, port: 443}"}, "[/usr/bin/curl, /usr/bin/git]")}), "within boundary"},
      {"boundary rule without binaries covers only the first pass",
       network({rule("api", {"{host: api.a.com, port: 443}"}, "[/usr/bin/curl, /usr/bin/git]")}),
       network({rule("b", {"{host: api.a.com, port: 443}"})}),
       "exceeds boundary: network api: api.a.com:443 for /usr/bin/curl, /usr/bin/git"},
      {"a later boundary endpoint covers what an earlier could not decide",
       network({rule("api", {"{host: api.a.com, port: 443}"})}),
       network({rule("b", {"{host: '*.a.com', port: 443}", "{host: api.a.com, port: 443}"})}), "within boundary"},
  };
  for (const auto& c : cases) {
    // The candidate goes first and the boundary second, and swapping them changes the answer: an
    // exact host under a wildcard can't be checked, while a wildcard under an exact host exceeds
    // the boundary.
    auto result = Boundary::check(policy(c.candidate), policy(c.boundary));
    // A mismatch doesn't end the loop, so one run shows all the failing rows, and the name tells
    // them apart.
    EXPECT_EQ(result.summary(), c.summary) << c.name;
    // Being undecided counts as not passing, just as an excess does; the one text that goes with a
    // pass is "within boundary".
    EXPECT_EQ(result.passed(), c.summary == "within boundary") << c.name;
    // An error is a kind of its own, for a check that could not be carried out, and no row here
    // may end that way.
    EXPECT_NE(result.kind(), Kind::error) << c.name;
  }
}

// Neither boundary rule settles the candidate: the first leaves an exact host under an unpinned
// wildcard, the second pins addresses that the candidate doesn't. One reason is reported, the one
// from the later rule, so changing the order of the rules would change the expected text.
TEST(BoundaryCheck, reportsTheLaterOfTwoReasons) {
  // Two boundary rules that the ambiguity check would not let stand in one
  // document; the check takes any policy value.
  auto boundary =
      policy(network({rule("b", {"{host: '*.a.com', port: 443}"})}))
          .withRules(policy(network({rule("c", {"{host: api.a.com, port: 443, allowed_ips: [10.0.0.0/8]}"})}))
                         .networkPolicies);
  auto result = Boundary::check(policy(network({rule("api", {"{host: api.a.com, port: 443}"})})), boundary);
  // Compares result values instead of summaries, which is why the reason stands here without its
  // "can't be checked:" prefix.
  EXPECT_EQ(result, Boundary::Result::unsupported(
                        "api: api.a.com:443: the boundary pins api.a.com to allowed_ips; the candidate doesn't"));
}

// Sets the fields directly instead of parsing a document, so the upper-case host and the empty
// port list reach the comparison exactly as written.
TEST(BoundaryCheck, hostGlobIgnoresCaseAndPortsAreASubset) {
  VizaRovavPolicy::Endpoint candidate;
  candidate.host = "API.a.com";
  candidate.ports = {443};
  // An entry here is what lets an exact host pass under a wildcard; the table shows the same pair
  // without allowed_ips ending as impossible to check.
  candidate.allowedIPs = {{0x0A000001u, 0xFFFFFFFFu}};
  VizaRovavPolicy::Endpoint limit;
  limit.host = "*.a.com";
  // The candidate's 443 is one of these two ports. The table holds the reverse, two ports against
  // one, which exceeds.
  limit.ports = {443, 8443};
  EXPECT_EQ(Boundary::endpointCovered(candidate, limit), Boundary::Cover::covered());
  // No ports form the empty set, which is a subset of the limit's, so the answer stays the same.
  candidate.ports = {};
  EXPECT_EQ(Boundary::endpointCovered(candidate, limit), Boundary::Cover::covered());
  EXPECT_EQ(Boundary::binariesCovered({}, {}), Boundary::Cover::covered());
  // An empty boundary list doesn't stand for every binary: it covers an empty candidate list, as
  // the line above shows, but not /bin/a. The table's row about a boundary rule without binaries
  // rests on the same rule.
  EXPECT_EQ(Boundary::binariesCovered({"/bin/a"}, {}), Boundary::Cover::notCovered());
}

// Takes the results straight from their factories, since no table row yields an error. Neither an
// error nor an undecided result passes, so a caller that looks only at passed() treats both as a
// refusal.
TEST(BoundaryCheck, resultTexts) {
  EXPECT_EQ(Boundary::Result::error("no boundary").summary(), "check failed: no boundary");
  EXPECT_FALSE(Boundary::Result::error("x").passed());
  EXPECT_FALSE(Boundary::Result::unsupported("x").passed());
}

}  // namespace
}  // namespace halcyte
