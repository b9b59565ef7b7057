#pragma once

// What request evaluation needs of the MCP inspectors: the transport check of
// one request against one endpoint, the units it splits an exchange into, and
// the allow and deny rules of an endpoint for one unit. Request evaluation
// takes an `MCPInspection`; the engine's own is `mcpInspection()`.
//
// Implementations are immutable; every member is pure and may be called from
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/vizarovav_model.h"

namespace halcyte::vizarovav {

// One call of an MCP request body.
struct MCPCall {
  enum class Classification { available, extension };
  std::string method;
  std::optional<std::string> tool;  // tools/call: params.name when it is a string
  Classification classification = Classification::available;
  bool operator==(const MCPCall&) const = default;
};

// The inspected exchange; request evaluation only hands it back to `units`.
struct MCPInfo {
  std::vector<MCPCall> calls;
  bool isBatch = false;
  bool receiveStream = false;
  bool hasResponse = false;
  std::optional<std::string> error;
  std::optional<std::string> httpMethod;
  std::optional<std::string> httpName;
  bool hasHTTPMetadata = false;
  bool operator==(const MCPInfo&) const = default;
};

// What the rules of an endpoint are matched against.
struct MCPUnit {
  std::optional<MCPCall> call;
  bool hasResponse = false;
  bool receiveStream = false;
  bool operator==(const MCPUnit&) const = default;
};

// The refusal of the transport step: an HTTP status (400, 403 or 405) and the text.
struct MCPRejection {
  int status = 400;
  std::string reason;
  bool operator==(const MCPRejection&) const = default;
};

class MCPInspection {
 public:
  virtual ~MCPInspection() = default;

  virtual Result<MCPInfo, MCPRejection> transportInspect(const L7Request& request, const Endpoint& endpoint) const = 0;
  virtual std::vector<MCPUnit> units(const MCPInfo& info) const = 0;
  virtual bool allows(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint) const = 0;
  virtual bool denies(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint) const = 0;
};

// The engine's MCP inspection: the transport and message rules of the MCP
// inspectors (SandboxEngine/inspect/mcp_transport.h).
const MCPInspection& mcpInspection();

}  // namespace halcyte::vizarovav
