/*
 * Checks how one client text message is judged against a policy, first through direct calls and
 * finally through a ClientStream. FakeEvaluator supplies routing and request evaluation, while
 * endpoint and policyWith build the policies under a single rule named "ws". The decide helper
 * fixes host, port and target, so an endpoint must keep api.example and 443 to be routed to.
 * Refusals are compared with their full reason text, so a change of wording fails these tests too.
 */
#include "SandboxEngine/inspect/websocket_message_decision.h"

#include <gtest/gtest.h>

#include "SandboxEngine/inspect/websocket_test_frames.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using VizaRovavWebSocket::MessageVerdict;

// A small stand-in for the engine's routing and request evaluation: a request
// routes to every endpoint with the host and port (the first is the primary);
// REST rules allow by method alone.
class FakeEvaluator : public RequestEvaluator {
 public:
  // An absent identity matches no rule, and a present one must equal a listed path exactly.
  bool applies(const NetworkRule& rule, const std::optional<BinaryIdentity>& identity, bool) const override {
    return identity && std::find(rule.binaries.begin(), rule.binaries.end(), identity->exe) != rule.binaries.end();
  }
  // Collects matches in policy order without filtering by protocol, so REST, MCP and JSON-RPC
  // endpoints also reach the decision being tested. Binaries are not consulted here; applies
  // answers for them.
  std::optional<Route> routedEndpoint(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                      std::string_view target) const override {
    Route route;
    for (const auto& rule : policy.networkPolicies) {
      for (const auto& endpoint : rule.endpoints) {
        if (endpoint.host == host && std::find(endpoint.ports.begin(), endpoint.ports.end(), port) != endpoint.ports.end()) {
          route.inspected.push_back(endpoint);
        }
      }
    }
    if (route.inspected.empty()) return std::nullopt;
    // Taken before the list may be cleared, so a route can have a primary endpoint and still
    // inspect nothing.
    route.primary = route.inspected.front();
    if (routeInspectsNothing) route.inspected.clear();
    // Drops the query: "/socket?x=1" becomes "/socket", the path seen in the expected reasons.
    // Without a '?', find returns npos and substr keeps the whole target.
    route.path = std::string(target.substr(0, target.find('?')));
    return route;
  }
  RequestDecision evaluateRequest(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                  std::string_view method, std::string_view target,
                                  const std::map<std::string, std::string>&, const std::optional<std::string>& body,
                                  bool bodyComplete, const std::optional<BinaryIdentity>& identity,
                                  bool enforceBinaries) const override {
    // The pseudo-request must come without a body, marked complete, with no identity and with
    // binaries not enforced; a single deviation fails the running test.
    EXPECT_FALSE(body || !bodyComplete || identity || enforceBinaries);
    // Routes through a fresh FakeEvaluator, so routeInspectsNothing set on this object has no
    // influence. Host and port must match an endpoint of the policy, because the route is
    // dereferenced next.
    auto route = FakeEvaluator().routedEndpoint(policy, host, port, target);
    L7Request request{std::string(method), route->path, {}, {}, std::nullopt, true};
    // An abstaining endpoint counts as a refusal here, since only an explicit allow passes.
    if (evaluate(request, route->primary).kind == EndpointVerdict::Kind::allow) return RequestDecision::allow();
    // The last argument carries whether the primary endpoint enforces, which is what separates the
    // deny and audit results expected for otherwise equal endpoints.
    return RequestDecision::violation(request.method + " " + request.path + " not permitted by policy", "ws",
                                      route->primary.enforcement == Enforcement::enforce);
  }
  // Compares methods and ignores the rule's path, so the "**" in the tests has no effect in this
  // class. With no rules the loop finds nothing and the endpoint abstains.
  EndpointVerdict evaluate(const L7Request& request, const Endpoint& endpoint) const override {
    for (const auto& rule : endpoint.rules) {
      if (rule.method == "*" || rule.method == request.method) return EndpointVerdict::allow();
    }
    return EndpointVerdict::abstain();
  }

  // When set, routedEndpoint returns a primary endpoint with an empty inspected list.
  bool routeInspectsNothing = false;
};

// Leaves the rules empty, so FakeEvaluator refuses the pseudo-request until a test adds a matching
// one.
Endpoint endpoint(L7Protocol protocol, Enforcement enforcement = Enforcement::enforce) {
  Endpoint e;
  e.host = "api.example";
  e.ports = {443};
  e.l7 = protocol;
  e.enforcement = enforcement;
  return e;
}

// The order of the endpoints matters: the first becomes the primary of the route.
VizaRovavPolicy policyWith(std::vector<Endpoint> endpoints, std::vector<std::string> binaries = {}) {
  return VizaRovavPolicy({NetworkRule("ws", "ws", std::move(endpoints), std::move(binaries))}, "", {});
}

