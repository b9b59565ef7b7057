#pragma once

// The host's audio defaults in memory: a set of known devices per direction
// and the current default of each. The devices' queue calls it from a worker
// thread: a test fills `devices` and `defaults` before the first change and
// reads the defaults back with defaultFor().

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "halcyte/delegate/media_devices.h"

namespace halcyte::testing {

class FakeMediaDevices final : public MediaDevices {
 public:
  using MediaDevices::MediaDevices;

  std::optional<std::string> defaultDevice(Direction direction) override {
    std::lock_guard lock(mutex_);
    auto it = defaults.find(direction);
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  void setDefaultDevice(Direction direction, const std::string& deviceID) override {
    std::lock_guard lock(mutex_);
    if (devices[direction].count(deviceID)) defaults[direction] = deviceID;
  }
  std::string defaultFor(Direction direction) {
    std::lock_guard lock(mutex_);
    return defaults[direction];
  }

  std::map<Direction, std::set<std::string>> devices;
  std::map<Direction, std::string> defaults;

 private:
  std::mutex mutex_;
};

}  // namespace halcyte::testing
