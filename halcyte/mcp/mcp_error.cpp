/*
 * Builds each error's user-facing text once, at construction, from its kind and detail, so
 * description() and what() return stored text.
 */
#include "halcyte/mcp/mcp_error.h"

namespace halcyte {
namespace {

std::string mcpErrorDescribe(MCPError::Kind kind, const std::string& detail) {
  switch (kind) {
    case MCPError::Kind::missingParam:
      return "Missing required parameter: " + detail;
    case MCPError::Kind::apiFailed:
      return detail;
    case MCPError::Kind::cdpFailed:
      return "CDP: " + detail;
    case MCPError::Kind::unknownTool:
      return "Unknown tool: " + detail;
  }
  return detail;
}

}  // namespace

// Members initialise in declaration order, so description_ reads kind_ and detail_ after they are
// set.
MCPError::MCPError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(mcpErrorDescribe(kind_, detail_)) {}

}  // namespace halcyte
