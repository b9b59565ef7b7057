#pragma once

// The checks of the MCP inspection fuzzer, also replayed over its seed corpus
// by the tests. Feeds arbitrary bytes to the MCP inspectors. The first byte
// selects the target and its settings:
//  - low bit 0: `inspectMCP` on the rest, under the revision the next bits
//    choose (or none) and with strict tool names on or off;
//  - low bit 1: `mcpTransportInspect` on a request whose method and endpoint
//    revisions the next bits choose; the rest is "name: value" header lines,
//    a blank line, then the body. Accepted requests go through the units and
//    the allow and deny rules.
// Nothing may crash, hang or exhaust the stack, and results keep their shape.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "SandboxEngine/inspect/mcp_message.h"
#include "SandboxEngine/inspect/mcp_transport.h"

namespace halcyte::fuzz {

namespace mcpcheck {
using namespace vizarovav;

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

inline void checkInfo(const MCPInfo& info) {
  if (info.error) check(info.calls.empty() && !info.hasResponse && !info.httpName && !info.hasHTTPMetadata);
  check(info.hasHTTPMetadata == info.httpMethod.has_value());
}

}  // namespace mcpcheck

inline void mcpInspection(std::string_view bytes) {
  using namespace vizarovav;
  using mcpcheck::check;
  using mcpcheck::checkInfo;
  if (bytes.empty()) return;
  const auto selector = static_cast<uint8_t>(bytes[0]);
  const std::string_view rest = bytes.substr(1);
  if ((selector & 1) == 0) {
    const int choice = (selector >> 1) % 5;
    std::optional<MCPRevision> revision;
    if (choice < 4) revision = MCPRevision(MCPRevision::allCases[choice]);
    checkInfo(inspectMCP(rest, revision, (selector & 0x80) != 0));
    return;
  }
  L7Request request;
  static const char* const methods[] = {"POST", "GET", "DELETE", "post"};
  request.method = methods[(selector >> 1) & 3];
  request.path = "/mcp";
  request.bodyComplete = true;
  const size_t split = rest.find("\n\n");
  std::string_view head = rest.substr(0, split);
  if (split != std::string_view::npos) request.body = std::string(rest.substr(split + 2));
  while (!head.empty()) {
    const size_t end = head.find('\n');
    const std::string_view line = head.substr(0, end);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  Endpoint endpoint;
  endpoint.l7 = L7Protocol::mcp;
  endpoint.mcp.versions.clear();
  for (int i = 0; i < 4; ++i) {
    if (selector & (8 << i)) endpoint.mcp.versions.emplace_back(MCPRevision(MCPRevision::allCases[i]).rawValue());
  }
  endpoint.mcp.maxBody = 4096;
  endpoint.rpcRules = {RPCMatcher{"tools/*", std::nullopt}, RPCMatcher{std::nullopt, std::vector<std::string>{"get_*"}}};
  endpoint.rpcDenyRules = {RPCMatcher{"tools/call", std::vector<std::string>{"delete_*"}}};
  const auto result = mcpTransportInspect(request, endpoint);
  if (!result) {
    const int status = result.error().status;
    check(status == 400 || status == 403 || status == 405);
    return;
  }
  checkInfo(result.value());
  check(!result.value().error);
  const auto units = mcpUnits(result.value());
  check(!units.empty());
  for (const MCPUnit& unit : units) {
    (void)mcpDenies(unit, request.method, endpoint);
    (void)mcpAllows(unit, request.method, endpoint);
  }
}

}  // namespace halcyte::fuzz
