#pragma once

// Per MCP protocol revision, what each known method is: who may send it,
// whether it is a request, whether its params are required and which params
// check applies. The tables are built once on first use
// (safe when first uses race) and are read-only afterwards.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SandboxEngine/policy/mcp_protocol_revision.h"

namespace halcyte::vizarovav {

// One known method.
struct MethodRule {
  std::string name;
  bool isRequest = true;         // carries an id; else a notification
  MCPRevisionSet clientToServer;  // revisions in which a client may send it
  MCPRevisionSet requiredParams;  // revisions in which it must carry params

  // The params check of the method (`params` a parsed object): nothing when
  // acceptable, else the text of the first problem.
  std::optional<std::string> validate(const nlohmann::json& params, MCPRevision revision) const;
};

using MCPMethodTable = std::map<std::string, MethodRule, std::less<>>;

// The 35 known methods, keyed by name.
const MCPMethodTable& methodRules();
// Method name to params validator name.
const std::map<std::string, std::string, std::less<>>& validatorNames();
// Methods defined for the server-to-client direction, with their revisions.
const std::map<std::string, MCPRevisionSet, std::less<>>& serverToClient();

// Lookups by method name, compared as Unicode text (canonically equivalent
// names are equal; no case folding, no trimming).
const MethodRule* methodRule(std::string_view method);
MCPRevisionSet serverToClientRevisions(std::string_view method);
// "Object" for a method without an entry.
std::string_view validatorName(std::string_view method);

}  // namespace halcyte::vizarovav
