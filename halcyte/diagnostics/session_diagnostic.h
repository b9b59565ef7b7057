#pragma once

// One browser window's card in the VM services diagnostics window: each host
// service that talks to a guest agent over a virtio socket, its port and
// whether its guest side is connected. A plain value made fresh on each call.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"

namespace halcyte {

struct VsockServiceStatus {
  enum class State { listening, connected, disabled };

  std::string id;  // the session's upper-case id and the service's suffix
  std::string name;
  std::uint32_t port = 0;
  State state = State::disabled;

  // "Listening", "Connected", "Disabled".
  static const char* stateName(State state);
  bool operator==(const VsockServiceStatus&) const = default;
};

struct SessionDiagnostic {
  UUID id;
  std::string name;  // the profile's name, or "Ephemeral"
  std::vector<VsockServiceStatus> services;
  bool operator==(const SessionDiagnostic&) const = default;
};

}  // namespace halcyte
