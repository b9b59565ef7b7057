#pragma once

// Request evaluation of a sandbox policy: each request of an intercepted
// connection is routed to its endpoints and judged by their layer-7 rules
// (REST, WebSocket, JSON-RPC, GraphQL, MCP). The answer is `allow` or a
// violation naming the reason, the deciding rule and whether it is enforced
// (refused) or only audited (reported). Also the check of HTTP upgrade
// requests and the WebSocket routing test.
//
// Everything is a pure function of the policy value and the arguments; any
// thread may call it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/egress/connection_evaluation.h"
#include "SandboxEngine/inspect/mcp_inspection.h"
#include "SandboxEngine/policy/endpoint_verdict.h"

namespace halcyte::vizarovav {

// `method` in any case and `target` as received; `body` holds the bytes read
// so far (absent: no body), `bodyComplete` whether they are all of it.
RequestDecision evaluateRequest(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                std::string_view method, std::string_view target,
                                const std::map<std::string, std::string>& headers,
                                const std::optional<std::string>& body, bool bodyComplete,
                                const std::optional<BinaryIdentity>& identity, bool enforceBinaries,
                                const MCPInspection& mcp = mcpInspection());

// One endpoint's verdict on a request with an upper-case method and a canonical path.
EndpointVerdict evaluate(const L7Request& request, const Endpoint& endpoint, const MCPInspection& mcp = mcpInspection());

// The decision for a request whose primary endpoint speaks MCP.
RequestDecision evaluateMCPRequest(const L7Request& request, const RuleMatch& primary,
                                   const std::vector<RuleMatch>& inspected, bool enforced, const MCPInspection& mcp);

// Whether a REST matcher matches the request.
bool matcherMatches(const RequestMatcher& matcher, const L7Request& request);

// Why an upgrade request (its head: request line and header lines separated
// by CR LF) is refused on the endpoint it routes to; absent when it may proceed.
std::optional<std::string> unsupportedUpgradeDetail(const VizaRovavPolicy& policy, std::string_view host,
                                                    uint16_t port, std::string_view target,
                                                    std::string_view headerBlock,
                                                    const std::optional<BinaryIdentity>& identity,
                                                    bool enforceBinaries);

// Whether the request routes to a primary endpoint of protocol websocket.
bool routesToWebSocket(const VizaRovavPolicy& policy, std::string_view host, uint16_t port, std::string_view target);

}  // namespace halcyte::vizarovav
