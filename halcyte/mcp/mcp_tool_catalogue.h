#pragma once

// The tool catalogue: 18 tools always, 9 more with --debug, in the order
// tools/list shows them, each with its input schema.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace halcyte::mcp {

// The host name the trace tools' descriptions give as an example.
inline constexpr const char* kExampleHostname = "example.com";

// {"type": T, "description": D}, with the marker "_required": true for a
// required argument (tool() removes it).
nlohmann::json prop(const std::string& type, const std::string& description, bool required = false);

// {"name", "description", "inputSchema": {"type": "object", "properties",
// "required" (the marked names, left out when none)}}.
nlohmann::json tool(const std::string& name, const std::string& description,
                    std::map<std::string, nlohmann::json> properties = {});

// The descriptions in catalogue order; the debug tools only when `debug`.
nlohmann::json toolDefinitions(bool debug);

// True for the tools listed and dispatched only with --debug.
bool isDebugTool(const std::string& name);

}  // namespace halcyte::mcp
