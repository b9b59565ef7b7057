/*
 * Turns pointer events into JSON lines, queues them and writes them to a guest agent over a socket
 * that may be absent, full or lost. Input and focus changes become frames in one queue, which is
 * drained at once when connected. Without a connection the frames wait, and a successful connect
 * drains them. A refused frame empties the queue and starts over with a release. Timers and socket
 * results come back through a weak pointer to the bridge, so late ones do nothing.
 */
#include "SandboxEngine/gpu/multi_gpu_input_bridge.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

namespace halcyte {

namespace {

double unit(double value) { return std::clamp(value, 0.0, 1.0) + 0.0; }  // + 0.0: -0 is sent as 0.0
bool validDisplay(int display) { return display >= 0 && display < MultiGPUInputBridge::maximumDisplays; }

// A wheel value of zero is left out, and others are clamped: 5000 goes out as 2048.0.
std::string frameOf(int display, double x, double y, int buttons, bool focus, double wheelX = 0, double wheelY = 0) {
  nlohmann::json event = {{"buttons", buttons}, {"display", display}, {"x", x}, {"y", y}};
  if (focus) event["focus"] = true;
  const double limit = MultiGPUInputBridge::maximumWheel;
  if (wheelX != 0) event["wheelX"] = std::clamp(wheelX, -limit, limit);
  if (wheelY != 0) event["wheelY"] = std::clamp(wheelY, -limit, limit);
  return event.dump() + "\n";  // an object's keys come out sorted
}

}  // namespace

// alive_ holds the bridge's own address, and callbacks lock a weak copy of it, which is empty once
// the bridge is destroyed.
MultiGPUInputBridge::MultiGPUInputBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor)
    : device_(socketDevice), executor_(mainExecutor), alive_(std::make_shared<MultiGPUInputBridge*>(this)) {
  connect();
}

MultiGPUInputBridge::~MultiGPUInputBridge() { stop(); }

void MultiGPUInputBridge::send(int display, double x, double y, int buttons, bool focus, double wheelX,
                               double wheelY, bool coalescingMotion) {
  if (stopped_ || !validDisplay(display) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(wheelX) ||
      !std::isfinite(wheelY)) {
    return;
  }
  // Stored before queueing, so that a release after an overflow carries this event's position.
  lastDisplay_ = display;
  lastX_ = unit(x);
  lastY_ = unit(y);
  buttons_ = buttons & 7;
  const std::string frame = frameOf(display, lastX_, lastY_, buttons_, focus, wheelX, wheelY);
  // Only plain motion may merge; a merged wheel step or focus change would be lost.
  const bool motion = coalescingMotion && wheelX == 0 && wheelY == 0 && !focus;
  if (outgoing_.enqueueFrame(frame, motion)) {
    drain();
    return;
  }
  // The guest has not taken 256 frames: start over with no button held.
  reconnect(false);
  release();
}

void MultiGPUInputBridge::release() {
  if (stopped_ || !validDisplay(lastDisplay_) || !std::isfinite(lastX_) || !std::isfinite(lastY_)) return;
  buttons_ = 0;
  queueControlFrame(frameOf(lastDisplay_, lastX_, lastY_, 0, false));
}

void MultiGPUInputBridge::focus(int display) {
  // Must come before lastDisplay_ changes, because the release has to reach the display where the
  // button was pressed.
  if (buttons_ != 0) release();
  const double x = display == lastDisplay_ ? lastX_ : 0.5;
  const double y = display == lastDisplay_ ? lastY_ : 0.5;
  if (stopped_ || !validDisplay(display) || !std::isfinite(x) || !std::isfinite(y)) return;
  lastDisplay_ = display;
  lastX_ = unit(x);
  lastY_ = unit(y);
  buttons_ = 0;
  queueControlFrame(frameOf(display, lastX_, lastY_, 0, true));
}

void MultiGPUInputBridge::queueControlFrame(const std::string& frame) {
  if (outgoing_.enqueueFrame(frame, false)) {
    drain();
    return;
  }
  reconnect(false);
  release();  // into the emptied queue
}

void MultiGPUInputBridge::drain() {
  if (stopped_) return;
  if (!isConnected_ || !descriptor_) {
    connect();
    return;
  }
  try {
    // False means frames are left over. One timer at a time is enough; it clears flushTask_ before
    // draining, so a socket that is still full can arm the next.
    if (!outgoing_.drain(descriptor_.get()) && !flushTask_.active()) {
      std::weak_ptr<MultiGPUInputBridge*> alive = alive_;
      flushTask_ = ScopedTimer(executor_, executor_.startTimer(flushDelay, [alive] {
        auto self = alive.lock();
        if (!self) return;
        (*self)->flushTask_ = ScopedTimer();  // this timer has fired
        (*self)->drain();
      }));
    }
  } catch (const std::system_error&) {
    // The frames stay queued; the one written in part goes again whole.
    reconnect(true);
  }
}

void MultiGPUInputBridge::connect() {
  if (stopped_ || connecting_ || isConnected_) return;
  // This attempt replaces a waiting retry, so the next delay counts from its failure.
  reconnectTask_.cancel();
  connecting_ = true;
  ++connectAttempts_;
  std::weak_ptr<MultiGPUInputBridge*> alive = alive_;
  // The device's callback may run after the bridge is gone, so it takes the executor itself and
  // not `this`.
  MainExecutor& executor = executor_;
  device_.connect(vsockPort, [alive, &executor](Result<UniqueFd, SocketDeviceFailure> result) {
    // On the device's queue: the outcome is handled on the main sequence.
    auto shared = std::make_shared<Result<UniqueFd, SocketDeviceFailure>>(std::move(result));
    executor.post([alive, shared] {
      auto self = alive.lock();
      if (!self || (*self)->stopped_) return;  // a connection closes with `shared`
      (*self)->handleConnection(std::move(*shared));
    });
  });
}

void MultiGPUInputBridge::handleConnection(Result<UniqueFd, SocketDeviceFailure> result) {
  // Cleared first, since connect() refuses to start while it is set.
  connecting_ = false;
  if (!result) return retry();
  UniqueFd descriptor = std::move(result.value());
  // Writes go out with MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
  const int flags = ::fcntl(descriptor.get(), F_GETFL);
  if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK) < 0) return retry();
  descriptor_ = std::move(descriptor);
  isConnected_ = true;
  drain();
}

void MultiGPUInputBridge::retry() {
  if (stopped_) return;
  std::weak_ptr<MultiGPUInputBridge*> alive = alive_;
  reconnectTask_ = ScopedTimer(executor_, executor_.startTimer(retryDelay, [alive] {
    auto self = alive.lock();
    if (!self) return;
    (*self)->reconnectTask_ = ScopedTimer();  // this timer has fired
    (*self)->connect();
  }));
}

void MultiGPUInputBridge::reconnect(bool replay) {
  flushTask_.cancel();
  if (!replay) outgoing_.clear();
  // A new connection has seen no part of the first frame, so it must start from its first byte.
  outgoing_.rewind();
  dropConnection();
  connect();
}

void MultiGPUInputBridge::dropConnection() {
  descriptor_.reset();
  isConnected_ = false;
}

void MultiGPUInputBridge::stop() {
  if (stopped_) return;
  // Comes before stopped_ is set, because release() does nothing afterwards. The cancels below
  // also catch a timer that this write arms.
  release();  // written at once when connected
  stopped_ = true;
  flushTask_.cancel();
  reconnectTask_.cancel();
  outgoing_.clear();
  dropConnection();
}

}  // namespace halcyte
