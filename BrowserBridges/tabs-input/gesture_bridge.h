#pragma once

// Pinch zoom over one browser window: the magnification steps of a gesture
// are summed and sent, at most sixty times a second, to the guest's input
// agent (port 5007) as a wheel message with Control held, which zooms the
// page. Every value of the message is a string:
//   {"type":"wheel","x":"<x>","y":"<y>","deltaX":"0","deltaY":"<sum * -150>","ctrl":"1"}
// with "targetId" added when a target provider is set.
//
// Main sequence only, timed on the executor's clock; the socket device must
// outlive the bridge.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "BrowserBridges/tabs-input/guest_input_delivery.h"
#include "Platform/core/main_executor.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class GestureBridge {
 public:
  static constexpr MainExecutor::Duration kMinInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
  // Sums of this size or less wait for the next step.
  static constexpr double kMinMagnification = 0.0001;
  static constexpr double kDeltaPerMagnification = -150;

  GestureBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor);
  GestureBridge(const GestureBridge&) = delete;
  GestureBridge& operator=(const GestureBridge&) = delete;

  // One step of a magnification gesture (the change since the previous
  // step) at a guest display position.
  void sendPinchZoom(double magnification, int guestX, int guestY);

  GuestInputRouting routing;

  double pendingMagnification() const { return pendingMagnification_; }

  // The zoom message for a summed magnification at a position.
  static nlohmann::json zoomMessage(double magnification, int x, int y);

 private:
  void flush();

  MainExecutor& executor_;
  std::shared_ptr<GuestInputDelivery> delivery_;
  std::shared_ptr<GestureBridge*> alive_;
  double pendingMagnification_ = 0;
  int lastGuestX_ = 0;
  int lastGuestY_ = 0;
  std::optional<MainExecutor::Clock::time_point> lastSendTime_;
  ScopedTimer pendingFlush_;
};

}  // namespace halcyte
