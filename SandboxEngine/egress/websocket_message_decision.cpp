/*
 * Decides whether a client's WebSocket text message may pass, must be refused, or is only
 * recorded. The policy is first narrowed to the rules for the calling program, then the endpoint
 * for the upgrade target is looked up. If its primary endpoint has no GraphQL settings, the
 * message is judged as a request with a pseudo method; otherwise `classifyGraphQLWebSocketMessage`
 * parses it and each inspected endpoint gives a verdict on the operations found.
 */
#include "SandboxEngine/egress/websocket_message_decision.h"

#include "SandboxEngine/egress/request_evaluation.h"
#include "SandboxEngine/inspect/inspected_json.h"

namespace halcyte::vizarovav {
namespace {

using VizaRovavWebSocket::MessageVerdict;

// The kind is `operation` because `websocketMessageDecision` allows control messages before it
// looks at `error`; a refusal marked as control would pass.
GraphQLWebSocketMessage refused(std::string type, std::string message) {
  return {GraphQLWebSocketMessage::Kind::operation, std::move(type), {}, GraphQLError{std::move(message)}};
}

// Any one of these settings is enough to have the messages read as GraphQL, so that plain text is
// then refused.
bool hasGraphQLConfiguration(const Endpoint& endpoint) {
  return !endpoint.gqlRules.empty() || !endpoint.gqlDenyRules.empty() || !endpoint.graphqlRegistry.empty() ||
         endpoint.persistedQueriesAllowRegistered;
}

}  // namespace

GraphQLWebSocketMessage classifyGraphQLWebSocketMessage(std::string_view text) {
  // Its payload's extensions are copied into the operation.
  auto value = readInspectedJSON(text, JSONTopLevel::anyValue, kMaxInspectedNesting);
  if (!value) return refused("unknown", "GraphQL WebSocket message is not valid JSON");
  if (!value->is_object()) return refused("unknown", "GraphQL WebSocket message must be a JSON object");
  auto typeMember = value->find("type");
  if (typeMember == value->end() || !typeMember->is_string()) {
    return refused("unknown", "GraphQL WebSocket message missing string type");
  }
  std::string type = typeMember->get<std::string>();
  // Both names start an operation and follow the same path; only the reported type differs.
  if (type == "subscribe" || type == "start") {
    auto id = value->find("id");
    if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return refused(type, "GraphQL WebSocket operation message missing non-empty id");
    }
    auto payload = value->find("payload");
    if (payload == value->end() || !payload->is_object()) {
      return refused(type, "GraphQL WebSocket operation message missing object payload");
    }
    auto op = classifyGraphQLEnvelope(*payload);
    // The classifier's own message is kept together with the type, so the final reason names both.
    if (!op) return refused(type, op.error().message);
    return {GraphQLWebSocketMessage::Kind::operation, std::move(type), {std::move(op).value()}, std::nullopt};
  }
  // Control messages carry no operations, and their payload is not examined here.
  if (type == "connection_init" || type == "connection_terminate" || type == "ping" || type == "pong" ||
      type == "complete" || type == "stop") {
    return {GraphQLWebSocketMessage::Kind::control, std::move(type), {}, std::nullopt};
  }
  // Anything else is refused by default, including types that only a server sends, such as "next".
  return refused(type, "unsupported GraphQL WebSocket client message type \"" + type + "\"");
}

