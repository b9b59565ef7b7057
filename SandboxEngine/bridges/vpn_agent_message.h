#pragma once

// One line from a guest VPN control agent: a JSON object with a string
// member "type". The other members the host reads are optional; a member of
// the wrong JSON type counts as absent.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

struct VPNAgentMessage {
  std::string type;
  std::optional<std::string> state;  // "status"
  std::optional<std::string> error;  // "status", "enable", "disable", "error"
  std::optional<bool> ok;            // "enable", "disable"

  // Absent for a line that is not valid JSON, not an object, or has no
  // string "type".
  static std::optional<VPNAgentMessage> parse(std::string_view line);
};

}  // namespace halcyte
