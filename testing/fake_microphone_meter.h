#pragma once

// MicrophoneMeter for tests: records which input it meters; the test hands
// levels (or whole synthetic buffers) to the running meter.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halcyte/media/microphone_meter.h"

namespace halcyte::testing {

class FakeMicrophoneMeter final : public MicrophoneMeter {
 public:
  bool start(const std::optional<std::string>& deviceID, LevelHandler onLevel) override {
    started.push_back(deviceID);
    if (!format.meterable()) return false;
    handler_ = std::move(onLevel);
    return true;
  }
  void stop() override { handler_ = nullptr; }

  bool running() const { return static_cast<bool>(handler_); }
  // One buffer in `format`, as the capture would deliver it.
  void deliver(std::span<const std::byte> buffer) {
    if (handler_) handler_(microphoneLevel(buffer, format));
  }

  AudioBufferFormat format{AudioBufferFormat::Sample::float32, 1, 48000};
  std::vector<std::optional<std::string>> started;

 private:
  LevelHandler handler_;
};

}  // namespace halcyte::testing