// The target carries a query string on purpose, so the expected reasons also prove that it is left
// out.
MessageVerdict decide(const VizaRovavPolicy& policy, const std::string& text,
                      const std::optional<BinaryIdentity>& identity = std::nullopt, bool enforceBinaries = false) {
  return websocketMessageDecision(policy, FakeEvaluator(), "api.example", 443, "/socket?x=1", text, identity, enforceBinaries);
}

// Building the message as JSON and dumping it escapes the query text. The type parameter lets a
// test send the same operation as "start".
std::string subscribe(const std::string& query, const std::string& type = "subscribe") {
  return nlohmann::json{{"type", type}, {"id", "1"}, {"payload", {{"query", query}}}}.dump();
}

// Messages that no WebSocket endpoint governs pass; plain endpoints judge the
// pseudo-request and never look into the text.
TEST(WebSocketMessageDecisionTest, JudgesPlainEndpointsByThePseudoRequest) {
  Endpoint allowsText = endpoint(L7Protocol::websocket);
  allowsText.rules = {RequestMatcher{"WEBSOCKET_TEXT", "**", {}}};
  EXPECT_EQ(decide(policyWith({allowsText}), "anything at all"), MessageVerdict::allow());
  EXPECT_EQ(decide(policyWith({endpoint(L7Protocol::websocket)}), "hi"),
            MessageVerdict::deny("WEBSOCKET_TEXT /socket not permitted by policy"));
  EXPECT_EQ(decide(policyWith({endpoint(L7Protocol::websocket, Enforcement::audit)}), "hi"),
            MessageVerdict::audit("WEBSOCKET_TEXT /socket not permitted by policy"));
  EXPECT_EQ(decide(policyWith({endpoint(L7Protocol::rest)}), "hi"), MessageVerdict::allow());
  EXPECT_EQ(decide(VizaRovavPolicy(), "hi"), MessageVerdict::allow());
  // With binaries enforced, an identity that no rule lists finds no route.
  EXPECT_EQ(decide(policyWith({endpoint(L7Protocol::websocket)}, {"/usr/bin/app"}), "hi",
                   BinaryIdentity{"/usr/bin/other", "", {}}, true),
            MessageVerdict::allow());
  // Same policy as above, but the identity is listed, so the refusal returns. Together the two
  // checks tie the outcome to the binary alone.
  EXPECT_EQ(decide(policyWith({endpoint(L7Protocol::websocket)}, {"/usr/bin/app"}), "hi",
                   BinaryIdentity{"/usr/bin/app", "", {}}, true),
            MessageVerdict::deny("WEBSOCKET_TEXT /socket not permitted by policy"));
}

