/*
 * Adds up wheel deltas and sends them to the guest as whole steps. handle() flushes at once if the
 * last message is old enough, and otherwise leaves one timer to do it; flush() sends and restarts
 * the interval.
 */
#include "SandboxEngine/bridges/scroll_bridge.h"

#include <sys/socket.h>

#include <cmath>

#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

ScrollBridge::ScrollBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, HostSettings& host,
                           const UserDefaults& defaults)
    : device_(socketDevice),
      executor_(mainExecutor),
      alive_(std::make_shared<ScrollBridge*>(this)),
      naturalScrolling_(VMConfig::detectNaturalScrolling(host, defaults)) {}

ScrollBridge::~ScrollBridge() = default;  // the timer cancels itself

// The inequality acts as an exclusive or: a positive sum with natural scrolling on gives "down",
// and with it off "up".
std::string ScrollBridge::message(bool pendingPositive, bool naturalScrolling, long steps) {
  return std::string(pendingPositive != naturalScrolling ? "up" : "down") + " " + std::to_string(steps) + "\n";
}

void ScrollBridge::handle(double deltaY) {
  // A NaN added to the sum would stay there and spoil later deltas.
  if (!std::isfinite(deltaY)) return;
  pendingPixels_ += deltaY;
  auto now = executor_.now();
  if (!lastSendTime_ || now - *lastSendTime_ >= kMinInterval) return flush();
  if (pendingFlush_.active()) return;
  // The timer holds a weak reference, so a callback that runs after the bridge is gone does
  // nothing.
  std::weak_ptr<ScrollBridge*> alive = alive_;
  auto wait = kMinInterval - (now - *lastSendTime_);
  pendingFlush_ = ScopedTimer(executor_, executor_.startTimer(wait, [alive] {
    if (auto self = alive.lock()) (*self)->flush();
  }));
}

void ScrollBridge::flush() {
  pendingFlush_.cancel();
  double magnitude = std::fabs(pendingPixels_);
  if (magnitude < 1) return;
  double whole = std::floor(magnitude / kPointsPerStep);
  if (whole < 1) return;  // stays accumulated
  // The cap is applied before the cast, because converting an infinite or oversized double to long
  // is undefined.
  long steps = whole > kMaxSteps ? kMaxSteps : static_cast<long>(whole);
  bool positive = pendingPixels_ > 0;
  pendingPixels_ = 0;  // the remainder below one step is dropped
  lastSendTime_ = executor_.now();
  std::string line = message(positive, naturalScrolling_, steps);
  device_.connect(vsockPort, [line](Result<UniqueFd, SocketDeviceFailure> connection) {
    if (!connection) return;
    [[maybe_unused]] ssize_t ignored =
        ::send(connection.value().get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

}  // namespace halcyte
