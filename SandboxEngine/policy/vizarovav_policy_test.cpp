/*
 * Checks policy parsing, the stored form and the model's small derived questions by reading short
 * YAML documents and comparing the model, the warnings or the first fault with expected values.
 * Valid documents mostly go through parsed(), which reports a fault and carries on; tests that
 * expect a fault call VizaRovavPolicy::parse or fromJSON themselves. The dump() overloads flatten
 * a policy into JSON so that one large document can be compared with a golden file as text. The
 * golden file and the corpus are read from the source tree on disk.
 */
#include "SandboxEngine/policy/vizarovav_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SandboxEngine/policy/policy_reader.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using nlohmann::json;
using namespace vizarovav;

// Binary mode keeps the bytes as they are on disk, without line-ending translation, so the text
// can be compared exactly. A file that cannot be opened gives an empty string.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::filesystem::path testdata() { return testing::sourceDirectory() / "SandboxEngine/policy/testdata"; }

// For texts that must be valid. A fault is recorded with its description and the whole text, and
// the test then goes on with an empty policy: gtest's fatal ASSERT macros cannot be used in a
// function that returns a value.
VizaRovavPolicy parsed(const std::string& text) {
  auto result = VizaRovavPolicy::parse(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description()) << "\n" << text;
  return result.ok() ? std::move(result).value() : VizaRovavPolicy{};
}

