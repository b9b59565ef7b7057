/*
 * Turns one line of guest text into a VPNAgentMessage, checking the JSON type of each member
 * before reading it.
 */
#include "SandboxEngine/bridges/vpn_agent_message.h"

#include <nlohmann/json.hpp>

#include "Platform/core/outside_json.h"

namespace halcyte {
namespace {

constexpr int kMaxMessageNesting = 8;

}  // namespace

std::optional<VPNAgentMessage> VPNAgentMessage::parse(std::string_view line) {
  // The agent's messages are flat objects; a few levels spare.
  auto json = parseOutsideJSON(line, kMaxMessageNesting);
  if (!json.is_object()) return std::nullopt;  // also the parser's "discarded" value
  auto type = json.find("type");
  // Checked before the read below, since get<std::string>() throws on a value of another type.
  if (type == json.end() || !type->is_string()) return std::nullopt;
  VPNAgentMessage message;
  message.type = type->get<std::string>();
  if (auto it = json.find("state"); it != json.end() && it->is_string()) message.state = it->get<std::string>();
  if (auto it = json.find("error"); it != json.end() && it->is_string()) message.error = it->get<std::string>();
  // A wrong type leaves the member absent without rejecting the line: {"type":"enable","ok":"yes"}
  // parses with ok empty.
  if (auto it = json.find("ok"); it != json.end() && it->is_boolean()) message.ok = it->get<bool>();
  return message;
}

}  // namespace halcyte
