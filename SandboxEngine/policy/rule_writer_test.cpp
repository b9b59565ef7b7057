/*
 * Pins down the YAML text that VizaRovavPolicy::yaml writes for a network rule, and checks that
 * the policy parser reads such text back unchanged. The first two tests build Rule values by hand
 * and compare the output character by character, so a change in line order, indentation or quoting
 * fails them. The last test starts from YAML sources instead, parses each one, writes every rule
 * out and parses it again. It compares parsed rules, not texts, so it covers what the writer keeps
 * rather than how it spells it.
 */
#include <gtest/gtest.h>

#include "SandboxEngine/policy/policy_reader.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {
namespace {

using Rule = VizaRovavPolicy::NetworkRule;
using Endpoint = VizaRovavPolicy::Endpoint;

// Sets host and ports only; the tests assign further fields on the returned value, and whatever
// they leave alone keeps its default, which the expected text then shows or omits.
Endpoint endpoint(std::optional<std::string> host, std::vector<std::uint16_t> ports) {
  Endpoint e;
  e.host = std::move(host);
  e.ports = std::move(ports);
  return e;
}

// One rule carries six endpoints, each chosen to reach different branches of the writer, so the
// single expected text covers the order of the lines and the cases where a line is left out.
TEST(RuleWriter, writesTheLinesInTheirFixedOrder) {
  Endpoint rest = endpoint("api.example.com", {443});
  rest.path = "/v1/**";
  rest.allowedIPs = {{0x0A000000u, 0xFF000000u}, {0x0A000005u, 0xFFFFFFFFu}, {0, 0}};
  rest.l7 = VizaRovavPolicy::L7Protocol::rest;
  rest.enforcement = VizaRovavPolicy::Enforcement::enforce;
  rest.allowEncodedSlash = true;
  // The query keys are given as z, then b, but the expected text has b first, so the output
  // doesn't depend on the order written here. The quotes in the path must come out escaped.
  rest.rules = {{"GET", "/v1/\"q\"", {{"z", {{"a*"}}}, {"b", {{"x", "y"}}}}}};
  rest.denyRules = {{"DELETE", "/v1/**", {}}};

  Endpoint literal = endpoint("10.1.2.3", {});
  literal.allowedIPs = {{0x0A010203u, 0xFFFFFFFFu}};
  // A tcp endpoint gets no enforcement line, while the websocket, mcp and graphql endpoints, which
  // leave enforcement unset too, are written with audit.
  literal.l7 = VizaRovavPolicy::L7Protocol::tcp;
  literal.tlsSkip = true;

  // Without a host the list item opens with the ports line, so the dash moves to it. Two ports
  // give a `ports` list, one gives `port: 443`, and none gives `ports: []`.
  Endpoint preset = endpoint(std::nullopt, {80, 8080});
  preset.allowedIPs = {{0x0A010203u, 0xFFFFFFFFu}};
  preset.l7 = VizaRovavPolicy::L7Protocol::websocket;
  preset.access = VizaRovavPolicy::AccessPreset::readOnly;
  // An access preset takes the place of the allow rules, so this path must not show up in the
  // output; the deny rules are still written.
  preset.rules = {{"GET", "/ignored", {}}};
  preset.gqlDenyRules = {{"mutation", "Drop", std::vector<std::string>{"users"}}};

  Endpoint mcp = endpoint("mcp.example.com", {443});
  mcp.l7 = VizaRovavPolicy::L7Protocol::mcp;
  // The second rule has neither a method nor a tool, and is written as an allow with empty braces
  // rather than dropped.
  mcp.rpcRules = {{"tools/call", std::vector<std::string>{"read_*"}}, {std::nullopt, std::nullopt}};
  // Changing this one setting makes the whole mcp line appear, with the default version list
  // beside the limit. The next endpoint keeps every mcp default and gets no such line.
  mcp.mcp.maxBody = 1024;

  Endpoint mcpDefault = endpoint("mcp2.example.com", {443});
  mcpDefault.l7 = VizaRovavPolicy::L7Protocol::mcp;
  mcpDefault.rpcRules = {{"initialize", std::nullopt}};

  Endpoint graphql = endpoint("gql.example.com", {443});
  graphql.l7 = VizaRovavPolicy::L7Protocol::graphql;
  graphql.gqlRules = {{"query", std::nullopt, std::nullopt}};

  Rule rule("r\u00e9gle", "Named", {rest, literal, preset, mcp, mcpDefault, graphql}, {"/usr/bin/curl"});
  // The prefix has to start every line, the first included, and the text ends without a line
  // break, so the caller adds one where it needs it.
  EXPECT_EQ(VizaRovavPolicy::yaml(rule, "> "),
            "> \"r\u00e9gle\":\n"
            ">   name: \"Named\"\n"
            ">   endpoints:\n"
            ">     - host: \"api.example.com\"\n"
            ">       port: 443\n"
            ">       path: \"/v1/**\"\n"
            ">       allowed_ips: [\"10.0.0.0/8\", \"10.0.0.5\", \"0.0.0.0/0\"]\n"
            ">       protocol: rest\n"
            ">       enforcement: enforce\n"
            ">       allow_encoded_slash: true\n"
            ">       rules:\n"
            ">       - allow: { method: \"GET\", path: \"/v1/\\\"q\\\"\", query: { \"b\": { any: [\"x\", \"y\"] }, "
            "\"z\": { any: [\"a*\"] } } }\n"
            ">       deny_rules:\n"
            ">       - { method: \"DELETE\", path: \"/v1/**\" }\n"
            ">     - host: \"10.1.2.3\"\n"
            ">       ports: []\n"
            ">       protocol: tcp\n"
            ">       tls: skip\n"
            ">     - ports: [80, 8080]\n"
            ">       allowed_ips: [\"10.1.2.3\"]\n"
            ">       protocol: websocket\n"
            ">       enforcement: audit\n"
            ">       access: read-only\n"
            ">       deny_rules:\n"
            ">       - { operation_type: mutation, operation_name: \"Drop\", fields: [\"users\"] }\n"
            ">     - host: \"mcp.example.com\"\n"
            ">       port: 443\n"
            ">       protocol: mcp\n"
            ">       enforcement: audit\n"
            ">       rules:\n"
            ">       - allow: { method: \"tools/call\", tool: { any: [\"read_*\"] } }\n"
            ">       - allow: {  }\n"
            ">       mcp: { versions: [\"2025-11-25\"], max_body_bytes: 1024 }\n"
            ">     - host: \"mcp2.example.com\"\n"
            ">       port: 443\n"
            ">       protocol: mcp\n"
            ">       enforcement: audit\n"
            ">       rules:\n"
            ">       - allow: { method: \"initialize\" }\n"
            ">     - host: \"gql.example.com\"\n"
            ">       port: 443\n"
            ">       protocol: graphql\n"
            ">       enforcement: audit\n"
            ">       rules:\n"
            ">       - allow: { operation_type: query }\n"
            ">   binaries:\n"
            ">     - path: \"/usr/bin/curl\"");

  // The name equals the key, so no name line is written. Empty binaries drop their heading, while
  // the endpoints heading stays even with nothing below it.
  Rule bare("k", "k", {}, {});
  EXPECT_EQ(VizaRovavPolicy::yaml(bare, ""), "\"k\":\n  endpoints:");
}

TEST(RuleWriter, quotesTextsThatYamlWouldRefuseOrFold) {
  // U+2028, U+0085 and the line feed can act as line breaks in YAML, and 0x7F is a control
  // character. All must come out as escapes, unlike the é of the first test, which is written as
  // it is.
  Rule rule("k\u2028x", "tab\there\x7f\u0085", {}, {"/a\nb"});
  std::string text = VizaRovavPolicy::yaml(rule, "");
  EXPECT_EQ(text,
            "\"k\\u2028x\":\n  name: \"tab\\there\\u007F\\u0085\"\n  endpoints:\n  binaries:\n    - path: \"/a\\nb\"");
}

// Every rule of these policies, written and read back, is the same rule.
TEST(RuleWriter, renderedRulesReadBackAsTheSameRule) {
  // The sources mix block and flow style, quoted and plain scalars, and every protocol used here,
  // so that the rules reach the writer through the parser and not through hand-set fields.
  const std::vector<std::string> policies{
      R"(version: 1
network_policies:
  web:
    name: Web access
    endpoints:
      - host: '*.web.test'
        ports: [443, 8443]
        protocol: rest
        enforcement: enforce
        path: /api/**
        allow_encoded_slash: true
        rules:
          - allow: {method: get, path: '/api/items/*', query: {page: '[0-9]*', tag: {any: [a, b]}}}
          - allow: {method: POST, path: /api/items}
        deny_rules:
          - {method: DELETE, path: '/api/**'}
      - host: 10.1.2.3
        port: 22
        protocol: tcp
      - host: db.internal
        port: 5432
        allowed_ips: [10.0.0.0/8, 192.168.1.7]
        tls: skip
    binaries:
      - /usr/bin/curl
      - path: "/opt/tool \"x\""
  "Ünïcode: key":
    endpoints:
      - {allowed_ips: [172.16.0.0/12], port: 9443}
  sockets:
    endpoints:
      - host: ws.example.com
        port: 443
        protocol: websocket
        access: read-write
        deny_rules:
          - {method: WEBSOCKET_TEXT, path: /admin}
      - host: live.example.com
        port: 443
        protocol: websocket
        rules:
          - allow: {operation_type: subscription, operation_name: 'On*', fields: [messages]}
          - allow: {method: GET, path: /graphql}
  agents:
    endpoints:
      - host: mcp.example.com
        port: 443
        protocol: mcp
        enforcement: enforce
        mcp: {versions: ['2025-06-18', '2025-11-25'], strict_tool_names: true, max_body_bytes: 4096}
        rules:
          - allow: {method: tools/call, tool: {any: [read_file, 'list_*']}}
          - allow: {method: initialize}
        deny_rules:
          - {method: tools/call, tool: delete_file}
      - host: mcp2.example.com
        port: 443
        protocol: mcp
        mcp: {allow_all_known_mcp_methods: true, strict_tool_names: false}
        rules:
          - allow: {}
      - host: rpc.example.com
        port: 8545
        protocol: json-rpc
        rules:
          - allow: {method: eth_call}
        deny_rules:
          - {method: '*'}
      - host: gql.example.com
        port: 443
        protocol: graphql
        rules:
          - allow: {operation_type: query}
        deny_rules:
          - {operation_type: mutation, fields: [deleteUser]}
)",
      R"(version: 1
network_policies:
  _provider_github:
    endpoints:
      - {host: api.github.com, port: 443}
      - {host: 140.82.112.6, ports: [443, 22]}
)",
  };
  for (const auto& source : policies) {
    // The second source has the key `_provider_github`, and the rewritten text repeats it, so both
    // parses pass the same ProviderKeys value.
    auto policy = vizarovav::parsePolicy(source, vizarovav::ProviderKeys::allowed);
    ASSERT_TRUE(policy.ok()) << policy.error().description();
    for (const auto& rule : policy->networkPolicies) {
      // Each rule is wrapped alone in a minimal policy. The two-space prefix nests it under
      // network_policies, and the final line break is added because yaml ends without one.
      std::string text = "version: 1\nnetwork_policies:\n" + VizaRovavPolicy::yaml(rule, "  ") + "\n";
      auto reread = vizarovav::parsePolicy(text, vizarovav::ProviderKeys::allowed);
      ASSERT_TRUE(reread.ok()) << reread.error().description() << "\n" << text;
      // Stops the test before element 0 is read from an empty list, and shows that one written
      // rule doesn't turn into several.
      ASSERT_EQ(reread->networkPolicies.size(), 1u);
      EXPECT_EQ(reread->networkPolicies[0], rule) << text;
    }
  }
}

}  // namespace
}  // namespace halcyte
