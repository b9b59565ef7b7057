#pragma once

// The streamable-HTTP transport rules of MCP endpoints: the body limit, the
// event-stream GET, the protocol-revision header against the revisions an
// endpoint allows, POST-only for 2026-07-28 and the agreement of its metadata
// headers with the body; then the units an exchange splits into and the
// endpoint's allow and deny rules for one unit. Pure; safe on any thread.

#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/inspect/mcp_inspection.h"

namespace halcyte::vizarovav {

// The inspected request, or the refusal (status 400, 403 or 405 and reason).
Result<MCPInfo, MCPRejection> mcpTransportInspect(const L7Request& request, const Endpoint& endpoint);

// At least one unit: for a batch with calls, a unit for its responses (when it
// has any) and one per call; otherwise one unit with the first call.
std::vector<MCPUnit> mcpUnits(const MCPInfo& info);

bool mcpAllows(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint);
bool mcpDenies(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint);

}  // namespace halcyte::vizarovav