// An absent value is written as null, so the golden file tells it apart from an empty string or an
// empty list.
template <class T>
json optionalJSON(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Every field of the model, for comparison with a reviewed golden file.
json dump(const Endpoint& e) {
  auto requests = [](const std::vector<RequestMatcher>& matchers) {
    // An explicit array prints as [] when there are no matchers; a default json value would print
    // as null.
    json list = json::array();
    for (const auto& m : matchers) {
      json query = json::object();
      // A matcher's query becomes an object keyed by parameter name. nlohmann's default object
      // sorts its keys, so the printed text does not depend on the order in which m.query is
      // walked.
      for (const auto& [name, q] : m.query) query[name] = q.globs;
      list.push_back({{"method", m.method}, {"path", m.path}, {"query", query}});
    }
    return list;
  };
  auto rpc = [](const std::vector<RPCMatcher>& matchers) {
    json list = json::array();
    for (const auto& m : matchers) list.push_back({{"method", optionalJSON(m.method)}, {"tool", optionalJSON(m.tool)}});
    return list;
  };
  auto graphql = [](const std::vector<GraphQLMatcher>& matchers) {
    json list = json::array();
    for (const auto& m : matchers) {
      list.push_back({{"operationType", m.operationType},
                      {"operationName", optionalJSON(m.operationName)},
                      {"fields", optionalJSON(m.fields)}});
    }
    return list;
  };
  json ranges = json::array();
  for (const auto& r : e.allowedIPs) ranges.push_back({{"net", r.net}, {"mask", r.mask}});
  json registry = json::object();
  for (const auto& [id, op] : e.graphqlRegistry) {
    registry[id] = {{"type", op.type}, {"name", optionalJSON(op.name)}, {"fields", op.fields}};
  }
  const AmbiguityKeys& k = e.ambiguity;
  // A brace list whose items are all pairs led by a string becomes a JSON object. A field added to
  // Endpoint has to be added here too, or the golden comparison will not notice it.
  return {
      {"host", optionalJSON(e.host)},
      {"ports", e.ports},
      {"path", optionalJSON(e.path)},
      {"allowedIPs", ranges},
      {"l7", e.l7 ? json(rawValue(*e.l7)) : json(nullptr)},
      {"tlsSkip", e.tlsSkip},
      {"enforcement", rawValue(e.enforcement)},
      {"access", e.access ? json(rawValue(*e.access)) : json(nullptr)},
      {"rules", requests(e.rules)},
      {"denyRules", requests(e.denyRules)},
      {"allowEncodedSlash", e.allowEncodedSlash},
      {"managed", e.managed},
      {"rpcRules", rpc(e.rpcRules)},
      {"rpcDenyRules", rpc(e.rpcDenyRules)},
      {"mcp",
       {{"versions", e.mcp.versions},
        {"maxBody", e.mcp.maxBody},
        {"strictToolNames", e.mcp.strictToolNames},
        {"allowAllKnown", e.mcp.allowAllKnown}}},
      {"jsonRPCMaxBody", e.jsonRPCMaxBody},
      {"gqlRules", graphql(e.gqlRules)},
      {"gqlDenyRules", graphql(e.gqlDenyRules)},
      {"graphqlMaxBody", e.graphqlMaxBody},
      {"persistedQueriesAllowRegistered", e.persistedQueriesAllowRegistered},
      {"graphqlRegistry", registry},
      {"ambiguity",
       {{"allowedIPsRaw", k.allowedIPsRaw},
        {"websocketCredentialRewrite", k.websocketCredentialRewrite},
        {"requestBodyCredentialRewrite", k.requestBodyCredentialRewrite},
        {"credentialSigning", k.credentialSigning},
        {"signingService", k.signingService},
        {"signingRegion", k.signingRegion},
        {"credentialBindingProvider", k.credentialBindingProvider},
        {"hasCredentialBinding", k.hasCredentialBinding}}},
  };
}

// Leaves out source, which the golden test compares with the text directly. The arrays keep the
// model's order, so rules, endpoints, warnings or middlewares that change places show up as a
// difference, while object keys print sorted.
json dump(const VizaRovavPolicy& policy) {
  json rules = json::array();
  for (const auto& rule : policy.networkPolicies) {
    json endpoints = json::array();
    for (const auto& endpoint : rule.endpoints) endpoints.push_back(dump(endpoint));
    rules.push_back({{"key", rule.key}, {"name", rule.name}, {"endpoints", endpoints}, {"binaries", rule.binaries}});
  }
  json middlewares = json::array();
  for (const auto& m : policy.middlewares) {
    middlewares.push_back({{"key", m.key},
                           {"name", m.name},
                           {"kind", m.kind},
                           {"include", m.include},
                           {"exclude", m.exclude},
                           {"order", m.order},
                           {"failOpen", m.failOpen}});
  }
  // Stays null when the policy has no filesystem value, which prints differently from one whose
  // lists are empty.
  json filesystem = nullptr;
  if (policy.filesystem) {
    filesystem = {{"includeWorkdir", policy.filesystem->includeWorkdir},
                  {"readOnly", policy.filesystem->readOnly},
                  {"readWrite", policy.filesystem->readWrite}};
  }
  return {{"networkPolicies", rules},
          {"warnings", policy.warnings},
          {"middlewares", middlewares},
          {"filesystem", filesystem},
          {"runAsUser", optionalJSON(policy.runAsUser)},
          {"runAsGroup", optionalJSON(policy.runAsGroup)},
          {"landlockHardRequirement", optionalJSON(policy.landlockHardRequirement)}};
}

// A document with every section reads into exactly the reviewed model,
// warnings included (set HALCYTE_UPDATE_GOLDEN=1 to rewrite the file).
TEST(VizaRovavPolicy, readsEverySectionIntoTheModel) {
  std::string text = readText(testdata() / "full_policy.yaml");
  VizaRovavPolicy policy = parsed(text);
  EXPECT_EQ(policy.source, text);
  // The two-space indent and the final line feed are part of the compared text, so a golden file
  // edited by hand must keep both.
  std::string actual = dump(policy).dump(2) + "\n";
  auto goldenPath = testdata() / "full_policy.golden.json";
  // Only the presence of the variable is tested, so even the value 0 rewrites the file. The stream
  // is a temporary that is closed at the end of its statement, before the file is read back; an
  // update run therefore compares the output with itself, and the change has to be judged from the
  // golden file's diff.
  if (std::getenv("HALCYTE_UPDATE_GOLDEN")) {
    std::ofstream(goldenPath, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, readText(goldenPath));
}

// A section given as ~, as null or with nothing after its colon counts as absent, and +1 and 01
// both count as version 1.
TEST(VizaRovavPolicy, readsAVersionOnlyDocumentAsAnEmptyPolicy) {
  for (const char* text : {"version: 1\n", "version: +1\nnetwork_policies: ~\nnetwork_middlewares:\n",
                           "version: 01\nnetwork_policies: null\n"}) {
    VizaRovavPolicy policy = parsed(text);
    // Comparing whole policies also shows that no warning is issued, that the optional sections
    // stay absent and that source is the text as given, not a normalised one.
    EXPECT_EQ(policy, VizaRovavPolicy({}, text, {})) << text;
  }
}

// The stored form is the text alone; decoding reads and checks it again.
TEST(VizaRovavPolicy, storesItsTextAndReadsItBack) {
  const std::string text = "version: 1\nnetwork_policies:\n  a: {endpoints: [{host: a.com, port: 443}]}\n"
                           "  b: {endpoints: [{host: b.com, port: 443}]}\n";
  VizaRovavPolicy policy = parsed(text);
  json stored = policy.toJSON();
  EXPECT_EQ(stored, json(text));
  auto decoded = VizaRovavPolicy::fromJSON(stored);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, policy);

  NetworkRule extra("c", "c", {}, {});
  VizaRovavPolicy extended = policy.withRules({extra});
  ASSERT_EQ(extended.networkPolicies.size(), 3u);
  EXPECT_EQ(extended.networkPolicies[2], extra);
  EXPECT_EQ(extended.source, policy.source);
  // The extended policy has three rules but still stores the text with a and b, so what comes back
  // equals the original policy.
  auto reread = VizaRovavPolicy::fromJSON(extended.toJSON());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*reread, policy);

  // A string that is no valid policy fails inside parse, which adds the line and the path to the
  // message. A value that is not a string fails before parse is reached.
  auto bad = VizaRovavPolicy::fromJSON(json("version: 2\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().description(), "line 1: version: must be 1");
  EXPECT_FALSE(VizaRovavPolicy::fromJSON(json::object()).ok());

  // Layout takes part in equality through the source.
  EXPECT_NE(parsed("version: 1\n"), parsed("version:  1\n"));
}

TEST(VizaRovavPolicy, readsEndpointAddressesAndDefaults) {
  // Wraps one flow-style endpoint in a minimal policy. at() throws when there is no rule or
  // endpoint, so a body that does not parse ends the test here instead of indexing an empty
  // vector.
  auto endpointOf = [](const std::string& body) {
    VizaRovavPolicy policy = parsed("version: 1\nnetwork_policies:\n  r:\n    endpoints:\n      - " + body + "\n");
    return policy.networkPolicies.at(0).endpoints.at(0);
  };
  Endpoint literal = endpointOf("{host: 10.1.2.3, port: 443, ports: []}");
  EXPECT_EQ(literal.allowedIPs, (std::vector<IPv4Range>{{0x0A010203, 0xFFFFFFFF}}));
  EXPECT_EQ(literal.ports, (std::vector<std::uint16_t>{443}));
  EXPECT_EQ(literal.enforcement, Enforcement::audit);
  EXPECT_EQ(literal.mcp, MCPOptions());
  EXPECT_EQ(literal.jsonRPCMaxBody, 65536);
  EXPECT_EQ(literal.graphqlMaxBody, 65536);
  // Loopback is among the blocked ranges, yet as a literal host it parses without a fault and
  // keeps its one-address range.
  EXPECT_EQ(endpointOf("{host: 127.0.0.1, port: 1}").allowedIPs, (std::vector<IPv4Range>{{0x7F000001, 0xFFFFFFFF}}));
  EXPECT_TRUE(endpointOf("{host: 010.1.2.3, port: 1}").allowedIPs.empty());
  EXPECT_EQ(endpointOf("{host: API.Example.COM, port: 1}").host, "api.example.com");
  EXPECT_EQ(endpointOf("{host: a.com, port: 1, protocol: TCP}").l7, L7Protocol::tcp);

  // Only invalid addresses: no fault, one warning, no host and no range.
  VizaRovavPolicy bogus = parsed("version: 1\nnetwork_policies:\n  r:\n    endpoints:\n      - {allowed_ips: [bogus], port: 1}\n");
  const Endpoint& onlyBogus = bogus.networkPolicies[0].endpoints[0];
  EXPECT_FALSE(onlyBogus.host);
  EXPECT_TRUE(onlyBogus.allowedIPs.empty());
  // The entry yields no range, but its raw text is still kept under ambiguity.
  EXPECT_EQ(onlyBogus.ambiguity.allowedIPsRaw, (std::vector<std::string>{"bogus"}));
  EXPECT_EQ(bogus.warnings.size(), 1u);

  // A REST path need not start with "/"; methods are upper-cased.
  Endpoint rest = endpointOf("{host: a.com, port: 1, protocol: rest, rules: [{allow: {method: get, path: api}}]}");
  EXPECT_EQ(rest.rules, (std::vector<RequestMatcher>{{"GET", "api", {}}}));

  // An MCP endpoint allowing all known methods needs no allow rules and may
  // have rules without method.
  Endpoint mcp = endpointOf(
      "{host: a.com, port: 1, protocol: mcp, mcp: {allow_all_known_mcp_methods: true, versions: []},"
      " rules: [{allow: {tool: search}}], deny_rules: [{method: tools/call, tool: rm}]}");
  // An empty versions list is filled in with one version rather than kept empty.
  EXPECT_EQ(mcp.mcp.versions, (std::vector<std::string>{"2025-11-25"}));
  // The single string search becomes a one-item list, and the missing method stays absent instead
  // of turning into an empty string.
  EXPECT_EQ(mcp.rpcRules, (std::vector<RPCMatcher>{{std::nullopt, std::vector<std::string>{"search"}}}));
}

// Warnings come in section order, each text once: filesystem first, then
// rules, then middlewares.
TEST(VizaRovavPolicy, issuesWarningsOnceInSectionOrder) {
  // The document puts middlewares first and the filesystem last, the reverse of the expected
  // warnings, so a reader that warned in document order would fail. It also shows that version
  // need not come first.
  VizaRovavPolicy policy = parsed(R"(network_middlewares:
  ext: {middleware: VizaRovav/Regex, endpoints: {include: [a.com]}, config: [anything]}
network_policies:
  one:
    binaries: [/usr/bin/curl]
    endpoints:
      - {host: a.com, port: 1, allowed_ips: [bogus]}
      - {host: b.com, port: 1, allowed_ips: [bogus], signing_region: x, credential_signing: y, signing_service: z}
  two:
    binaries: [{path: /usr/bin/git}]
    endpoints:
      - {host: c.com, port: 1, access: full}
version: 1
filesystem_policy:
  read_only: [/work/src, /etc]
  read_write: [/work/, /tmp]
)");
  const std::string ignored = ": ignored \u2014 Halcyte binds each credential to its own hosts and signs AWS requests itself";
  const std::string invalid = ": invalid IP address or CIDR 'bogus' \u2014 connections through this endpoint will be refused";
  // Endpoint b.com writes signing_region before the other two signing keys, yet its warning comes
  // last of the three, so these keys are checked in a fixed order. The bogus address is reported
  // twice because each text carries its own path, while the binaries warning names no rule and so
  // appears once for both. /work/ is trimmed before the comparison and printed as /work.
  EXPECT_EQ(policy.warnings,
            (std::vector<std::string>{
                "filesystem_policy: /work/src is read_only but sits under the read_write path /work, which already "
                "allows writing it \u2014 it is NOT protected",
                "filesystem_policy: /dev/null must be in read_write, or agent sessions can't start in the VM",
                "network_policies.one.endpoints[0].allowed_ips[0]" + invalid,
                "network_policies.one.endpoints[1].allowed_ips[0]" + invalid,
                "credential_signing" + ignored,
                "signing_service" + ignored,
                "signing_region" + ignored,
                "binaries: not enforced \u2014 each rule applies to every process in the VM (agents hold root in the "
                "guest, so process identity can't be trusted)",
                "access / rules without protocol have no effect (network_policies.two.endpoints[0])",
                "network_middlewares.ext: external middleware service 'VizaRovav/Regex' isn't reachable from Halcyte "
                "\u2014 traffic it selects is blocked (fail_closed)",
            }));
  // A plain string and the {path: ...} form both end up as the path, and the model keeps them
  // although the warning says they are not enforced.
  EXPECT_EQ(policy.networkPolicies[0].binaries, (std::vector<std::string>{"/usr/bin/curl"}));
  EXPECT_EQ(policy.networkPolicies[1].binaries, (std::vector<std::string>{"/usr/bin/git"}));
}

// An endpoint reached through an alias is read once and copied: the model,
// the warnings (each under the path of its own occurrence) and the first
// fault are those of the same text written out.
TEST(VizaRovavPolicy, readsAliasedEndpointsAsTheirWrittenOutText) {
  const std::string ep = "{host: a.com, port: 1, allowed_ips: [bogus, 10.0.0.1]}";
  const std::string list = "[" + ep + ", {host: b.com, port: 2, access: full, signing_region: x}, " +
                           "{host: c.com, port: 3, protocol: rest, rules: [{allow: {method: GET, path: /x}}]}]";
  // r0 holds the text in which the anchors are defined, r1 and r3 repeat the whole list, and r2
  // repeats one endpoint as its second item, so the same endpoint turns up under different paths.
  auto document = [&](const std::string& first, const std::string& sharedList, const std::string& sharedEndpoint) {
    return "version: 1\nnetwork_policies:\n  r0: {endpoints: " + first + "}\n  r1: {endpoints: " + sharedList +
           "}\n  r2:\n    endpoints:\n      - {host: d.com, port: 4}\n      - " + sharedEndpoint + "\n  r3: {endpoints: " +
           sharedList + "}\n";
  };
  // substr(1) drops the list's opening bracket, so that &shared marks the list and &ep its first
  // endpoint.
  const std::string withAnchors = "&shared [&ep " + list.substr(1);
  VizaRovavPolicy aliased = parsed(document(withAnchors, "*shared", "*ep"));
  VizaRovavPolicy written = parsed(document(list, list, ep));
  ASSERT_EQ(aliased.networkPolicies.size(), 4u);
  // Rules and warnings are compared one by one because whole policies would differ in source.
  EXPECT_EQ(aliased.networkPolicies, written.networkPolicies);
  EXPECT_EQ(aliased.warnings, written.warnings);
  EXPECT_EQ(std::count(aliased.warnings.begin(), aliased.warnings.end(),
                       "access / rules without protocol have no effect (network_policies.r3.endpoints[1])"),
            1);
  // The endpoint is item 0 where it is anchored in r0 but item 1 in r2, after d.com, and the
  // warning must use the second position.
  EXPECT_EQ(std::count_if(aliased.warnings.begin(), aliased.warnings.end(),
                          [](const std::string& w) { return w.starts_with("network_policies.r2.endpoints[1].allowed_ips[0]: "); }),
            1);

  // A fault in the shared text ends the read at its first occurrence.
  const std::string bad = "[{host: a.com, port: 1}, {host: b.com, port: 2, protocol: soap}]";
  auto aliasedFault = VizaRovavPolicy::parse(document("&shared " + bad, "*shared", "{host: e.com, port: 5}"));
  auto writtenFault = VizaRovavPolicy::parse(document(bad, bad, "{host: e.com, port: 5}"));
  ASSERT_FALSE(aliasedFault.ok());
  ASSERT_FALSE(writtenFault.ok());
  // The anchor adds characters but no line feed, so the fault falls on the same line in both texts
  // and the errors can be compared whole.
  EXPECT_EQ(aliasedFault.error(), writtenFault.error());
  EXPECT_EQ(aliasedFault.error().path, "network_policies.r0.endpoints[1].protocol");
}

// An alias multiplies endpoints without more text: the total is capped.
TEST(VizaRovavPolicy, refusesMoreEndpointsThanTheCap) {
  // r0 writes out ten endpoints and each further rule reuses them by alias, so the document holds
  // ten times `rules` endpoints.
  auto document = [](std::size_t rules) {
    std::string text = "version: 1\nnetwork_policies:\n  r0:\n    endpoints: &shared\n";
    for (int e = 0; e < 10; ++e) text += "      - {host: h" + std::to_string(e) + ".example.com, port: 443}\n";
    for (std::size_t r = 1; r < rules; ++r) text += "  r" + std::to_string(r) + ": {endpoints: *shared}\n";
    return text;
  };
  // With the cap of 50000 named in the message, 5000 rules reach it exactly and are accepted. One
  // more rule, r5000, is refused at its first endpoint, the 50001st. The sum works out only while
  // the cap is a multiple of ten.
  EXPECT_TRUE(VizaRovavPolicy::parse(document(kMaxPolicyEndpoints / 10)).ok());
  auto refused = VizaRovavPolicy::parse(document(kMaxPolicyEndpoints / 10 + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().path, "network_policies.r" + std::to_string(kMaxPolicyEndpoints / 10) + ".endpoints[0]");
  EXPECT_NE(refused.error().description().find("more than 50000 endpoints"), std::string::npos)
      << refused.error().description();
}

TEST(VizaRovavPolicy, readsFilesystemAndProcessValues) {
  // The write-access warning is for a path below a read_write one. /work/src/ trims to the very
  // path that is read_only, so there is none, and /dev/ covers /dev/null, which keeps that warning
  // away too.
  VizaRovavPolicy same = parsed("version: 1\nfilesystem_policy: {read_only: [/work/src], read_write: [/work/src/, /dev/]}\n");
  EXPECT_TRUE(same.warnings.empty());
  // Trimming serves the comparison alone; the model keeps the entries as they were written.
  EXPECT_EQ(same.filesystem->readWrite, (std::vector<std::string>{"/work/src/", "/dev/"}));

  // "//" trims to "/", which holds every other absolute entry but no drive path.
  VizaRovavPolicy root = parsed("version: 1\nfilesystem_policy: {read_only: [/a/.../b, 'C:\\x', 'd:/y'], read_write: ['//']}\n");
  // / also covers /dev/null, so this is the only warning. A component of three dots is accepted as
  // an ordinary name.
  EXPECT_EQ(root.warnings, (std::vector<std::string>{
                               "filesystem_policy: /a/.../b is read_only but sits under the read_write path /, which "
                               "already allows writing it \u2014 it is NOT protected"}));

  VizaRovavPolicy tmpOnly = parsed("version: 1\nfilesystem_policy: {read_write: [/tmp], include_workdir: TRUE}\n");
  // The one warning is about /dev/null, which /tmp does not cover.
  EXPECT_EQ(tmpOnly.warnings.size(), 1u);
  EXPECT_TRUE(tmpOnly.filesystem->includeWorkdir);

  // One read_write entry and 255 read_only ones make 256 paths, which must still be accepted.
  std::string exactly256 = "version: 1\nfilesystem_policy:\n  read_write: [/dev]\n  read_only:\n";
  for (int i = 0; i < 255; ++i) exactly256 += "    - /p" + std::to_string(i) + "\n";
  EXPECT_EQ(parsed(exactly256).filesystem->readOnly.size(), 255u);

  // The ids are kept as text, so +5 and 007 do not turn into 5 and 7, and the plain and the quoted
  // form read the same. 4294967294 is one below the largest unsigned 32-bit value.
  for (const char* id : {"sandbox", "1000", "4294967294", "+5", "007"}) {
    VizaRovavPolicy policy = parsed(std::string("version: 1\nprocess: {run_as_user: ") + id + ", run_as_group: '" + id + "'}\n");
    EXPECT_EQ(policy.runAsUser, id);
    EXPECT_EQ(policy.runAsGroup, id);
  }
  // An absent optional does not compare equal to false, so these two lines tell best_effort from a
  // section that sets nothing.
  EXPECT_EQ(parsed("version: 1\nlandlock: {compatibility: best_effort}\n").landlockHardRequirement, false);
  EXPECT_EQ(parsed("version: 1\nlandlock: {}\n").landlockHardRequirement, std::nullopt);
}

// Plain 1 and quoted '1' are different YAML keys, so both rules are read.
TEST(VizaRovavPolicy, readsKeysOfEqualTextAndDifferentTypes) {
  VizaRovavPolicy policy = parsed(
      "version: 1\nnetwork_policies:\n  1: {endpoints: [{host: a.com, port: 1}]}\n  '1': {endpoints: [{host: b.com, port: 1}]}\n");
  ASSERT_EQ(policy.networkPolicies.size(), 2u);
  // Two rules can share a key text, so code that looks rules up by key must not take it as unique
  // within a policy.
  EXPECT_EQ(policy.networkPolicies[0].key, "1");
  EXPECT_EQ(policy.networkPolicies[1].key, "1");
}

TEST(VizaRovavPolicy, sortsMiddlewaresByOrder) {
  std::string text = "version: 1\nnetwork_middlewares:\n";
  // The orders are neither ascending nor descending, so a reader that kept or merely reversed the
  // document order would fail.
  for (const char* order : {"5", "-1", "0"}) {
    text += std::string("  m") + order + ": {middleware: vizarovav/regex, order: " + order +
            ", endpoints: {include: [API.Example.com]}, config: ~}\n";
  }
  VizaRovavPolicy policy = parsed(text);
  ASSERT_EQ(policy.middlewares.size(), 3u);
  EXPECT_EQ(policy.middlewares[0].order, -1);
  EXPECT_EQ(policy.middlewares[1].order, 0);
  EXPECT_EQ(policy.middlewares[2].order, 5);
  EXPECT_EQ(policy.middlewares[0].include, (std::vector<std::string>{"api.example.com"}));
  // No name is written in the text, so the map key serves as the name.
  EXPECT_EQ(policy.middlewares[0].name, "m-1");
  EXPECT_FALSE(policy.middlewares[0].failOpen);
  // In lower case vizarovav/regex draws no warning, unlike VizaRovav/Regex in the warnings test,
  // so the service name is matched with its case.
  EXPECT_TRUE(policy.warnings.empty());

  std::string ten = "version: 1\nnetwork_middlewares:\n";
  for (int i = 0; i < 10; ++i) {
    ten += "  m" + std::to_string(i) + ": {middleware: x, order: " + std::to_string(i) + ", endpoints: {include: [a.com]}}\n";
  }
  EXPECT_EQ(parsed(ten).middlewares.size(), 10u);
}

TEST(Middleware, selectsHostsByIncludeAndExcludePatterns) {
  Middleware m;
  m.include = {"*.example.com", "example.com"};
  m.exclude = {"api.example.com"};
  EXPECT_TRUE(m.selects("WWW.Example.com"));
  // The host matches *.example.com, but exclude wins over include, and case is ignored on this
  // path as well.
  EXPECT_FALSE(m.selects("API.Example.com"));
  EXPECT_TRUE(m.selects("example.com"));
  // A final dot is not stripped here, so this spelling matches neither include pattern.
  EXPECT_FALSE(m.selects("example.com."));
  EXPECT_FALSE(m.selects("other.org"));
}

TEST(PolicyModel, answersItsDerivedQuestions) {
  Endpoint managed;
  managed.managed = true;
  // A rule without endpoints is not managed, although a plain all-of test over an empty list would
  // say that it is.
  EXPECT_FALSE(NetworkRule("r", "r", {}, {}).isManaged());
  EXPECT_TRUE(NetworkRule("r", "r", {managed, managed}, {}).isManaged());
  EXPECT_FALSE(NetworkRule("r", "r", {managed, Endpoint()}, {"/bin/x"}).isManaged());
  // chain() gives the binary's own path first and then the paths of the listed entries in their
  // order; the second strings d, e and f are left out.
  EXPECT_EQ((BinaryIdentity{"/bin/a", "d", {}}).chain(), (std::vector<std::string>{"/bin/a"}));
  EXPECT_EQ((BinaryIdentity{"/bin/a", "d", {{"/bin/b", "e"}, {"/bin/c", "f"}}}).chain(),
            (std::vector<std::string>{"/bin/a", "/bin/b", "/bin/c"}));
  // This lookup is case-sensitive, whereas a policy may write protocol: TCP and still get tcp.
  EXPECT_EQ(l7ProtocolFromRawValue("JSON-RPC"), std::nullopt);
  EXPECT_EQ(l7ProtocolFromRawValue("json-rpc"), L7Protocol::jsonRPC);
  EXPECT_FALSE(inspects(L7Protocol::tcp));
  EXPECT_TRUE(inspects(L7Protocol::websocket));
  IPv4Range ten{0x0A000000, 0xFF000000};
  EXPECT_TRUE(ten.overlaps({0x0A010000, 0xFFFF0000}));
  EXPECT_FALSE(ten.overlaps({0x0B000000, 0xFF000000}));
  EXPECT_TRUE(VizaRovavPolicy::blockedRanges()[2].contains(0x00010203));
  EXPECT_EQ(ProviderEndpoint("API.Example.com", {443}).host, "api.example.com");
  EXPECT_EQ(presetMethods(AccessPreset::readWrite, true), (std::vector<std::string>{"GET", "WEBSOCKET_TEXT"}));
}

// Every seed of the fuzzer's corpus is read without a crash, and its outcome
// (policy or fault) is the same on a second read.
TEST(VizaRovavPolicy, readsTheCorpusDeterministically) {
  auto corpus = testing::sourceDirectory() / "testing/corpus/policy_parse";
  std::size_t seeds = 0;
  // The iterator throws when the directory is missing, so a wrong path fails the test.
  for (const auto& file : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!file.is_regular_file()) continue;
    std::string text = readText(file.path());
    auto first = VizaRovavPolicy::parse(text);
    auto second = VizaRovavPolicy::parse(text);
    // This has to be fatal: the branch below reads both results according to first.ok() alone, and
    // the wrong accessor would be used on second if they disagreed.
    ASSERT_EQ(first.ok(), second.ok()) << file.path();
    if (first.ok()) {
      EXPECT_EQ(*first, *second);
    } else {
      EXPECT_EQ(first.error(), second.error());
    }
    ++seeds;
  }
  // Without this check an empty corpus would pass; at least six seeds are needed.
  EXPECT_GT(seeds, 5u);
}

}  // namespace
}  // namespace halcyte
