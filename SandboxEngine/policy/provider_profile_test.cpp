/*
 * Checks provider profiles from YAML text to network rule, and the provider layer added to a
 * parsed policy. The profile tests feed short documents to the parser, then compare the values,
 * the warnings in order, or the line, path and message of the fault. Further tests take the parsed
 * profile on to its credential scopes and instance rules. The last one layers several providers
 * over a small policy and then reads the policy's source again to show that the layer is not part
 * of it. The tests share no mutable state and can run in any order.
 */
#include "SandboxEngine/policy/provider_profile.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Profile = VizaRovavProviderProfile;

// A failed parse is recorded without stopping the test and gives an empty profile, so the checks
// that follow still run and the output shows both the fault and the text that caused it.
Profile parsedProfile(const std::string& text) {
  auto result = Profile::parse(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description()) << "\n" << text;
  return result.ok() ? std::move(result).value() : Profile{};
}

// Spelled out here instead of taken from the production constant, so a change of wording shows up
// as a failing test.
const std::string kBinariesWarning =
    "binaries: not enforced \u2014 each rule applies to every process in the VM (agents hold root in the guest, so "
    "process identity can't be trusted)";

TEST(ProviderProfile, readsEveryFieldAndDefaultsTheRest) {
  auto minimal = parsedProfile("id: github\n");
  EXPECT_EQ(minimal.displayName, "github");
  // The comparison covers the whole profile, so it also shows that an id alone raises no warning
  // and that the display name is the only field filled from another.
  EXPECT_EQ(minimal, (Profile{"github", "github", "", {}, {}, {}, {}}));

  // Uses every accepted root key. discovery mixes a string and a mapping on purpose, to show that
  // its content is not examined, and the three credentials differ in how they give auth_style: a
  // value, an empty string, and nothing.
  auto full = parsedProfile(R"(id: github
display_name: GitHub
description: Code hosting
resource_version: 3
annotations: {team: dev}
category: scm
inference_capable: false
discovery: [anything, {goes: here}]
credentials:
  - name: token
    description: Personal access token
    env_vars: [GITHUB_TOKEN, GH_TOKEN]
    required: true
    auth_style: bearer
    header_name: Authorization
    query_param: t
    path_template: /x
  - name: empty-style
    auth_style: ""
  - name: plain
endpoints:
  - host: API.github.com
    port: 443
binaries: [/usr/bin/git]
)");
  EXPECT_EQ(full.displayName, "GitHub");
  EXPECT_EQ(full.description, "Code hosting");
  ASSERT_EQ(full.credentials.size(), 3u);
  EXPECT_EQ(full.credentials[0],
            (Profile::Credential{"token", "Personal access token", {"GITHUB_TOKEN", "GH_TOKEN"}, true, "bearer"}));
  // Present but empty has to stay apart from absent, which the next check expects as nullopt.
  EXPECT_EQ(full.credentials[1].authStyle, std::optional<std::string>(""));
  EXPECT_EQ(full.credentials[2], (Profile::Credential{"plain", "", {}, false, std::nullopt}));
  ASSERT_EQ(full.endpoints.size(), 1u);
  // The host was written as "API.github.com"; reading an endpoint lowercases it.
  EXPECT_EQ(full.endpoints[0].host, "api.github.com");
  EXPECT_EQ(full.endpoints[0].ports, std::vector<std::uint16_t>{443});
  EXPECT_EQ(full.binaries, std::vector<std::string>{"/usr/bin/git"});
  // Exactly one warning: the ignored root keys and the ignored header_name, query_param and
  // path_template are accepted silently.
  EXPECT_EQ(full.warnings, std::vector<std::string>{kBinariesWarning});
}

TEST(ProviderProfile, warningsKeepTheirOrderAndAppearOnce) {
  // One source of warnings in each section. The second credential gives refresh a null value,
  // which must count as present, and two binaries must still give a single warning.
  auto profile = parsedProfile(R"(id: p
credentials:
  - {name: a, token_grant: {url: x}}
  - {name: b, refresh: ~}
endpoints:
  - {host: a.example.com, port: 443, rules: [{allow: {method: GET, path: /}}]}
binaries: [/bin/a, /bin/b]
)");
  // The two credential warnings differ only in their index, so both are kept. The endpoint warning
  // comes from the shared endpoint reader and must fall between them and the one for binaries.
  EXPECT_EQ(profile.warnings,
            (std::vector<std::string>{
                "credentials[0]: refresh / token_grant aren't supported \u2014 the value you enter is used as a static "
                "credential",
                "credentials[1]: refresh / token_grant aren't supported \u2014 the value you enter is used as a static "
                "credential",
                "access / rules without protocol have no effect (endpoints[0])",
                kBinariesWarning,
            }));
}

