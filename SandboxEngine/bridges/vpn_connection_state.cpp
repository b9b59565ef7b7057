/*
 * Maps the agent's word to a state by exact, case-sensitive comparison; an error text sent with
 * any word but "error" is ignored.
 */
#include "SandboxEngine/bridges/vpn_connection_state.h"

namespace halcyte {

VPNConnectionState VPNConnectionState::fromAgentWord(std::string_view word, const std::string* errorText) {
  if (word == "connected") return connected();
  if (word == "connecting") return connecting();
  if (word == "disconnected") return disconnected();
  if (word == "not_installed") return notInstalled();
  if (word == "error") return error(errorText ? *errorText : "unknown error");
  return unknown();
}

}  // namespace halcyte
