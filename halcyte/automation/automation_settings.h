#pragma once

// The user defaults that start the automation server and say where it
// listens. None is registered with a default: an absent key reads as false,
// 0 or absent.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/settings/user_defaults.h"

namespace halcyte {

struct AutomationSettings {
  static constexpr const char* kEnabledKey = "automation.enabled";
  static constexpr const char* kPortKey = "automation.port";
  static constexpr const char* kBindAddressKey = "automation.bindAddress";

  bool enabled = false;
  // The port to listen on: 9222 when the stored value is 0 or absent; none
  // when the stored value lies outside 0 to 65535 (see storedPort).
  std::optional<std::uint16_t> port;
  std::int64_t storedPort = 0;
  std::string bindAddress;  // "127.0.0.1" when absent

  static AutomationSettings read(const UserDefaults& defaults);
};

}  // namespace halcyte
