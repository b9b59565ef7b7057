#pragma once

// One browser window's row in the VM services diagnostics window: its
// virtio-socket services and their states.

#include <cstdint>
#include <string>
#include <vector>

namespace halcyte {

struct SessionDiagnostic {
  struct Service {
    std::string label;
    std::uint32_t port = 0;
    std::string state;
    bool operator==(const Service&) const = default;
  };
  std::string id;
  std::string name;  // the profile's name, or "Ephemeral"
  std::vector<Service> services;
  bool operator==(const SessionDiagnostic&) const = default;
};

}  // namespace halcyte
