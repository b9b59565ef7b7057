#pragma once

// The decision on one client text message of an inspected WebSocket connection
// under a sandbox policy: the endpoint the connection was routed to judges it
// either as a GraphQL-over-WebSocket message (graphql-ws and
// subscriptions-transport-ws), when the endpoint carries GraphQL rules, or as a
// pseudo-request "WEBSOCKET_TEXT" on the connection's target. Pure; safe on any
// thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/inspect/graphql_rules.h"
#include "SandboxEngine/inspect/websocket_client_stream.h"
#include "SandboxEngine/policy/endpoint_verdict.h"

namespace halcyte::vizarovav {

// The classification of one text message.
struct GraphQLWebSocketMessage {
  enum class Kind {
    control,    // starts no operation; always allowed
    operation,  // starts an operation, or is not acceptable (`error` set)
  };
  Kind kind = Kind::control;
  std::string type;  // the message type; "unknown" when there is none
  std::vector<GraphQLRequestOp> ops;
  std::optional<GraphQLError> error;

  bool operator==(const GraphQLWebSocketMessage&) const = default;
};

GraphQLWebSocketMessage classifyGraphQLWebSocketMessage(std::string_view text);

// The method name under which a client text message is matched.
inline constexpr std::string_view webSocketTextMethod = "WEBSOCKET_TEXT";

VizaRovavWebSocket::MessageVerdict websocketMessageDecision(const VizaRovavPolicy& policy, std::string_view host,
                                                            uint16_t port, std::string_view target,
                                                            const std::string& text,
                                                            const std::optional<BinaryIdentity>& identity,
                                                            bool enforceBinaries);

}  // namespace halcyte::vizarovav
