#pragma once

// The host's audio defaults in memory: a set of known devices per direction
// and the current default of each.

#include <map>
#include <set>
#include <string>

#include "halcyte/app/media_devices.h"

namespace halcyte::testing {

class FakeMediaDevices final : public MediaDevices {
 public:
  std::optional<std::string> defaultDevice(Direction direction) override {
    auto it = defaults.find(direction);
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  void setDefaultDevice(Direction direction, const std::string& deviceID) override {
    if (devices[direction].count(deviceID)) defaults[direction] = deviceID;
  }

  std::map<Direction, std::set<std::string>> devices;
  std::map<Direction, std::string> defaults;
};

}  // namespace halcyte::testing
