#pragma once

// The message inspection of MCP request bodies: the JSON-RPC envelope and
// batch rules of MCP, the `initialize` handshake, the rules of the selected
// protocol revision for every call and its params, and the tool-name rule.
// Every refusal is `MCPInfo::error`; nothing throws. Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "SandboxEngine/inspect/mcp_inspection.h"
#include "SandboxEngine/inspect/mcp_revision.h"

namespace halcyte::vizarovav {

// Deepest nesting of arrays and objects an MCP body may have: far beyond what
// real messages use, and low enough that the recursive params checks cannot
// exhaust the stack.
inline constexpr int mcpMaxNesting = 128;

// The largest batch the one revision that allows batches accepts.
inline constexpr std::size_t mcpMaxBatch = 64;

// The body as the inspection reads it: any JSON value at top level, no
// repeated member names, nesting bounded; absent when it is not such JSON.
std::optional<nlohmann::json> readMCPBody(std::string_view body);

// One JSON-RPC message after the envelope rules.
struct MCPEnvelope {
  enum class Kind { request, notification, result, error };
  Kind kind = Kind::result;
  const nlohmann::json* message = nullptr;  // calls: the whole message
  std::string method;                       // calls only
  const nlohmann::json* params = nullptr;   // calls: the params member, when present

  bool isCall() const { return kind == Kind::request || kind == Kind::notification; }
};

// The envelope of one JSON object, or the text of the rule it breaks.
std::variant<MCPEnvelope, std::string> mcpEnvelope(const nlohmann::json& object);

// The JSON-RPC id rule: a string, or a number (never a boolean) whose value
// is an integer of magnitude below 9.3e18.
bool isValidMCPID(const nlohmann::json& value);

// The `params._meta` rule of 2026-07-28 requests.
std::optional<std::string> validate2026Meta(const nlohmann::json& meta);

// The declared revision of a message, params._meta["io.modelcontextprotocol/protocolVersion"].
const nlohmann::json* declaredVersion(const nlohmann::json& message);

// 1 to 128 characters from A-Z, a-z, 0-9, "_", "." and "-".
bool isStrictToolName(std::string_view name);

MCPInfo inspectMCP(std::string_view body, std::optional<MCPRevision> revision, bool strictToolNames);
// The same over a body already read with `readMCPBody` (absent: not JSON).
MCPInfo inspectMCPValue(const std::optional<nlohmann::json>& body, std::optional<MCPRevision> revision, bool strictToolNames);

}  // namespace halcyte::vizarovav
