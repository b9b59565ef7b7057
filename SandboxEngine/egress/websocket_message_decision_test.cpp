#include "SandboxEngine/egress/websocket_message_decision.h"

#include <gtest/gtest.h>

#include "SandboxEngine/egress/sandbox_policy_test_support.h"
#include "SandboxEngine/inspect/websocket_frames_test_support.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using VizaRovavWebSocket::MessageVerdict;

// A WebSocket connection to api.example:443 "/socket" under a policy of one
// rule "ws" whose endpoints are given as YAML list items.
VizaRovavPolicy policyWith(const std::string& endpoints, const std::string& binaries = "") {
  return testing::sandboxPolicy("  ws:\n    endpoints:\n" + endpoints + binaries);
}

// The primary endpoint in rule "ws" and further endpoints on the same host
// and port in rules "aux<n>", which sort before it (the reader would refuse
// them together as ambiguous, so each is read on its own).
VizaRovavPolicy policyOf(const std::string& primary, const std::vector<std::string>& others) {
  std::vector<std::string> parts{"  ws:\n    endpoints:\n" + primary};
  for (size_t i = 0; i < others.size(); ++i) parts.push_back("  aux" + std::to_string(i) + ":\n    endpoints:\n" + others[i]);
  return testing::joinedSandboxPolicy(parts);
}

// One endpoint on the connection's host and port.
std::string endpoint(const std::string& protocol, const std::string& body, const std::string& enforcement = "enforce") {
  return "      - host: api.example\n        port: 443\n        protocol: " + protocol + "\n        enforcement: " +
         enforcement + "\n" + body;
}

const std::string kAllowsText = "        rules:\n          - allow: {method: WEBSOCKET_TEXT, path: \"**\"}\n";
const std::string kReadOnly = "        access: read-only\n";
std::string graphQLRules(const std::string& items) { return "        rules:\n" + items; }
std::string allowOperation(const std::string& type) { return "          - allow: {operation_type: " + type + "}\n"; }

MessageVerdict decide(const VizaRovavPolicy& policy, const std::string& text,
                      const std::optional<BinaryIdentity>& identity = std::nullopt, bool enforceBinaries = false) {
  return websocketMessageDecision(policy, "api.example", 443, "/socket?x=1", text, identity, enforceBinaries);
}

std::string subscribe(const std::string& query, const std::string& type = "subscribe") {
  return nlohmann::json{{"type", type}, {"id", "1"}, {"payload", {{"query", query}}}}.dump();
}

// Messages that no WebSocket endpoint governs pass; plain endpoints judge the
// pseudo-request and never look into the text.
TEST(WebSocketMessageDecisionTest, JudgesPlainEndpointsByThePseudoRequest) {
  EXPECT_EQ(decide(policyWith(endpoint("websocket", kAllowsText)), "anything at all"), MessageVerdict::allow());
  EXPECT_EQ(decide(policyWith(endpoint("websocket", kReadOnly)), "hi"),
            MessageVerdict::deny("WEBSOCKET_TEXT /socket not permitted by policy"));
  EXPECT_EQ(decide(policyWith(endpoint("websocket", kReadOnly, "audit")), "hi"),
            MessageVerdict::audit("WEBSOCKET_TEXT /socket not permitted by policy"));
  EXPECT_EQ(decide(policyWith(endpoint("rest", kReadOnly)), "hi"), MessageVerdict::allow());
  EXPECT_EQ(decide(VizaRovavPolicy(), "hi"), MessageVerdict::allow());
  // With binaries enforced, an identity that no rule lists finds no route.
  const std::string listsApp = "    binaries: [/usr/bin/app]\n";
  EXPECT_EQ(decide(policyWith(endpoint("websocket", kReadOnly), listsApp), "hi", BinaryIdentity{"/usr/bin/other", "", {}}, true),
            MessageVerdict::allow());
  EXPECT_EQ(decide(policyWith(endpoint("websocket", kReadOnly), listsApp), "hi", BinaryIdentity{"/usr/bin/app", "", {}}, true),
            MessageVerdict::deny("WEBSOCKET_TEXT /socket not permitted by policy"));
}

