/*
 * Binds the MCPInspection interface to the free functions of mcp_transport.h; the overrides
 * forward their arguments unchanged and the class holds no state.
 */
#include "SandboxEngine/inspect/mcp_inspection.h"

#include "SandboxEngine/inspect/mcp_transport.h"

namespace halcyte::vizarovav {
namespace {

class EngineMCPInspection final : public MCPInspection {
 public:
  Result<MCPInfo, MCPRejection> transportInspect(const L7Request& request, const Endpoint& endpoint) const override {
    return mcpTransportInspect(request, endpoint);
  }
  std::vector<MCPUnit> units(const MCPInfo& info) const override { return mcpUnits(info); }
  bool allows(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint) const override {
    return mcpAllows(unit, httpMethod, endpoint);
  }
  bool denies(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint) const override {
    return mcpDenies(unit, httpMethod, endpoint);
  }
};

}  // namespace

const MCPInspection& mcpInspection() {
  // Built on the first call, which the language makes safe across threads. Callers share this one
  // instance and do not own it.
  static const EngineMCPInspection inspection;
  return inspection;
}

}  // namespace halcyte::vizarovav
