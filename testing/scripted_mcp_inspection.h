#pragma once

// A scripted stand-in for the MCP inspectors, for tests of request
// evaluation. The body is read as JSON-RPC: every message with a "method" is
// a call (tools/call names its tool by params.name), every other message a
// response. Units, allow and deny rules follow the inspectors' contract: a
// batch with calls splits into a response unit (when it carries responses)
// and one unit per call; GET allows only a bare event stream; POST allows
// responses and calls that an allow rule names; deny rules need a method
// pattern and, when they list tools, a matching tool. A test may script a
// transport refusal for every request with `rejection`.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/inspect/mcp_inspection.h"
#include "SandboxEngine/matching/rego_glob.h"

namespace halcyte::testing {

class ScriptedMCPInspection final : public vizarovav::MCPInspection {
 public:
  std::optional<vizarovav::MCPRejection> rejection;

  Result<vizarovav::MCPInfo, vizarovav::MCPRejection> transportInspect(const vizarovav::L7Request& request,
                                                                        const vizarovav::Endpoint& endpoint) const override {
    using vizarovav::MCPRejection;
    if (rejection) return fail(*rejection);
    const std::string body = request.body.value_or("");
    if (!request.bodyComplete || static_cast<int64_t>(body.size()) > endpoint.mcp.maxBody) {
      return fail(MCPRejection{400, "MCP request body exceeds the " + std::to_string(endpoint.mcp.maxBody) +
                                        "-byte inspection limit"});
    }
    vizarovav::MCPInfo info;
    if (request.method == "GET" && body.empty()) {
      info.receiveStream = true;
      return info;
    }
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_array())) {
      return fail(MCPRejection{400, "MCP request is not valid JSON-RPC"});
    }
    info.isBatch = value.is_array();
    for (const auto& message : info.isBatch ? value : nlohmann::json::array({value})) {
      if (!message.is_object()) return fail(MCPRejection{400, "MCP request is not valid JSON-RPC"});
      auto method = message.find("method");
      if (method == message.end() || !method->is_string()) {
        info.hasResponse = true;
        continue;
      }
      vizarovav::MCPCall call{method->get<std::string>(), std::nullopt, vizarovav::MCPCall::Classification::available};
      auto params = message.find("params");
      if (call.method == "tools/call" && params != message.end() && params->is_object() && params->contains("name") &&
          (*params)["name"].is_string()) {
        call.tool = (*params)["name"].get<std::string>();
      }
      info.calls.push_back(std::move(call));
    }
    return info;
  }

  std::vector<vizarovav::MCPUnit> units(const vizarovav::MCPInfo& info) const override {
    std::vector<vizarovav::MCPUnit> result;
    if (info.isBatch && !info.calls.empty()) {
      if (info.hasResponse) result.push_back({std::nullopt, true, false});
      for (const auto& call : info.calls) result.push_back({call, false, false});
      return result;
    }
    std::optional<vizarovav::MCPCall> first;
    if (!info.calls.empty()) first = info.calls.front();
    result.push_back({first, info.hasResponse, info.receiveStream});
    return result;
  }

  bool allows(const vizarovav::MCPUnit& unit, std::string_view httpMethod,
              const vizarovav::Endpoint& endpoint) const override {
    if (httpMethod == "GET") return !unit.call && unit.receiveStream && !unit.hasResponse;
    if (httpMethod != "POST") return false;
    if (unit.hasResponse) return true;
    if (!unit.call) return false;
    for (const auto& rule : endpoint.rpcRules) {
      if (rule.method && *rule.method != "*" && !glob(*rule.method, unit.call->method)) continue;
      if (rule.tool && !rule.tool->empty() && !anyTool(*rule.tool, unit.call->tool)) continue;
      return true;
    }
    return false;
  }

  bool denies(const vizarovav::MCPUnit& unit, std::string_view httpMethod,
              const vizarovav::Endpoint& endpoint) const override {
    if (httpMethod != "POST" || !unit.call) return false;
    for (const auto& rule : endpoint.rpcDenyRules) {
      if (!rule.method || !glob(*rule.method, unit.call->method)) continue;
      if (rule.tool && (rule.tool->empty() || !anyTool(*rule.tool, unit.call->tool))) continue;
      return true;
    }
    return false;
  }

 private:
  static bool glob(const std::string& pattern, const std::string& value) { return RegoGlob::match(pattern, {}, value); }
  static bool anyTool(const std::vector<std::string>& patterns, const std::optional<std::string>& tool) {
    if (!tool) return false;
    for (const auto& p : patterns) {
      if (glob(p, *tool)) return true;
    }
    return false;
  }
};

}  // namespace halcyte::testing
