/*
 * Checks the decisions of request evaluation by rendering each one as a short line of text and
 * comparing it with the expected wording. Policies are written as YAML fragments and parsed per
 * test, so no state passes between tests. In the usual path a request goes through `decide` to
 * `evaluateRequest`, and the decision through `describeEvaluation`, so a mismatch in mode,
 * deciding rule or reason fails the same comparison. MCP tests pass a scripted inspection or rely
 * on the engine's own. The last two tests skip that path and call the single-endpoint verdict, the
 * WebSocket routing test and the upgrade check directly.
 */
#include "SandboxEngine/egress/request_evaluation.h"

#include <gtest/gtest.h>

#include "SandboxEngine/egress/sandbox_policy_test_support.h"
#include "testing/scripted_mcp_inspection.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using testing::sandboxPolicy;

// The tables brace-initialise this by position, as in {host, method, target, body, complete}, so
// reordering the fields would silently change what the cases mean.
struct Request {
  std::string host;
  std::string method;
  std::string target;
  // Absent differs from empty: a JSON-RPC POST with no body at all has its own reason, "request
  // has no body".
  std::optional<std::string> body = std::nullopt;
  // False says that the body is just the part read so far. Inspected endpoints then answer with
  // the size-limit reason, however short the given text is.
  bool bodyComplete = true;
};

// Puts the whole violation into one string: enforced true, rule "strict" and a reason give
// "enforced [strict] POST /public not permitted by policy". A decision without a rule shows "-" in
// the brackets.
std::string describeEvaluation(const RequestDecision& d) {
  // An allow is reduced to one word, so whatever else the decision holds is not compared.
  if (d.kind == RequestDecision::Kind::allow) return "allow";
  return std::string(d.enforced ? "enforced" : "audited") + " [" + d.rule.value_or("-") + "] " + d.reason;
}

// Fixes what these cases don't vary: port 443, no headers, no executable identity and binary
// enforcement off. An endpoint on another port would not be reached through here, and cases that
// need headers must call `evaluateRequest` themselves.
std::string decide(const VizaRovavPolicy& policy, const Request& r, const MCPInspection& mcp = mcpInspection()) {
  return describeEvaluation(evaluateRequest(policy, r.host, 443, r.method, r.target, {}, r.body, r.bodyComplete, std::nullopt,
                                  false, mcp));
}