// GraphQL-over-WebSocket: control messages pass, malformed messages are
// refused even in audit mode, operations meet the GraphQL rules.
TEST(WebSocketMessageDecisionTest, JudgesGraphQLMessages) {
  Endpoint enforcing = endpoint(L7Protocol::websocket);
  // Queries and subscriptions are covered, which leaves mutations as the operation kind without a
  // rule.
  enforcing.gqlRules = {GraphQLMatcher{"query", std::nullopt, std::nullopt}, GraphQLMatcher{"subscription", std::nullopt, std::nullopt}};
  // Copied after the rules are set, so the auditing and persisted variants differ from this
  // endpoint only in what is assigned below.
  Endpoint auditing = enforcing;
  auditing.enforcement = Enforcement::audit;
  Endpoint persisted = enforcing;
  persisted.persistedQueriesAllowRegistered = true;
  // The registry entry declares a subscription, a kind the copied rules permit, so a message with
  // hash h1 can pass. h2 is left unregistered.
  persisted.graphqlRegistry["h1"] = {"subscription", "Feed", {"feed"}};
  const auto e = policyWith({enforcing}), a = policyWith({auditing}), p = policyWith({persisted});
  // Sends a hash and no query text, so the kind of operation can only come from the registry.
  const auto startWithHash = [](const std::string& hash) {
    return nlohmann::json{{"type", "start"}, {"id", "7"}, {"payload", {{"extensions", {{"persistedQuery", {{"sha256Hash", hash}}}}}}}}.dump();
  };
  const std::string rejected = "GraphQL WebSocket message rejected: ";
  struct Case {
    // Points at the policies declared above, which must stay alive while the cases run.
    const VizaRovavPolicy* policy;
    std::string text;
    MessageVerdict expected;
  };
  // The auditing policy appears twice: "hello" is still denied because it is malformed, whereas
  // the valid mutation is merely audited, and its reason has no graphql_ws_type prefix. Hash h1 is
  // tried with and without a registry, which shows that the entry makes the difference.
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
  // Audits and permits every operation kind. It is listed first where it is used, so it is the
  // primary endpoint.
  Endpoint anyOperation = endpoint(L7Protocol::websocket, Enforcement::audit);
  anyOperation.gqlRules = {GraphQLMatcher{"*", std::nullopt, std::nullopt}};
  Endpoint queriesOnly = endpoint(L7Protocol::websocket);
  queriesOnly.gqlRules = {GraphQLMatcher{"query", std::nullopt, std::nullopt}};
  Endpoint strictGraphQL = endpoint(L7Protocol::graphql, Enforcement::enforce);
  // Full access with one deny rule: queries pass, and a mutation is refused by the deny rule
  // rather than for want of an allowing one.
  strictGraphQL.access = AccessPreset::full;
  strictGraphQL.gqlDenyRules = {GraphQLMatcher{"mutation", std::nullopt, std::nullopt}};
  Endpoint restAllowsText = endpoint(L7Protocol::rest);
  restAllowsText.rules = {RequestMatcher{"WEBSOCKET_TEXT", "**", {}}};

  // The auditing primary would let the mutation through; the deny comes from the second, enforcing
  // endpoint.
  EXPECT_EQ(decide(policyWith({anyOperation, strictGraphQL}), subscribe("mutation { m }")),
            MessageVerdict::deny("graphql_ws_type=subscribe GraphQL operation blocked by endpoint policy"));
  // The same pair accepts a query, so the refusal above depends on the operation and not on
  // combining the two endpoints.
  EXPECT_EQ(decide(policyWith({anyOperation, strictGraphQL}), subscribe("{ q }")), MessageVerdict::allow());
  // The REST endpoint allows WEBSOCKET_TEXT, yet that does not rescue a mutation the GraphQL rules
  // refuse.
  EXPECT_EQ(decide(policyWith({queriesOnly, restAllowsText}), subscribe("mutation { m }")),
            MessageVerdict::deny("graphql_ws_type=subscribe GraphQL mutation not permitted by policy"));
  // Neither extra endpoint has rules, so judging the pseudo-request against them would end in a
  // refusal. The allow shows that they are skipped.
  EXPECT_EQ(decide(policyWith({queriesOnly, endpoint(L7Protocol::mcp), endpoint(L7Protocol::jsonRPC)}), subscribe("{ q }")),
            MessageVerdict::allow());

  FakeEvaluator bareRoute;
  bareRoute.routeInspectsNothing = true;
  // The query fits the endpoint's own rule, so the refusal stems from the empty inspected list.
  EXPECT_EQ(websocketMessageDecision(policyWith({queriesOnly}), bareRoute, "api.example", 443, "/socket", subscribe("{ q }"),
                                     std::nullopt, false),
            MessageVerdict::deny("graphql_ws_type=subscribe WEBSOCKET_TEXT /socket not permitted by policy"));
  // Same bare route with an auditing primary: the primary's enforcement decides between deny and
  // audit.
  EXPECT_EQ(websocketMessageDecision(policyWith({anyOperation}), bareRoute, "api.example", 443, "/socket", subscribe("{ q }"),
                                     std::nullopt, false),
            MessageVerdict::audit("graphql_ws_type=subscribe WEBSOCKET_TEXT /socket not permitted by policy"));
}

// The decision bound into a client stream, as a relay wires it: allowed
// operations are forwarded, a refused one stops the stream with its text.
TEST(WebSocketMessageDecisionTest, DecidesTheMessagesOfAClientStream) {
  Endpoint queriesOnly = endpoint(L7Protocol::websocket);
  queriesOnly.gqlRules = {GraphQLMatcher{"query", std::nullopt, std::nullopt}};
  // The policy and the evaluator are captured by reference in the stream's callback, so both are
  // declared before the stream and outlive it.
  const VizaRovavPolicy policy = policyWith({queriesOnly});
  const FakeEvaluator evaluator;
  VizaRovavWebSocket::ClientStream stream(
      true,
      [&](const std::string& text) {
        return websocketMessageDecision(policy, evaluator, "api.example", 443, "/socket", text, std::nullopt, false);
      },
      [](const std::string&) {});
  const std::string init = websocket_test::frame(1, R"({"type":"connection_init"})");
  // A compressed message: the payload is raw DEFLATE with its tail stripped, and RSV1 marks it as
  // such.
  const std::string query = websocket_test::frame(1, websocket_test::deflateRaw(subscribe("{ q }")), {.rsv1 = true});
  const std::string mutation = websocket_test::frame(1, subscribe("mutation { m }"));
  // All three messages arrive in one call, so the stream has to split them and stop in the middle
  // of its input.
  auto result = stream.feed(init + query + mutation);
  // The allowed frames come back byte for byte, the query still compressed and masked, and the
  // mutation's frame is absent.
  EXPECT_EQ(result, (VizaRovavWebSocket::ClientStream::FeedResult{init + query, true}));
  EXPECT_EQ(stream.closeReason(), "graphql_ws_type=subscribe GraphQL mutation not permitted by policy");
  // 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(stream.closeCode(), 1008);
}

}  // namespace
}  // namespace halcyte