TEST(ProviderProfile, faultsNameTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> line;
    std::string path;
    std::string message;
  };
  // Faults found while loading, such as an empty text or a repeated key, have no line or path; the
  // others name both, apart from a root that is not a mapping, whose path is empty. For a missing
  // key the line is that of the enclosing mapping: 1 for the id, 3 for the credential's name.
  const std::vector<Case> cases{
      {"empty", "# nothing\n", std::nullopt, "", "empty profile"},
      {"no id", "display_name: x\n", 1, "id", "required field is missing"},
      {"unknown root key", "id: x\nversion: 1\n", 2, "version", "unknown field"},
      {"not a mapping", "- id\n", 1, "", "expected a mapping"},
      {"repeated key", "id: a\nid: b\n", std::nullopt, "",
       "invalid YAML: found duplicate key 'id' at line 2, column 1"},
      {"auth style in the wrong case", "id: x\ncredentials:\n  - name: t\n    auth_style: Bearer\n", 4,
       "credentials[0].auth_style", "must be basic, bearer, header, query or path"},
      {"missing name wins over a bad style", "id: x\ncredentials:\n  - auth_style: nope\n", 3, "credentials[0].name",
       "required field is missing"},
      {"unknown credential key", "id: x\ncredentials:\n  - {name: t, secret: s}\n", 3, "credentials[0].secret",
       "unknown field"},
      {"required is not a truth value", "id: x\ncredentials:\n  - {name: t, required: 'yes'}\n", 3,
       "credentials[0].required", "expected true or false"},
      {"credentials not a list", "id: x\ncredentials: {name: t}\n", 2, "credentials", "expected a list"},
      {"id not a string", "id: [a]\n", 1, "id", "expected a string"},
      {"endpoint host check", "id: x\nendpoints:\n  - {host: '*.com', port: 443}\n", 3, "endpoints[0].host",
       "a wildcard host needs at least three DNS labels"},
      {"endpoint port check", "id: x\nendpoints:\n  - {host: a.com, port: 0}\n", 3, "endpoints[0].port",
       "port must be 1-65535"},
      {"binaries are plain paths", "id: x\nbinaries: [{path: /bin/a}]\n", 2, "binaries[0]", "expected a string"},
  };
  for (const auto& c : cases) {
    auto result = Profile::parse(c.text);
    // Has to be fatal, because the next line reads the error, which a successful result does not
    // have. It ends the loop, so later cases do not run after such a failure.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), (VizaRovavPolicy::ParseError{c.line, c.path, c.message})) << c.name;
  }
}

TEST(ProviderProfile, scopesFollowTheEndpoints) {
  auto endpoints = [](const std::string& list) { return parsedProfile("id: p\nendpoints:\n" + list); };
  // The first three hosts reduce to "example.com". The fourth has its wildcard in the middle and
  // is skipped, and the fifth endpoint has no host but still contributes its path.
  auto hosts = endpoints(
      "  - {host: '**.example.com', port: 443, path: '/data/**'}\n"
      "  - {host: '*.example.com', port: 443, path: '/api/**'}\n"
      "  - {host: example.com, port: 443, path: '/api/**'}\n"
      "  - {host: 'api.*.example.com', port: 443, path: /v1}\n"
      "  - {allowed_ips: [10.0.0.0/8], port: 443, path: /v1}\n");
  EXPECT_EQ(hosts.credentialHostScopes(), std::vector<std::string>{"example.com"});
  EXPECT_EQ(hosts.credentialPathScopes(), (std::vector<std::string>{"/api/**", "/data/**", "/v1"}));

  EXPECT_TRUE(parsedProfile("id: p\n").credentialPathScopes().empty());
  for (const char* unrestricted : {"{host: c.com, port: 443, path: '/**'}", "{host: c.com, port: 443, path: '**'}",
                                   "{host: c.com, port: 443}"}) {
    // The endpoint with a real path comes first, so the test fails if "/v1", already gathered, is
    // returned once the unrestricted endpoint is met.
    auto profile = endpoints("  - {host: a.com, port: 443, path: /v1}\n  - " + std::string(unrestricted) + "\n");
    EXPECT_TRUE(profile.credentialPathScopes().empty()) << unrestricted;
  }
}