// One REST endpoint per host and mode, plus the path and encoded-slash
// cases; every faulty request gets the reason of the first check it fails.
TEST(RequestEvaluationTest, AppliesTheChecksInOrder) {
  const auto policy = sandboxPolicy(R"(  strict:
    endpoints:
      - host: enforce.example
        port: 443
        protocol: rest
        enforcement: enforce
        access: read-only
        deny_rules:
          - {method: get, path: /admin/**}
  lenient:
    endpoints:
      - host: audit.example
        port: 443
        protocol: rest
        access: read-only
        deny_rules:
          - {method: get, path: /admin/**}
      - host: query.example
        port: 443
        protocol: rest
        path: /list
        rules:
          - allow: {method: get, path: /list, query: {page: "1*"}}
  a:
    endpoints:
      - host: slash.example
        port: 443
        protocol: rest
        access: full
        path: /api/**
        allow_encoded_slash: true
  b:
    endpoints:
      - host: slash.example
        port: 443
        protocol: rest
        access: full
        path: /api/beta/**
      - host: paths.example
        port: 443
        protocol: rest
        access: full
        path: /api/**
      - host: layer4.example
        port: 443
        protocol: tcp
  c:
    endpoints:
      - host: layer4.other
        port: 443
)");
  struct Case {
    Request request;
    std::string expected;
  };
  // A deny rule for `get` also catches HEAD, but DELETE /admin/x passes it by and fails on the
  // read-only access instead. The query pattern 1* needs one matching value: page=2&page=13 passes
  // through 13, and a missing page fails. The path miss on paths.example is enforced although that
  // endpoint sets no enforcement. Both layer-4 forms, `tcp` and no protocol, let requests through,
  // as does a host without an endpoint.
  const Case cases[] = {
      {{"enforce.example", "GET", "/public"}, "allow"},
      {{"enforce.example", "head", "/admin/x"}, "enforced [strict] HEAD /admin/x blocked by deny rule"},
      {{"enforce.example", "POST", "/public"}, "enforced [strict] POST /public not permitted by policy"},
      {{"enforce.example", "DELETE", "/admin/x"}, "enforced [strict] DELETE /admin/x not permitted by policy"},
      {{"audit.example", "HEAD", "/admin/x"}, "audited [lenient] HEAD /admin/x blocked by deny rule"},
      {{"audit.example", "POST", "/public"}, "audited [lenient] POST /public not permitted by policy"},
      {{"query.example", "GET", "/list?page=12"}, "allow"},
      {{"query.example", "GET", "/list?page=2&page=13"}, "allow"},
      {{"query.example", "GET", "/list"}, "audited [lenient] GET /list not permitted by policy"},
      // Canonicalisation failures name the method as sent and no rule; they are always enforced.
      {{"audit.example", "get", "/a%2Fb"},
       "enforced [-] get rejected: request-target contains an encoded '/' (%2F) which is not allowed on this endpoint"},
      {{"slash.example", "GET", "/api/beta/x%2Fy"}, "enforced [b] GET rejected: encoded '/' is not allowed on this endpoint"},
      {{"slash.example", "GET", "/api/alpha/x%2Fy"}, "allow"},
      {{"paths.example", "post", "/other"}, "enforced [b] POST /other: no L7 endpoint path matched request"},
      {{"layer4.example", "DELETE", "/anything"}, "allow"},
      {{"layer4.other", "DELETE", "/anything"}, "allow"},
      {{"unknown.example", "DELETE", "/anything"}, "allow"},
  };
  // A failed EXPECT does not stop the loop, so host and target are printed to tell which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(decide(policy, c.request), c.expected) << c.request.host << " " << c.request.target;
}

// A denial is enforced when the primary or the denying endpoint enforces, in
// the REST walk and in the MCP decision alike.
TEST(RequestEvaluationTest, KeepsAnEnforcingDenialEnforced) {
  // The two hosts mirror each other. On api.example the denying broad endpoint enforces and the
  // narrow one audits; on lax.example it is the other way round. Together they show that either
  // side is enough.
  const auto policy = sandboxPolicy(R"(  broad:
    endpoints:
      - host: api.example
        port: 443
        protocol: rest
        enforcement: enforce
        access: read-only
        deny_rules:
          - {method: get, path: /reports/secret}
      - host: lax.example
        port: 443
        protocol: rest
        access: read-only
        deny_rules:
          - {method: get, path: /reports/secret}
  narrow:
    endpoints:
      - host: api.example
        port: 443
        protocol: rest
        path: /reports/**
        access: full
      - host: lax.example
        port: 443
        protocol: rest
        path: /reports/**
        access: full
        enforcement: enforce
)");
  // The narrow endpoint is the primary (more specific) and allows; the broad one denies.
  EXPECT_EQ(decide(policy, {"api.example", "GET", "/reports/secret"}), "enforced [broad] GET /reports/secret blocked by deny rule");
  // Here the mode comes from the narrow primary and the label from the broad endpoint that denied.
  EXPECT_EQ(decide(policy, {"lax.example", "GET", "/reports/secret"}), "enforced [broad] GET /reports/secret blocked by deny rule");
  // The control case: /reports/public is under the same two endpoints but matches no deny rule, so
  // an enforcing endpoint alone refuses nothing.
  EXPECT_EQ(decide(policy, {"api.example", "GET", "/reports/public"}), "allow");
}

// An audit-mode denial met first in the walk does not hide an enforcing
// denial after it, under an audit-mode primary: REST walk and MCP decision.
TEST(RequestEvaluationTest, AnAuditedDenialDoesNotHideALaterEnforcingOne) {
  // The order of the fragments counts: "watch" must come before "block" for the audited denial to
  // be met first. "zone" has the more specific path and full access, so it is the audit-mode
  // primary and adds no denial of its own.
  const auto rest = testing::joinedSandboxPolicy({R"(  watch:
    endpoints:
      - host: walk.example
        port: 443
        protocol: rest
        access: read-only
        deny_rules:
          - {method: get, path: /x/**}
)", R"(  block:
    endpoints:
      - host: walk.example
        port: 443
        protocol: rest
        enforcement: enforce
        access: read-only
        deny_rules:
          - {method: get, path: /x/**}
)", R"(  zone:
    endpoints:
      - host: walk.example
        port: 443
        protocol: rest
        path: /x/**
        access: full
)"});
  // The result is a mix: label and reason come from the first denial, "watch", while the mode is
  // raised by the later one, "block".
  EXPECT_EQ(decide(rest, {"walk.example", "GET", "/x/y"}), "enforced [watch] GET /x/y blocked by deny rule");
  EXPECT_EQ(decide(rest, {"walk.example", "GET", "/z"}), "allow");

  // Audit mode, and `search` is the one tool it allows. It stands first in each joined policy
  // below.
  const auto tools = R"(  tools:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        rules:
          - allow: {method: tools/call, tool: search}
)";
  // Denies `wipe` in audit mode; the broad method setting leaves that deny rule as the point of
  // interest.
  const auto watch = R"(  watch:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        mcp: {allow_all_known_mcp_methods: true}
        deny_rules:
          - {method: tools/call, tool: wipe}
)";
  // Denies `wipe` as "watch" does, but enforcing, and `drop` as well. The later variants of this
  // rule leave `wipe` out, so that the enforcing denial falls on a different call.
  const auto guard = R"(  guard:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        enforcement: enforce
        mcp: {allow_all_known_mcp_methods: true}
        deny_rules:
          - {method: tools/call, tool: wipe}
          - {method: tools/call, tool: drop}
)";
  // The scripted inspection lets these header-less calls reach the rules. The engine's own would
  // refuse them over the protocol version, as the end of `DecidesMCPRequestsUnitByUnit` shows.
  const testing::ScriptedMCPInspection mcp;
  // Builds one `tools/call` message. The tool name is pasted in without JSON escaping, so a name
  // with a quote or backslash would break the body. Differing ids keep the calls of a batch apart.
  auto callOf = [](const std::string& tool, int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})";
  };
  const auto both = testing::joinedSandboxPolicy({tools, watch, guard});
  // Both rules deny the same call: "watch" supplies the label, "guard" the enforcement.
  EXPECT_EQ(decide(both, {"mcp.example", "POST", "/mcp", callOf("wipe", 1)}, mcp),
            "enforced [watch] MCP tools/call wipe blocked by deny rule");
  // The audited denial of the first call, then an enforced one of the second.
  const auto auditedFirst = testing::joinedSandboxPolicy({tools, watch, R"(  guard:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        enforcement: enforce
        mcp: {allow_all_known_mcp_methods: true}
        deny_rules:
          - {method: tools/call, tool: drop}
)"});
  // The batch spreads the denials over two calls: `wipe` is denied by "watch" alone, `drop` by
  // "guard" alone. The text still names the first call, yet the whole request is enforced.
  EXPECT_EQ(decide(auditedFirst, {"mcp.example", "POST", "/mcp", "[" + callOf("wipe", 1) + "," + callOf("drop", 2) + "]"}, mcp),
            "enforced [watch] MCP tools/call wipe blocked by deny rule");
  const auto auditOnly = testing::joinedSandboxPolicy({tools, watch});
  // Without "guard" the same call stays audited, which shows that the enforcement above came from
  // it.
  EXPECT_EQ(decide(auditOnly, {"mcp.example", "POST", "/mcp", callOf("wipe", 1)}, mcp),
            "audited [watch] MCP tools/call wipe blocked by deny rule");
  // An audited "not permitted" gives way to an enforcing denial of a later call.
  const auto narrowGuard = testing::joinedSandboxPolicy({tools, R"(  guard:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        enforcement: enforce
        rules:
          - allow: {method: tools/call, tool: search}
        deny_rules:
          - {method: tools/call, tool: drop}
)"});
  // Unlike an audited denial, an audited "not permitted" does not keep its place: label and reason
  // both move from the `fetch` call to the denied `drop`.
  EXPECT_EQ(decide(narrowGuard, {"mcp.example", "POST", "/mcp", "[" + callOf("fetch", 1) + "," + callOf("drop", 2) + "]"}, mcp),
            "enforced [guard] MCP tools/call drop blocked by deny rule");
}

TEST(RequestEvaluationTest, CombinesTheInspectorsVerdicts) {
  // Neither endpoint sets `enforcement`, so a rule that fails to match or denies comes out
  // audited. The enforced results below therefore stem from bodies that could not be inspected,
  // not from the rules.
  const auto policy = sandboxPolicy(R"(  rpc:
    endpoints:
      - host: rpc.example
        port: 443
        protocol: json-rpc
        rules:
          - allow: {method: eth_call}
        deny_rules:
          - {method: eth_sendRawTransaction}
      - host: graph.example
        port: 443
        protocol: graphql
        graphql_max_body_bytes: 64
        rules:
          - allow: {operation_type: query}
)");
  struct Case {
    Request request;
    std::string expected;
  };
  // Far shorter than 65536 bytes, so in the case that expects the limit message the cause is the
  // `bodyComplete` flag and not the length.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"eth_call"})";
  // A missing body is judged by method: POST is enforced as having no body, while GET is merely
  // not permitted. The GraphQL bodies, 17 and 26 bytes long, stay below the limit of 64, so their
  // results depend on the operation type.
  const Case cases[] = {
      {{"rpc.example", "POST", "/", call}, "allow"},
      {{"rpc.example", "POST", "/", call, false},
       "enforced [rpc] JSON-RPC request body exceeds the 65536-byte inspection limit"},
      {{"rpc.example", "POST", "/", std::nullopt}, "enforced [rpc] JSON-RPC request has no body"},
      {{"rpc.example", "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       "audited [rpc] JSON-RPC tools/list not permitted by policy"},
      {{"rpc.example", "POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction"})"},
       "audited [rpc] JSON-RPC eth_sendRawTransaction blocked by deny rule"},
      {{"rpc.example", "GET", "/"}, "audited [rpc] GET / not permitted by policy"},
      {{"graph.example", "POST", "/", R"({"query":"{ a }"})"}, "allow"},
      {{"graph.example", "POST", "/", R"({"query":"mutation { a }"})"}, "audited [rpc] GraphQL mutation not permitted by policy"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(policy, c.request), c.expected) << c.request.host << " " << c.request.body.value_or("");
}

TEST(RequestEvaluationTest, DecidesMCPRequestsUnitByUnit) {
  // "tools" audits and allows two methods; "guard" enforces and denies `wipe`. Note that `fetch`
  // is still reported as not permitted by "tools", although "guard" allows all known methods.
  const auto policy = testing::joinedSandboxPolicy({R"(  tools:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        rules:
          - allow: {method: tools/call, tool: search}
          - allow: {method: tools/list}
)", R"(  guard:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        enforcement: enforce
        mcp: {allow_all_known_mcp_methods: true}
        deny_rules:
          - {method: tools/call, tool: wipe}
)"});
  const testing::ScriptedMCPInspection mcp;
  auto callOf = [](const std::string& tool, int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})";
  };
  struct Case {
    Request request;
    std::string expected;
  };
  // One denied call refuses a whole batch, even beside an allowed one. A message with a result
  // instead of a method passes, and so does a GET without a body. The `search` call that POST may
  // send is not permitted with DELETE.
  const Case cases[] = {
      {{"mcp.example", "POST", "/mcp", callOf("search", 1)}, "allow"},
      {{"mcp.example", "POST", "/mcp", "[" + callOf("search", 1) + "," + callOf("wipe", 2) + "]"},
       "enforced [guard] MCP tools/call wipe blocked by deny rule"},
      {{"mcp.example", "POST", "/mcp", callOf("fetch", 1)}, "audited [tools] MCP tools/call fetch not permitted by policy"},
      {{"mcp.example", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"result":{}})"}, "allow"},
      {{"mcp.example", "GET", "/mcp"}, "allow"},
      {{"mcp.example", "DELETE", "/mcp", callOf("search", 1)}, "audited [tools] MCP tools/call search not permitted by policy"},
      {{"mcp.example", "POST", "/mcp", callOf("search", 1), false},
       "enforced [tools] MCP request body exceeds the 65536-byte inspection limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(policy, c.request, mcp), c.expected) << c.request.body.value_or("");

  testing::ScriptedMCPInspection refusing;
  // The same `search` call is allowed in the table above, so this rejection alone causes the
  // refusal. Its message becomes the reason; the 405 does not show in the compared text.
  refusing.rejection = MCPRejection{405, "MCP method not allowed"};
  EXPECT_EQ(decide(policy, {"mcp.example", "POST", "/mcp", callOf("search", 1)}, refusing),
            "enforced [tools] MCP method not allowed");
  // The engine's own inspection: the endpoint allows only its default
  // revision, which a request without a version header does not name.
  EXPECT_EQ(decide(policy, {"mcp.example", "POST", "/mcp", callOf("search", 1)}),
            "enforced [tools] MCP protocol version 2025-03-26 is not allowed by endpoint policy");
}

// The engine's MCP inspection behind request evaluation, on an endpoint read
// from YAML: revisions and headers, per-unit rules and their labels.
TEST(RequestEvaluationTest, JudgesMCPWithTheEngineInspection) {
  // `get_secret_key` matches both get_* and get_secret*, so it shows that the deny rule wins over
  // the allow rule. Both revisions used by the passing calls must be listed in `versions`.
  const auto policy = sandboxPolicy(R"(  agent:
    endpoints:
      - host: mcp.example
        port: 443
        protocol: mcp
        enforcement: enforce
        mcp: {versions: ["2025-03-26", "2026-07-28"], max_body_bytes: 4096}
        rules:
          - allow: {method: tools/call, tool: "get_*"}
          - allow: {method: tools/list}
        deny_rules:
          - {method: tools/call, tool: "get_secret*"}
)");
  // A bare member without outer braces, because it is spliced into `params` after the tool name.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  // With the flag set, the body states its revision and client capabilities inside `params`, where
  // the headers can be checked against it. The id is fixed at 1, so a batch needs another id for
  // its second message.
  auto callOf = [&](const std::string& tool, bool with2026Meta = false) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + "\"" +
           (with2026Meta ? "," + meta : "") + "}}";
  };
  // With no version header the request counts as revision 2025-03-26, which this endpoint lists.
  const std::map<std::string, std::string> legacy;
  const std::map<std::string, std::string> agreeing{
      {"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "get_weather"}};
  // Differs from the agreeing set in the tool name alone. `get_time` would itself match get_*, so
  // the refusal can only come from the mismatch with the body's `get_weather`.
  const std::map<std::string, std::string> disagreeing{
      {"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "get_time"}};
  struct Case {
    std::string method;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string expected;
  };
  // "get weather" fits the pattern get_* but is refused for its space before the rules have a say.
  // The body of 4097 blanks is one byte over the limit and is passed as complete, so here the
  // length itself triggers the limit, and that reason comes ahead of any complaint about its not
  // being JSON.
  const Case cases[] = {
      {"POST", callOf("get_weather"), legacy, "allow"},
      {"POST", callOf("set_alarm"), legacy, "enforced [agent] MCP tools/call set_alarm not permitted by policy"},
      {"POST", callOf("get_secret_key"), legacy, "enforced [agent] MCP tools/call get_secret_key blocked by deny rule"},
      {"POST", "[" + callOf("get_weather") + R"(,{"jsonrpc":"2.0","id":2,"method":"prompts/list"}])", legacy,
       "enforced [agent] MCP prompts/list not permitted by policy"},
      {"POST", callOf("get weather"), legacy, "enforced [agent] MCP request rejected: invalid MCP tool name"},
      {"POST", callOf("get_weather", true), agreeing, "allow"},
      {"POST", callOf("get_weather", true), disagreeing,
       "enforced [agent] MCP request headers must match the inspected request metadata"},
      {"GET", callOf("get_weather", true), agreeing, "enforced [agent] MCP protocol version 2026-07-28 requires HTTP POST"},
      {"POST", callOf("get_weather"), {{"mcp-protocol-version", "2025-11-25"}},
       "enforced [agent] MCP protocol version 2025-11-25 is not allowed by endpoint policy"},
      {"POST", std::string(4097, ' '), legacy, "enforced [agent] MCP request body exceeds the 4096-byte inspection limit"},
      {"GET", "", {{"accept", "text/event-stream"}}, "allow"},
  };
  for (const Case& c : cases) {
    // Called directly because `decide` passes no headers. The body is a plain string here, so the
    // event-stream GET sends an empty body, not an absent one.
    EXPECT_EQ(describeEvaluation(evaluateRequest(policy, "mcp.example", 443, c.method, "/mcp", c.headers, c.body, true,
                                       std::nullopt, false)),
              c.expected)
        << c.method << " " << c.body;
  }
}

TEST(RequestEvaluationTest, JudgesOneEndpoint) {
  const auto policy = testing::joinedSandboxPolicy({R"(  r:
    endpoints:
      - host: api.example
        port: 443
        protocol: websocket
        access: read-write
)", R"(  t:
    endpoints:
      - host: api.example
        port: 443
        protocol: tcp
)"});
  // These are references into `policy`, which must outlive them. The indexes rely on the joined
  // policy keeping the fragments in the order given.
  const Endpoint& ws = policy.networkPolicies[0].endpoints[0];
  const Endpoint& tcp = policy.networkPolicies[1].endpoints[0];
  // `evaluate` takes the method in upper case and the path already canonical, so the requests are
  // written that way. A WebSocket text message is judged under the method name WEBSOCKET_TEXT.
  L7Request text{"WEBSOCKET_TEXT", "/socket", {}, {}, std::nullopt, true};
  L7Request del{"DELETE", "/socket", {}, {}, std::nullopt, true};
  EXPECT_EQ(evaluate(text, ws), EndpointVerdict::allow());
  // A request that no rule covers gives an abstention, not a denial: one endpoint alone does not
  // settle the request.
  EXPECT_EQ(evaluate(del, ws), EndpointVerdict::abstain());
  // A layer-4 endpoint abstains too, even on a message that the WebSocket endpoint allows.
  EXPECT_EQ(evaluate(text, tcp), EndpointVerdict::abstain());
  // The `read-write` shorthand expands to two matchers on a WebSocket endpoint; DELETE is not
  // covered by them, as the abstention above shows.
  EXPECT_EQ(allowMatchers(ws).size(), 2u);
  // The `tcp` endpoint on the same host and port does not take the route away from the WebSocket
  // one. On port 80 there is no endpoint to route to.
  EXPECT_TRUE(routesToWebSocket(policy, "api.example", 443, "/socket"));
  EXPECT_FALSE(routesToWebSocket(policy, "api.example", 80, "/socket"));
}

TEST(RequestEvaluationTest, RefusesUnsupportedUpgrades) {
  // One host per protocol, so the host of a case picks the refusal that applies; plain.example has
  // no layer-7 protocol.
  const auto policy = sandboxPolicy(R"(  r:
    endpoints:
      - host: rest.example
        port: 443
        protocol: rest
        access: full
      - host: graph.example
        port: 443
        protocol: graphql
        access: full
      - host: ws.example
        port: 443
        protocol: websocket
        access: full
      - host: rpc.example
        port: 443
        protocol: json-rpc
        rules:
          - allow: {method: "*"}
      - host: plain.example
        port: 443
)");
  const std::string h2c = "HTTP/2 cleartext upgrade (h2c) is not supported for L7-inspected endpoints";
  const std::string rpc = "HTTP upgrade is not supported for JSON-RPC or MCP endpoints";
  const std::string graphql =
      "HTTP upgrade is not supported for GraphQL endpoints; serve GraphQL over WebSocket from a separate protocol: "
      "websocket endpoint on another path or port";
  // `fields` holds raw header lines, each ending in CR LF. An absent `expected` means that the
  // upgrade may proceed.
  struct Case {
    std::string host;
    std::string fields;
    std::optional<std::string> expected;
  };
  // The h2c check needs both headers and runs before the protocol's own: graph.example gets the
  // h2c reason when both apply, yet the GraphQL reason for an Upgrade header without Connection.
  // Names and tokens are compared without regard to case, and tabs, blanks and a no-break space
  // around list items are dropped. X-Upgrade does not count as Upgrade, and a line without a colon
  // is passed over.
  const Case cases[] = {
      {"rest.example", "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n", h2c},
      {"rest.example", "connection:\tUPGRADE \r\nupgrade: websocket,\u00a0H2C\r\n", h2c},
      {"rest.example", "Upgrade: h2c\r\n", std::nullopt},  // no Connection: upgrade, and rest permits upgrades
      {"graph.example", "Upgrade: websocket\r\n", graphql},
      {"graph.example", "Connection: upgrade\r\nUpgrade: h2c\r\n", h2c},
      {"ws.example", "Connection: Upgrade\r\nUpgrade: websocket\r\n", std::nullopt},
      {"rpc.example", "Connection: upgrade\r\nUpgrade: websocket\r\n", rpc},
      {"rpc.example", "X-Upgrade: yes\r\nbroken line\r\n", std::nullopt},
      {"plain.example", "Connection: upgrade\r\nUpgrade: h2c\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The fields already end in CR LF, so the last one added here makes the blank line that closes
    // the head.
    const std::string head = "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.fields + "\r\n";
    EXPECT_EQ(unsupportedUpgradeDetail(policy, c.host, 443, "/", head, std::nullopt, false), c.expected) << c.fields;
  }
  // Strict mode routes over the rules that apply to the executable: none here.
  EXPECT_EQ(unsupportedUpgradeDetail(policy, "graph.example", 443, "/", "GET / HTTP/1.1\r\nUpgrade: x\r\n\r\n",
                                     BinaryIdentity{"/bin/sh", "d", {}}, true),
            std::nullopt);
}

}  // namespace
}  // namespace halcyte
