#pragma once

// Turns the host's vertical wheel deltas over one window into coarse scroll
// steps for the guest's scroll agent (virtio-socket port 5008): the deltas
// accumulate, and at most 60 times a second "up" or "down", a blank, the
// number of 24-point steps and a line feed go out, each message on a
// connection of its own that is closed right after the write. The direction
// follows the host's natural-scrolling preference, read once. The window's
// toolkit feeds handle() and keeps the events from the window's own views.
//
// Lives on the main sequence; the socket device must outlive the bridge.

#include <memory>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class ScrollBridge {
 public:
  static constexpr VsockPort vsockPort = 5008;
  static constexpr double kPointsPerStep = 24;
  // One message never asks for more steps than this.
  static constexpr long kMaxSteps = 1'000'000;
  static constexpr MainExecutor::Duration kMinInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

  ScrollBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, HostSettings& host = HostSettings::current(),
               const UserDefaults& defaults = UserDefaults::standard());
  ~ScrollBridge();
  ScrollBridge(const ScrollBridge&) = delete;
  ScrollBridge& operator=(const ScrollBridge&) = delete;

  // One vertical delta in points, with the sign the host reports.
  void handle(double deltaY);

  bool naturalScrolling() const { return naturalScrolling_; }
  double pendingPixels() const { return pendingPixels_; }

  // The message for a positive or negative accumulation of `steps` steps.
  static std::string message(bool pendingPositive, bool naturalScrolling, long steps);

 private:
  void flush();

  SocketDevice& device_;
  MainExecutor& executor_;
  std::shared_ptr<ScrollBridge*> alive_;
  bool naturalScrolling_;
  double pendingPixels_ = 0;
  std::optional<MainExecutor::Clock::time_point> lastSendTime_;
  ScopedTimer pendingFlush_;
};

}  // namespace halcyte