MessageVerdict websocketMessageDecision(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                        std::string_view target, const std::string& text, const std::optional<BinaryIdentity>& identity,
                                        bool enforceBinaries) {
  // With binaries enforced, only the rules that apply to the identity take
  // part. The restricted copy leaves out the source text, which evaluation
  // does not read and which may be megabytes long.
  std::optional<VizaRovavPolicy> filtered;
  if (enforceBinaries) {
    filtered.emplace();
    for (const NetworkRule& rule : policy.networkPolicies) {
      if (applies(rule, identity, true)) filtered->networkPolicies.push_back(rule);
    }
    filtered->middlewares = policy.middlewares;
    filtered->filesystem = policy.filesystem;
  }
  const VizaRovavPolicy& restricted = filtered ? *filtered : policy;
  const auto route = routedEndpoint(restricted, host, port, target);
  // Messages are judged only when the primary endpoint is a WebSocket one; with no route, or
  // another protocol, they pass unexamined.
  if (!route || route->primary.l7 != L7Protocol::websocket) return MessageVerdict::allow();
  const bool primaryEnforces = route->primary.enforcement == Enforcement::enforce;

  if (!hasGraphQLConfiguration(route->primary)) {
    const RequestDecision decision = evaluateRequest(restricted, host, port, webSocketTextMethod, target, {},
                                                               std::nullopt, true, std::nullopt, false);
    if (decision.kind == RequestDecision::Kind::allow) return MessageVerdict::allow();
    // `enforced` separates a refusal that stops the message from one that is only reported.
    return decision.enforced ? MessageVerdict::deny(decision.reason) : MessageVerdict::audit(decision.reason);
  }

  const GraphQLWebSocketMessage message = classifyGraphQLWebSocketMessage(text);
  const std::string prefix = "graphql_ws_type=" + message.type + " ";
  if (message.kind == GraphQLWebSocketMessage::Kind::control) return MessageVerdict::allow();
  // A malformed or unsupported message is denied even when the primary endpoint only audits. This
  // must come before the loop, which would otherwise judge an empty list of operations.
  if (message.error) return MessageVerdict::deny(prefix + "GraphQL WebSocket message rejected: " + message.error->message);

  // Stands in for the message at endpoints without GraphQL settings, using the path and query of
  // the route. The message text itself is not part of it.
  L7Request pseudo;
  pseudo.method = std::string(webSocketTextMethod);
  pseudo.path = route->path;
  pseudo.query = route->query;
  pseudo.bodyComplete = true;

  std::optional<std::string> denial;
  bool denialEnforced = false;
  bool allowed = false;
  for (const Endpoint& endpoint : route->inspected) {
    if (!endpoint.l7) continue;
    EndpointVerdict verdict;
    switch (*endpoint.l7) {
      case L7Protocol::graphql:
        verdict = evaluateGraphQLOps(message.ops, endpoint);
        break;
      case L7Protocol::websocket:
        // Another endpoint on the same route may lack GraphQL settings even though the primary has
        // them, so the choice is made for each endpoint.
        verdict = hasGraphQLConfiguration(endpoint) ? evaluateGraphQLOps(message.ops, endpoint)
                                                    : evaluate(pseudo, endpoint);
        break;
      case L7Protocol::rest:
        verdict = evaluate(pseudo, endpoint);
        break;
      case L7Protocol::mcp:
      case L7Protocol::jsonRPC:
      case L7Protocol::tcp:
        // Leaves the switch and goes on with the next endpoint, so these protocols neither allow
        // nor deny.
        continue;
    }
    switch (verdict.kind) {
      case EndpointVerdict::Kind::reject:
        // A rejection ends the loop at once and is denied whatever the enforcement modes are,
        // unlike a denial, which may end as an audit.
        return MessageVerdict::deny(prefix + verdict.reason.value_or(""));
      case EndpointVerdict::Kind::deny:
        if (!denial) {
          denial = verdict.reason.value_or("");
          // An endpoint that enforces keeps its refusal enforced even when the
          // primary endpoint only audits: the stricter mode wins.
          denialEnforced = primaryEnforces || endpoint.enforcement == Enforcement::enforce;
        }
        break;
      case EndpointVerdict::Kind::allow:
        allowed = true;
        break;
      // No opinion: if no endpoint allows or denies, the default refusal at the end applies.
      case EndpointVerdict::Kind::abstain:
        break;
    }
  }
  // A denial outweighs an allow from another endpoint, whichever of them came first.
  if (denial) return denialEnforced ? MessageVerdict::deny(prefix + *denial) : MessageVerdict::audit(*denial);
  if (allowed) return MessageVerdict::allow();
  // Reached when no endpoint gave an opinion. The message is then not permitted, and the primary
  // endpoint's mode decides between denying and auditing it.
  const std::string reason = "WEBSOCKET_TEXT " + route->path + " not permitted by policy";
  return primaryEnforces ? MessageVerdict::deny(prefix + reason) : MessageVerdict::audit(prefix + reason);
}

}  // namespace halcyte::vizarovav