// GraphQL-over-WebSocket: control messages pass, malformed messages are
// refused even in audit mode, operations meet the GraphQL rules.
TEST(WebSocketMessageDecisionTest, JudgesGraphQLMessages) {
  const std::string rules = graphQLRules(allowOperation("query") + allowOperation("subscription"));
  const auto e = policyWith(endpoint("websocket", rules)), a = policyWith(endpoint("websocket", rules, "audit"));
  const auto p = policyWith(endpoint("websocket", rules +
                                                      "        persisted_queries: allow_registered\n"
                                                      "        graphql_persisted_queries:\n"
                                                      "          h1: {operation_type: subscription, operation_name: Feed, fields: [feed]}\n"));
  const auto startWithHash = [](const std::string& hash) {
    return nlohmann::json{{"type", "start"}, {"id", "7"}, {"payload", {{"extensions", {{"persistedQuery", {{"sha256Hash", hash}}}}}}}}.dump();
  };
  const std::string rejected = "GraphQL WebSocket message rejected: ";
  struct Case {
    const VizaRovavPolicy* policy;
    std::string text;
    MessageVerdict expected;
  };
  const std::vector<Case> cases = {
      {&e, R"({"type":"connection_init","payload":{}})", MessageVerdict::allow()},
      {&e, R"({"type":"ping"})", MessageVerdict::allow()},
      {&e, R"({"type":"complete","id":"1"})", MessageVerdict::allow()},
      {&a, "hello", MessageVerdict::deny("graphql_ws_type=unknown " + rejected + "GraphQL WebSocket message is not valid JSON")},
      {&e, "[1]", MessageVerdict::deny("graphql_ws_type=unknown " + rejected + "GraphQL WebSocket message must be a JSON object")},
      {&e, R"({"type":5})", MessageVerdict::deny("graphql_ws_type=unknown " + rejected + "GraphQL WebSocket message missing string type")},
      {&e, R"({"type":"subscribe","id":"","payload":{"query":"{ a }"}})",
       MessageVerdict::deny("graphql_ws_type=subscribe " + rejected + "GraphQL WebSocket operation message missing non-empty id")},
      {&e, R"({"type":"subscribe","id":"1","payload":"{ a }"})",
       MessageVerdict::deny("graphql_ws_type=subscribe " + rejected + "GraphQL WebSocket operation message missing object payload")},
      {&e, R"({"type":"connection_ack"})",
       MessageVerdict::deny("graphql_ws_type=connection_ack " + rejected +
                            "unsupported GraphQL WebSocket client message type \"connection_ack\"")},
      {&e, subscribe("{ a(b: }"), MessageVerdict::deny("graphql_ws_type=subscribe " + rejected + "GraphQL document parse error: unbalanced '('")},
      {&e, subscribe("subscription { feed }"), MessageVerdict::allow()},
      {&e, subscribe("mutation { m }"), MessageVerdict::deny("graphql_ws_type=subscribe GraphQL mutation not permitted by policy")},
      {&a, subscribe("mutation { m }"), MessageVerdict::audit("GraphQL mutation not permitted by policy")},
      {&e, subscribe("{ a }", "start"), MessageVerdict::allow()},
      {&e, startWithHash("h1"), MessageVerdict::deny("graphql_ws_type=start GraphQL persisted query is not registered")},
      {&p, startWithHash("h1"), MessageVerdict::allow()},
      {&p, startWithHash("h2"), MessageVerdict::deny("graphql_ws_type=start GraphQL persisted query is not registered")},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(*c.policy, c.text), c.expected) << c.text;
}

// Several inspected endpoints: a refusal outweighs an allowance (and an
// enforcing endpoint's refusal stays enforced under an auditing primary), a
// REST endpoint judges the pseudo-request, MCP and JSON-RPC endpoints are
// skipped, and a route without inspected endpoints permits nothing.
TEST(WebSocketMessageDecisionTest, MergesTheVerdictsOfInspectedEndpoints) {
  const std::string anyOperation = endpoint(
      "websocket", graphQLRules(allowOperation("query") + allowOperation("mutation") + allowOperation("subscription")),
      "audit");
  const std::string queriesOnly = endpoint("websocket", graphQLRules(allowOperation("query")));
  const std::string strictGraphQL =
      endpoint("graphql", kReadOnly + "        deny_rules:\n          - {operation_type: mutation}\n");
  const std::string restAllowsText = endpoint("rest", kAllowsText);
  const std::string mcp = endpoint("mcp", "        mcp: {allow_all_known_mcp_methods: true}\n");
  const std::string jsonRPC = endpoint("json-rpc", "        rules:\n          - allow: {method: \"*\"}\n");

  EXPECT_EQ(decide(policyOf(anyOperation, {strictGraphQL}), subscribe("mutation { m }")),
            MessageVerdict::deny("graphql_ws_type=subscribe GraphQL operation blocked by endpoint policy"));
  EXPECT_EQ(decide(policyOf(anyOperation, {strictGraphQL}), subscribe("{ q }")), MessageVerdict::allow());
  EXPECT_EQ(decide(policyOf(queriesOnly, {restAllowsText}), subscribe("mutation { m }")),
            MessageVerdict::deny("graphql_ws_type=subscribe GraphQL mutation not permitted by policy"));
  EXPECT_EQ(decide(policyOf(queriesOnly, {mcp, jsonRPC}), subscribe("{ q }")), MessageVerdict::allow());
}

// The decision bound into a client stream, as a relay wires it: allowed
// operations are forwarded, a refused one stops the stream with its text.
TEST(WebSocketMessageDecisionTest, DecidesTheMessagesOfAClientStream) {
  const VizaRovavPolicy policy = policyWith(endpoint("websocket", graphQLRules(allowOperation("query"))));
  VizaRovavWebSocket::ClientStream stream(
      true,
      [&](const std::string& text) {
        return websocketMessageDecision(policy, "api.example", 443, "/socket", text, std::nullopt, false);
      },
      [](const std::string&) {});
  const std::string init = websocket_test::frame(1, R"({"type":"connection_init"})");
  const std::string query = websocket_test::frame(1, websocket_test::deflateRaw(subscribe("{ q }")), {.rsv1 = true});
  const std::string mutation = websocket_test::frame(1, subscribe("mutation { m }"));
  auto result = stream.feed(init + query + mutation);
  EXPECT_EQ(result, (VizaRovavWebSocket::ClientStream::FeedResult{init + query, true}));
  EXPECT_EQ(stream.closeReason(), "graphql_ws_type=subscribe GraphQL mutation not permitted by policy");
  EXPECT_EQ(stream.closeCode(), 1008);
}

}  // namespace
}  // namespace halcyte
