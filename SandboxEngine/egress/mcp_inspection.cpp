/*
 * Supplies an MCPInspection that refuses all MCP traffic: the transport step fails with 403, and
 * the later questions, if asked anyway, allow nothing and deny everything.
 */
#include "SandboxEngine/egress/mcp_inspection.h"

namespace halcyte::vizarovav {
namespace {

class UnavailableMCPInspection final : public MCPInspection {
 public:
  Result<MCPInfo, MCPRejection> transportInspect(const L7Request&, const Endpoint&) const override {
    return fail(MCPRejection{403, "MCP inspection is not available"});
  }
  std::vector<MCPUnit> units(const MCPInfo&) const override { return {}; }
  bool allows(const MCPUnit&, std::string_view, const Endpoint&) const override { return false; }
  bool denies(const MCPUnit&, std::string_view, const Endpoint&) const override { return true; }
};

}  // namespace

// One shared object, built on the first call, so callers may hold the reference.
const MCPInspection& mcpInspection() {
  static const UnavailableMCPInspection inspection;
  return inspection;
}

}  // namespace halcyte::vizarovav
