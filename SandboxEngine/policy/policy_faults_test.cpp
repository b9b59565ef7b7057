// Every fault a policy document can have, each with the smallest document
// that shows it, checked for its message, path and line.

#include <gtest/gtest.h>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {
namespace {

// Ends the last line with a newline too. It serves the documents that need more than one
// endpoint's or one middleware's keys, where the line numbers have to be counted by hand.
std::string joinLines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A document whose only endpoint starts on line 5; its k-th line is line 5 + k.
std::string endpoint(std::initializer_list<std::string> lines) {
  std::string text = "version: 1\nnetwork_policies:\n  r:\n    endpoints:\n";
  bool first = true;
  for (const auto& line : lines) {
    // The dash opens the list item at six spaces; later lines get eight, so that their keys align
    // with the first key after the dash. Extra spaces inside a passed line, as in "  - allow:
    // ...", nest it one level deeper.
    text += (first ? "      - " : "        ") + line + "\n";
    first = false;
  }
  return text;
}

// A document whose only middleware `m` starts on line 3.
std::string middleware(std::initializer_list<std::string> lines) {
  std::string text = "version: 1\nnetwork_middlewares:\n  m:\n";
  for (const auto& line : lines) text += "    " + line + "\n";
  return text;
}

// One row of a table: a document and the single fault its parse must report. The rows are
// brace-initialised by position, so the order of the fields matters.
struct Fault {
  // Shown only in failure output, to tell which row failed.
  const char* name;
  std::string text;
  // nullopt demands that the fault carry no line; it does not mean that the line goes unchecked.
  std::optional<std::int64_t> line;
  std::string path;
  std::string message;
};

// The path of the one endpoint that endpoint() writes: rule key `r`, list position 0.
const std::string P = "network_policies.r.endpoints[0]";
// Built from the constant above during start-up, so it has to stay below it in this file. It names
// the body of the first allow rule.
const std::string B = P + ".rules[0].allow";
// The path of the entry that middleware() writes.
const std::string M = "network_middlewares.m";

// Parses each row's text once and compares message, path and line on their own, so a failure shows
// exactly which part differs. The checks are non-fatal: one wrong row doesn't hide the rows after
// it.
void expectFaults(const std::vector<Fault>& faults) {
  for (const auto& fault : faults) {
    auto result = VizaRovavPolicy::parse(fault.text);
    // A document that parses has no error to compare, so the row is recorded as failed and skipped
    // before error() is called.
    if (result.ok()) {
      ADD_FAILURE() << fault.name << ": parsed\n" << fault.text;
      continue;
    }
    const auto& error = result.error();
    EXPECT_EQ(error.message, fault.message) << fault.name;
    EXPECT_EQ(error.path, fault.path) << fault.name;
    // The document is printed along with a wrong line, since lines can only be checked by counting
    // in the text.
    EXPECT_EQ(error.line, fault.line) << fault.name << "\n" << fault.text;
  }
}

TEST(PolicyFaults, endpointKeysAndTheirCombinations) {
  const std::string host = "host: a.com";
  const std::string port = "port: 443";
  expectFaults({
      {"both port and ports", endpoint({host, port, "ports: [8443]"}), 7, P + ".ports", "set port or ports, not both"},
      {"null port", endpoint({host, "port: ~"}), 5, P + ".port", "set port or ports"},
      {"null ports", endpoint({host, "ports: ~"}), 5, P + ".port", "set port or ports"},
      {"port out of range in ports", endpoint({host, "ports: [1, 0]"}), 6, P + ".ports[1]", "port must be 1-65535"},
      {"quoted port", endpoint({host, "port: '443'"}), 6, P + ".port", "expected an integer"},
      {"no host, no addresses", endpoint({port, "allowed_ips: []"}), 5, P + ".host", "set host or allowed_ips"},
      {"refused host", endpoint({"host: '*.com'", port}), 5, P + ".host", "a wildcard host needs at least three DNS labels"},
      {"unknown protocol", endpoint({host, port, "protocol: soap"}), 7, P + ".protocol",
       "must be rest, websocket, graphql, mcp, json-rpc or tcp"},
      {"tls other than skip", endpoint({host, port, "tls: SKIP"}), 7, P + ".tls", "only 'skip' is supported"},
      {"enforcement case", endpoint({host, port, "enforcement: Enforce"}), 7, P + ".enforcement",
       "must be enforce or audit"},
      {"access case", endpoint({host, port, "access: Read-Only"}), 7, P + ".access",
       "must be read-only, read-write or full"},
      {"relative path", endpoint({host, port, "path: api"}), 7, P + ".path", "path selector must start with /"},
      {"encoded slash null", endpoint({host, port, "allow_encoded_slash: ~"}), 7, P + ".allow_encoded_slash",
       "expected true or false"},
      {"tcp without host", endpoint({"allowed_ips: [10.0.0.0/8]", port, "protocol: tcp"}), 5, P + ".host",
       "protocol: tcp requires a hostname"},
      {"tcp with path", endpoint({host, port, "protocol: tcp", "path: /x"}), 5, P,
       "protocol: tcp accepts no request fields (path, enforcement, access, rules)"},
      {"tcp with deny rules", endpoint({host, port, "protocol: tcp", "deny_rules: [{method: GET, path: /}]"}), 5, P,
       "protocol: tcp accepts no request fields (path, enforcement, access, rules)"},
      {"access and rules", endpoint({host, port, "protocol: rest", "access: full", "rules:", "  - allow: {method: GET, path: /}"}),
       10, P + ".rules", "access and rules cannot be combined"},
      {"tls skip with rest", endpoint({host, port, "protocol: rest", "tls: skip"}), 8, P + ".tls",
       "tls: skip cannot be used with a request protocol"},
      {"deny rules without protocol", endpoint({host, port, "deny_rules: [{method: GET, path: /}]"}), 7,
       P + ".deny_rules", "deny_rules require protocol"},
      {"mcp without rules", endpoint({host, port, "protocol: mcp"}), 5, P,
       "mcp endpoints need rules (or mcp.allow_all_known_mcp_methods: true)"},
      {"json-rpc without rules", endpoint({host, port, "protocol: JSON-RPC"}), 5, P, "json-rpc endpoints need rules"},
      {"rest without access or rules", endpoint({host, port, "protocol: REST"}), 5, P,
       "rest endpoints need access or rules"},
      {"graphql without access or rules", endpoint({host, port, "protocol: graphql"}), 5, P,
       "graphql endpoints need access or rules"},
      {"rule element without allow", endpoint({host, port, "protocol: rest", "rules:", "  - {}"}), 9,
       P + ".rules[0].allow", "required field is missing"},
      {"websocket graphql rule with method",
       endpoint({host, port, "protocol: websocket", "rules:", "  - allow: {operation_type: query, method: GET}"}), 9, B,
       "WebSocket GraphQL allow rules must not combine method/path/query with operation_type/operation_name/fields"},
      {"websocket graphql deny rule with path",
       endpoint({host, port, "protocol: websocket", "access: full", "deny_rules:", "  - {operation_name: x, path: /}"}),
       10, P + ".deny_rules[0]",
       "WebSocket GraphQL deny rules must not combine method/path/query with operation_type/operation_name/fields"},
      {"websocket text beside graphql rules",
       endpoint({host, port, "protocol: websocket", "rules:", "  - allow: {operation_type: query}",
                 "  - allow: {method: websocket_text, path: /}"}),
       9, P + ".rules[1].allow",
       "WebSocket endpoints with GraphQL operation policy must use operation_type/operation_name/fields rules for "
       "client messages instead of WEBSOCKET_TEXT"},
      {"mcp method allowing every tool call",
       endpoint({host, port, "protocol: mcp", "rules:", "  - allow: {method: tools/call, tool: search}",
                 "  - allow: {method: 'tools/*'}"}),
       10, P + ".rules[1].allow",
       "method matcher allows every tool call and conflicts with MCP tool allow rules; add tool or params.name to "
       "narrow tools/call, or remove the tool allow rules"},
      {"mcp method denying every tool call",
       endpoint({host, port, "protocol: mcp", "rules:", "  - allow: {method: tools/call, tool: search}", "deny_rules:",
                 "  - {method: 'tools/**'}"}),
       11, P + ".deny_rules[0]",
       "method matcher denies every tool call and conflicts with MCP tool allow rules; add tool or params.name to "
       "deny specific tools, or remove the tool allow rules"},
      {"negative json-rpc limit", endpoint({host, port, "json_rpc: {max_body_bytes: -1}"}), 7,
       P + ".json_rpc.max_body_bytes", "must be a non-negative integer"},
      {"zero graphql limit", endpoint({host, port, "graphql_max_body_bytes: 0"}), 7, P + ".graphql_max_body_bytes",
       "graphql_max_body_bytes must be a positive integer"},
      {"null graphql limit", endpoint({host, port, "graphql_max_body_bytes: ~"}), 7, P + ".graphql_max_body_bytes",
       "expected an integer"},
      {"persisted query mode", endpoint({host, port, "persisted_queries: allow"}), 7, P + ".persisted_queries",
       "must be deny or allow_registered"},
      {"persisted query without type", endpoint({host, port, "graphql_persisted_queries:", "  q1: {operation_name: x}"}),
       8, P + ".graphql_persisted_queries.q1.operation_type", "required field is missing"},
      {"persisted query type case", endpoint({host, port, "graphql_persisted_queries:", "  q1: {operation_type: Query}"}),
       8, P + ".graphql_persisted_queries.q1.operation_type", "must be query, mutation or subscription"},
      {"signing without service", endpoint({host, port, "credential_signing: ~"}), 5, P + ".signing_service",
       "required with credential_signing"},
      {"credential binding key", endpoint({host, port, "credential_binding: {name: x}"}), 7,
       P + ".credential_binding.name", "unknown field"},
      {"unknown endpoint key", endpoint({host, port, "bogus: 1"}), 7, P + ".bogus", "unknown field"},
      {"binary without path", joinLines({"version: 1", "network_policies:", "  r:", "    binaries:", "      - {}"}), 5,
       "network_policies.r.binaries[0].path", "required field is missing"},
      {"null binary", joinLines({"version: 1", "network_policies:", "  r:", "    binaries: [~]"}), 4,
       "network_policies.r.binaries[0]", "expected a string"},
      {"rule key", joinLines({"version: 1", "network_policies:", "  r:", "    hosts: []"}), 4, "network_policies.r.hosts",
       "unknown field"},
  });
}

TEST(PolicyFaults, layerSevenRuleBodies) {
  const std::string host = "host: a.com";
  const std::string port = "port: 443";
  auto rest = [&](const std::string& body) { return endpoint({host, port, "protocol: rest", "rules:", "  - allow:", "      " + body}); };
  auto rpc = [&](const std::string& protocol, const std::string& body, const std::string& mcp = "mcp: ~") {
    return endpoint({host, port, "protocol: " + protocol, mcp, "rules:", "  - allow: " + body});
  };
  // An empty method counts as absent, but a null one as a wrong type. Wildcards depend on the
  // protocol: json-rpc takes a lone '*' but no pattern such as 'eth_*', while mcp refuses the lone
  // '*' and takes globs only under tools/. A tool given through params.name is reported under
  // `tool`, the same path as the short form. The last five rows set the mcp keys without any
  // protocol and still expect a fault, so those settings are judged whatever the endpoint speaks.
  expectFaults({
      {"rest empty method", rest("{method: '', path: /}"), 10, B + ".method", "required field is missing"},
      {"rest null method", rest("{method: ~, path: /}"), 10, B + ".method", "expected a string"},
      {"rest without path", rest("{method: GET}"), 10, B + ".path", "required field is missing"},
      {"rest empty query matcher", rest("{method: GET, path: /, query: {q: {}}}"), 10, B + ".query.q", "empty matcher"},
      {"rest unknown body key", rest("{method: GET, path: /, verb: x}"), 10, B + ".verb", "unknown field"},
      {"json-rpc glob", rpc("json-rpc", "{method: 'eth_*'}"), 10, B + ".method", "JSON-RPC methods must be exact or '*'"},
      {"json-rpc class", rpc("json-rpc", "{method: 'a[bc]'}"), 10, B + ".method", "JSON-RPC methods must be exact or '*'"},
      {"mcp star", rpc("mcp", "{method: '*'}"), 10, B + ".method",
       "'*' is not allowed for MCP; use mcp.allow_all_known_mcp_methods"},
      {"mcp glob outside tools", rpc("mcp", "{method: 'resources/*'}"), 10, B + ".method",
       "globs are allowed only in the tools/ family"},
      {"mcp tool on another method", rpc("mcp", "{method: resources/read, tool: search}"), 10, B + ".method",
       "rules with tool must set method: tools/call"},
      {"mcp params without method", rpc("mcp", "{params: {name: x}}"), 10, B + ".method", "required field is missing"},
      {"mcp wildcard tool without strict names",
       rpc("mcp", "{method: tools/call, params: {name: 'fetch*'}}", "mcp: {strict_tool_names: false}"), 10, B + ".tool",
       "wildcard tool matchers require mcp.strict_tool_names: true"},
      {"mcp empty tool matcher", rpc("mcp", "{method: tools/call, tool: {any: []}}"), 10, B + ".tool", "empty matcher"},
      {"mcp null tool glob", rpc("mcp", "{method: tools/call, tool: {glob: ~}}"), 10, B + ".tool.glob",
       "expected a string"},
      {"graphql type case", rpc("graphql", "{operation_type: Query}"), 10, B + ".operation_type",
       "must be query, mutation or subscription"},
      {"graphql without type", rpc("graphql", "{operation_name: q}"), 10, B + ".operation_type",
       "required field is missing"},
      {"unknown mcp revision", endpoint({host, port, "mcp:", "  versions: [2025-06-18, 2024-11-05]"}), 8,
       P + ".mcp.versions[1]", "unsupported MCP revision '2024-11-05'"},
      {"negative mcp limit", endpoint({host, port, "mcp: {max_body_bytes: -1}"}), 7, P + ".mcp.max_body_bytes",
       "must be a non-negative integer"},
      {"null strict tool names", endpoint({host, port, "mcp: {strict_tool_names: ~}"}), 7, P + ".mcp.strict_tool_names",
       "expected true or false"},
      {"unknown mcp key", endpoint({host, port, "mcp: {version: x}"}), 7, P + ".mcp.version", "unknown field"},
  });
}

// Faults of the middleware section: its size, the host patterns, the order values and the config
// of the regex kind. The limits are tested one step beyond their edge, with 11 entries against 10
// and 33 patterns against 32.
TEST(PolicyFaults, middlewares) {
  // The entries are plain texts, which would be faults in themselves. Expecting the count fault
  // instead shows that the number is checked before any entry is read.
  std::string eleven = "version: 1\nnetwork_middlewares:\n";
  for (int i = 0; i < 11; ++i) eleven += "  m" + std::to_string(i) + ": broken\n";
  // 20 includes and 13 excludes make 33. Neither list passes 32 alone, so the row fails only if
  // both count toward one limit. The text carries its own indentation and is therefore joined by
  // hand instead of through middleware().
  std::string patterns = "    endpoints:\n      include: [";
  for (int i = 0; i < 20; ++i) patterns += std::string(i ? ", " : "") + "h" + std::to_string(i);
  patterns += "]\n      exclude: [";
  for (int i = 0; i < 13; ++i) patterns += std::string(i ? ", " : "") + "x" + std::to_string(i);
  patterns += "]\n";
  const std::string kind = "middleware: vizarovav/regex";
  const std::string selection = "endpoints: {include: [a.com]}";
  expectFaults({
      {"eleven middlewares", eleven, 3, "network_middlewares", "at most 10 middlewares"},
      {"without kind", middleware({selection}), 4, M + ".middleware", "required field is missing"},
      {"without endpoints", middleware({kind}), 4, M + ".endpoints", "required field is missing"},
      {"without include", middleware({kind, "endpoints: {exclude: [a.com]}"}), 5, M + ".endpoints.include",
       "required field is missing"},
      {"empty include", middleware({kind, "endpoints: {include: []}"}), 5, M + ".endpoints.include",
       "required field is missing"},
      {"33 patterns", "version: 1\nnetwork_middlewares:\n  m:\n    " + kind + "\n" + patterns, 6, M + ".endpoints",
       "at most 32 host patterns"},
      {"refused exclude pattern", middleware({kind, "endpoints: {include: [a.com], exclude: [b.com, '*.com']}"}), 5,
       M + ".endpoints[2]", "a wildcard host needs at least three DNS labels"},
      {"repeated order",
       "version: 1\nnetwork_middlewares:\n  a: {" + kind + ", " + selection + "}\n  b: {" + kind + ", " + selection + "}\n",
       4, "network_middlewares.b.order", "order values must be unique"},
      {"on_error case", middleware({kind, selection, "on_error: Fail_Open"}), 6, M + ".on_error",
       "must be fail_closed or fail_open"},
      {"regex mode", middleware({kind, selection, "config: {mode: mask}"}), 6, M + ".config.mode",
       "vizarovav/regex supports only mode: redact"},
      {"regex config key", middleware({kind, selection, "config: {pattern: x}"}), 6, M + ".config.pattern",
       "unknown field"},
      {"order not an integer", middleware({kind, selection, "order: '1'"}), 6, M + ".order", "expected an integer"},
      {"unknown key", middleware({kind, selection, "when: always"}), 6, M + ".when", "unknown field"},
  });
}

// Faults of the document root and of the filesystem, landlock, process and network sections,
// together with rows that fix which fault is reported when a document has several. Only one fault
// comes back from a parse, so changing the order of the checks would change these results.
TEST(PolicyFaults, documentAndSections) {
  std::string tooManyPaths = "version: 1\nfilesystem_policy:\n  read_only:\n";
  for (int i = 0; i < 200; ++i) tooManyPaths += "    - /ro/" + std::to_string(i) + "\n";
  tooManyPaths += "  read_write:\n";
  for (int i = 0; i < 57; ++i) tooManyPaths += "    - /rw/" + std::to_string(i) + "\n";
  // The slash and 4096 letters make 4097 bytes, one more than the message allows.
  const std::string longPath = "/" + std::string(4096, 'a');
  expectFaults({
      {"empty", "", std::nullopt, "", "empty policy"},
      {"only comments", "# nothing\n\n# here\n", std::nullopt, "", "empty policy"},
      {"root list", "- version: 1\n", 1, "", "expected a mapping"},
      {"root scalar", "version\n", 1, "", "expected a mapping"},
      {"no version", "network_policies: ~\n", 1, "version", "required field is missing"},
      {"version 2", "version: 2\n", 1, "version", "must be 1"},
      {"quoted version", "version: '1'\n", 1, "version", "expected an integer"},
      {"unknown root key", "version: 1\nnetworks: {}\n", 2, "networks", "unknown field"},
      {"repeated root key", "version: 1\nprocess: {}\nprocess: {}\n", 2, "process", "duplicate key"},
      {"two repeated keys", "version: 1\nlandlock:\n  b: 1\n  a: 2\n  b: 3\n  a: 4\n", 3, "a, b", "duplicate key"},
      {"quoted null rules", "version: 1\nnetwork_policies: '~'\n", 2, "network_policies", "expected a mapping"},
      {"quoted null middlewares", "version: 1\nnetwork_middlewares: 'null'\n", 2, "network_middlewares",
       "expected a mapping"},
      {"empty filesystem", "version: 1\nfilesystem_policy:\n", 2, "filesystem_policy", "expected a mapping"},
      {"empty landlock", "version: 1\nlandlock:\n", 2, "landlock", "expected a mapping"},
      {"empty process", "version: 1\nprocess:\n", 2, "process", "expected a mapping"},
      {"compatibility case", "version: 1\nlandlock: {compatibility: Best_Effort}\n", 2, "landlock.compatibility",
       "must be best_effort or hard_requirement"},
      {"root user", "version: 1\nprocess: {run_as_user: '0'}\n", 2, "process.run_as_user",
       "must be 'sandbox' or a non-root numeric ID"},
      {"no-ID group", "version: 1\nprocess: {run_as_group: 4294967295}\n", 2, "process.run_as_group",
       "must be 'sandbox' or a non-root numeric ID"},
      {"negative zero", "version: 1\nprocess: {run_as_user: -0}\n", 2, "process.run_as_user",
       "must be 'sandbox' or a non-root numeric ID"},
      {"named user", "version: 1\nprocess: {run_as_user: Sandbox}\n", 2, "process.run_as_user",
       "must be 'sandbox' or a non-root numeric ID"},
      {"relative path", "version: 1\nfilesystem_policy:\n  read_only:\n    - /ok\n    - data/x\n", 4,
       "filesystem_policy.read_only[1]", "path must be absolute"},
      {"drive letter without separator", "version: 1\nfilesystem_policy: {read_write: ['C:data']}\n", 2,
       "filesystem_policy.read_write[0]", "path must be absolute"},
      {"parent piece", "version: 1\nfilesystem_policy: {read_only: ['C:\\a\\..\\b']}\n", 2,
       "filesystem_policy.read_only[0]", "path must not contain '..'"},
      {"trailing parent piece", "version: 1\nfilesystem_policy: {read_only: [/a/..]}\n", 2,
       "filesystem_policy.read_only[0]", "path must not contain '..'"},
      {"long path", "version: 1\nfilesystem_policy: {read_only: [" + longPath + "]}\n", 2,
       "filesystem_policy.read_only[0]", "path exceeds 4096 bytes"},
      {"writable root", "version: 1\nfilesystem_policy: {read_write: [/tmp, /]}\n", 2, "filesystem_policy.read_write[1]",
       "read_write cannot contain /"},
      {"257 paths", tooManyPaths, 3, "filesystem_policy", "at most 256 paths"},
      {"workdir null", "version: 1\nfilesystem_policy: {include_workdir: ~}\n", 2, "filesystem_policy.include_workdir",
       "expected true or false"},
      {"reserved rule key", "version: 1\nnetwork_policies:\n  _provider_github:\n    name: gh\n", 4,
       "network_policies._provider_github", "rule keys starting with _provider_ are reserved"},
      {"earlier rule fault wins",
       "version: 1\nnetwork_policies:\n  a: {bogus: 1}\n  _provider_x: {}\n", 3, "network_policies.a.bogus",
       "unknown field"},
      {"process fault before rule fault", "network_policies: {a: {bogus: 1}}\nprocess: {run_as_user: root}\nversion: 1\n",
       2, "process.run_as_user", "must be 'sandbox' or a non-root numeric ID"},
      {"fail-closed middleware on a spliced endpoint",
       joinLines({"version: 1", "network_policies:", "  r:", "    endpoints:", "      - {host: API.a.com, port: 443, tls: skip}",
                  "network_middlewares:", "  audit:", "    middleware: vizarovav/regex",
                  "    endpoints: {include: ['*.a.com']}"}),
       std::nullopt, "network_middlewares.audit",
       "fail_closed middleware selects api.a.com, a tls: skip endpoint it can't inspect"},
  });
}

// The whole-document faults that name no line or path.
TEST(PolicyFaults, sizeAndYamlFaults) {
  // The filler sits in a YAML comment, so the document stays valid at any length and only its size
  // is tested.
  std::string exact = "version: 1\n#";
  // 12 bytes are already there, so 4194292 letters bring the text to exactly 4 MiB.
  exact += std::string((4u << 20) - exact.size(), 'x');
  ASSERT_EQ(exact.size(), 4194304u);
  EXPECT_TRUE(VizaRovavPolicy::parse(exact).ok());
  // One more byte tips it over, which shows that the limit itself is still allowed.
  auto over = VizaRovavPolicy::parse(exact + "x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), (VizaRovavPolicy::ParseError{std::nullopt, "", "policy exceeds 4 MiB"}));
  // Multi-byte characters count by their encoded bytes.
  std::string wide = "version: 1\n#";
  while (wide.size() + 2 <= (4u << 20)) wide += "\u00e9";
  // The loop starts at 12 bytes and adds two at a time, so it stops at exactly 4194304. That is
  // only about half as many characters: a limit counted in characters would also accept the next
  // document, which is two bytes too long.
  EXPECT_TRUE(VizaRovavPolicy::parse(wide).ok());
  EXPECT_FALSE(VizaRovavPolicy::parse(wide + "\u00e9").ok());

  // Two documents in one stream, an unclosed list, and an alias without an anchor.
  for (const char* text : {"version: 1\n---\nversion: 1\n", "version: [1\n", "a: *missing\n"}) {
    auto result = VizaRovavPolicy::parse(text);
    // Fatal, unlike the checks in expectFaults, because the lines after it read the error.
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().line, std::nullopt);
    EXPECT_EQ(result.error().path, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The wording after the prefix is left open and merely printed on failure.
    EXPECT_EQ(result.error().message.rfind("invalid YAML: ", 0), 0u) << result.error().message;
  }
}

}  // namespace
}  // namespace halcyte
