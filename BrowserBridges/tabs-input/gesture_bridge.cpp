/*
 * Turns pinch steps into wheel messages: sendPinchZoom adds each step to a running sum, and flush
 * sends the sum with the latest position, at once or from a timer when the last send was too
 * recent.
 */
#include "BrowserBridges/tabs-input/gesture_bridge.h"

#include <cmath>

#include "SandboxEngine/bridges/pointer_wire_queue.h"

namespace halcyte {

GestureBridge::GestureBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor)
    : executor_(mainExecutor),
      delivery_(GuestInputDelivery::forDevice(socketDevice, mainExecutor)),
      alive_(std::make_shared<GestureBridge*>(this)) {}

nlohmann::json GestureBridge::zoomMessage(double magnification, int x, int y) {
  return {{"type", "wheel"},
          {"x", std::to_string(x)},
          {"y", std::to_string(y)},
          {"deltaX", "0"},
          {"deltaY", PointerWireQueue::formatDouble(magnification * kDeltaPerMagnification)},
          {"ctrl", "1"}};
}

void GestureBridge::sendPinchZoom(double magnification, int guestX, int guestY) {
  // A NaN would pass the size test in flush, since comparisons with it are false, and end up in
  // deltaY.
  if (!std::isfinite(magnification)) return;
  pendingMagnification_ += magnification;
  lastGuestX_ = guestX;
  lastGuestY_ = guestY;
  auto now = executor_.now();
  if (!lastSendTime_ || now - *lastSendTime_ >= kMinInterval) return flush();
  // The running timer picks this step up: 0.02 and then 0.03 within one interval go out as 0.05,
  // about -7.5 in deltaY.
  if (pendingFlush_.active()) return;
  std::weak_ptr<GestureBridge*> alive = alive_;
  pendingFlush_ = ScopedTimer(executor_, executor_.startTimer(kMinInterval - (now - *lastSendTime_), [alive] {
    if (auto self = alive.lock()) (*self)->flush();
  }));
}

void GestureBridge::flush() {
  pendingFlush_.cancel();
  if (std::fabs(pendingMagnification_) <= kMinMagnification) return;  // carried into the next flush
  double sum = pendingMagnification_;
  pendingMagnification_ = 0;
  lastSendTime_ = executor_.now();
  // Held weakly, so a callback that runs after the bridge is gone does nothing.
  std::weak_ptr<GestureBridge*> alive = alive_;
  routing.route(zoomMessage(sum, lastGuestX_, lastGuestY_), [alive](const nlohmann::json& message) {
    auto self = alive.lock();
    if (!self) return;
    if (auto text = GuestInputDelivery::compactText(message)) (*self)->delivery_->deliver(std::move(*text));
  });
}

}  // namespace halcyte