TEST(ProviderProfile, instanceRuleKeysKeepUnicodeLettersAndNumbers) {
  auto profile = parsedProfile("id: p\nendpoints:\n  - {host: api.example.com, port: 443}\nbinaries: [/bin/tool]\n");
  // Pairs of instance name and expected key. The empty name gives the bare prefix, and each space
  // or punctuation mark gives one underscore.
  const std::vector<std::pair<std::string, std::string>> keys{
      {"My Org-1", "_provider_my_org_1"},
      {"\u00dcn\u00efcode", "_provider_\u00fcn\u00efcode"},
      {"U\u0308ber", "_provider_u\u0308ber"},                    // a letter with a combining mark stays whole
      {"\u0662\u0663 \u00bd", "_provider_\u0662\u0663_\u00bd"},  // Arabic-Indic digits, a vulgar fraction
      {"", "_provider_"},
      {"a.b/c", "_provider_a_b_c"},
  };
  for (const auto& [name, key] : keys) {
    auto rule = profile.networkRule(name);
    EXPECT_EQ(rule.key, key) << name;
    EXPECT_EQ(rule.name, key);
  }
  auto rule = profile.networkRule("x");
  ASSERT_EQ(rule.endpoints.size(), 1u);
  EXPECT_TRUE(rule.endpoints[0].managed);
  // With the flag cleared the endpoint must equal the profile's own, which shows that managed is
  // the only difference and that the profile itself was not changed.
  auto unmanaged = rule.endpoints[0];
  unmanaged.managed = false;
  EXPECT_EQ(unmanaged, profile.endpoints[0]);
  EXPECT_EQ(rule.binaries, profile.binaries);
}

TEST(ProviderLayer, addsOneManagedRulePerProviderAndLeavesInvalidHostsOut) {
  // One rule of the policy's own, so the test can tell whether the layer keeps it and puts the
  // provider rules after it.
  auto base = VizaRovavPolicy::parse(
      "version: 1\nnetwork_policies:\n  web:\n    endpoints:\n      - {host: a.com, port: 443}\n");
  ASSERT_TRUE(base.ok());
  using PE = VizaRovavPolicy::ProviderEndpoint;
  // The second provider has no endpoints and the fourth loses its only one, so neither adds a
  // rule. With "web" that leaves the three rules expected below.
  auto layered = base->withProviderLayer({
      {"Org A", {PE("10.1.2.3", {443}), PE("API.Example.com", {443, 8443})}},
      {"none", {}},
      {"wild", {PE("**", {443}), PE("*", {80}), PE("ok.example.com", {0}), PE("*.b.example.com", {443})}},
      {"gone", {PE("**", {443})}},
  });

  EXPECT_EQ(layered.source, base->source);
  ASSERT_EQ(layered.networkPolicies.size(), 3u);
  EXPECT_EQ(layered.networkPolicies[0], base->networkPolicies[0]);

  const auto& org = layered.networkPolicies[1];
  EXPECT_EQ(org.key, "_provider_org_a");
  EXPECT_EQ(org.name, org.key);
  EXPECT_TRUE(org.binaries.empty());
  ASSERT_EQ(org.endpoints.size(), 2u);
  // Built from a default endpoint with just the expected differences, so the comparison also
  // covers the fields that are not set here.
  VizaRovavPolicy::Endpoint literal;
  literal.host = "10.1.2.3";
  literal.ports = {443};
  literal.allowedIPs = {{0x0A010203u, 0xFFFFFFFFu}};
  literal.managed = true;
  EXPECT_EQ(org.endpoints[0], literal);
  EXPECT_EQ(org.endpoints[1].host, "api.example.com");
  EXPECT_EQ(org.endpoints[1].ports, (std::vector<std::uint16_t>{443, 8443}));
  EXPECT_TRUE(org.endpoints[1].allowedIPs.empty());
  EXPECT_EQ(org.endpoints[1].mcp, VizaRovavPolicy::MCPOptions{});
  EXPECT_EQ(org.endpoints[1].enforcement, VizaRovavPolicy::Enforcement::audit);

  const auto& wild = layered.networkPolicies[2];
  EXPECT_EQ(wild.key, "_provider_wild");
  ASSERT_EQ(wild.endpoints.size(), 1u);
  // The fourth endpoint given is the first one left, while the warnings below keep the positions
  // 0, 1 and 2 of the given list.
  EXPECT_EQ(wild.endpoints[0].host, "*.b.example.com");

  // The host check refuses "**" and "*", but "ok.example.com" passes it and is left out for its
  // port. The "**" of the last provider is reported again because the rule key makes its text
  // different.
  EXPECT_EQ(layered.warnings,
            (std::vector<std::string>{
                "network_policies._provider_wild.endpoints[0]: provider endpoint '**' left out \u2014 a wildcard host "
                "needs at least three DNS labels",
                "network_policies._provider_wild.endpoints[1]: provider endpoint '*' left out \u2014 a wildcard host "
                "needs at least three DNS labels",
                "network_policies._provider_wild.endpoints[2]: provider endpoint 'ok.example.com' left out \u2014 "
                "port must be 1-65535",
                "network_policies._provider_gone.endpoints[0]: provider endpoint '**' left out \u2014 a wildcard host "
                "needs at least three DNS labels",
            }));

  auto reread = VizaRovavPolicy::parse(layered.source);
  ASSERT_TRUE(reread.ok());
  // The source still describes the policy without its providers, so reading it again gives the
  // base rules alone and a caller has to apply the layer anew.
  EXPECT_EQ(reread->networkPolicies, base->networkPolicies);
}

}  // namespace
}  // namespace halcyte
