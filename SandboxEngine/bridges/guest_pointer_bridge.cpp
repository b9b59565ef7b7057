/*
 * Sends pointer updates to the guest over a vsock connection that it opens and reopens itself.
 * send() keeps the latest state in pending_, flush() moves it to the outgoing queue and drains
 * that to the socket, and a timer paces motion while immediate updates go at once. Without a
 * connection the queue holds the updates until one is made. Timers and connect results hold a weak
 * reference to alive_, so they do nothing once the bridge is gone.
 */
#include "SandboxEngine/bridges/guest_pointer_bridge.h"

#include <fcntl.h>

#include <cmath>
#include <sstream>
#include <system_error>

#include "Platform/core/log.h"

namespace halcyte {

GuestPointerBridge::GuestPointerBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor,
                                       const UserDefaults& defaults)
    : device_(socketDevice), executor_(mainExecutor), defaults_(defaults),
      alive_(std::make_shared<GuestPointerBridge*>(this)) {
  connect();
}

GuestPointerBridge::~GuestPointerBridge() { stop(); }

void GuestPointerBridge::connect() {
  // Attempts are counted when they start and the count is cleared by a success. When it reaches
  // the limit, further calls do nothing.
  if (stopped_ || connecting_ || isConnected_ || retryCount_ >= kMaxConnectAttempts) return;
  connecting_ = true;
  ++retryCount_;
  std::weak_ptr<GuestPointerBridge*> alive = alive_;
  // Taken separately because the callback below runs on the device's queue and must not reach
  // through the bridge, which may be gone by then.
  MainExecutor& executor = executor_;
  device_.connect(vsockPort, [alive, &executor](Result<UniqueFd, SocketDeviceFailure> result) {
    // On the device's queue: the result is handled on the main sequence.
    auto shared = std::make_shared<Result<UniqueFd, SocketDeviceFailure>>(std::move(result));
    executor.post([alive, shared] {
      auto self = alive.lock();
      if (!self || (*self)->stopped_) return;  // a closed descriptor goes with `shared`
      GuestPointerBridge& bridge = **self;
      bridge.connecting_ = false;
      if (*shared) bridge.handleConnected(std::move(shared->value()));
      else bridge.handleConnectFailed();
    });
  });
}

void GuestPointerBridge::handleConnected(UniqueFd descriptor) {
  // The flags are read first so that adding O_NONBLOCK keeps the others.
  int flags = ::fcntl(descriptor.get(), F_GETFL);
  if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    // Writes are sent with MSG_NOSIGNAL, so only the non-blocking mode can fail here.
    return handleConnectFailed();
  }
  descriptor_ = std::move(descriptor);
  isConnected_ = true;
  retryCount_ = 0;
  // Sends what was queued while there was no connection.
  flush();
}

void GuestPointerBridge::handleConnectFailed() { scheduleRetry(); }

void GuestPointerBridge::scheduleRetry() {
  std::weak_ptr<GuestPointerBridge*> alive = alive_;
  retryTask_ = ScopedTimer(executor_, executor_.startTimer(kRetryDelay, [alive] {
    if (auto self = alive.lock()) (*self)->connect();
  }));
}

void GuestPointerBridge::dropConnection() {
  descriptor_.reset();
  isConnected_ = false;
}

void GuestPointerBridge::send(double x, double y, int buttons, bool immediately) {
  // The clamp below would let NaN through, since both of its comparisons are false for it, so
  // non-finite input is refused here.
  if (stopped_ || !std::isfinite(x) || !std::isfinite(y)) return;
  auto clamp = [](double v) { return v <= 0 ? 0.0 : (v > 1 ? 1.0 : v); };  // -0 becomes 0.0 too
  // Replaces a state that has not been flushed yet, so motion between two flushes shrinks to its
  // last position. The mask keeps the low three bits: x 1.2, y -0.1 and buttons 9 become 1.0, 0.0
  // and 1.
  pending_ = Pending{clamp(x), clamp(y), buttons & 7, immediately};
  if (immediately) {
    flushTask_.cancel();
    flush();
    return;
  }
  // A running timer is left alone; restarting it on each move would put the flush off for as long
  // as the pointer keeps moving.
  if (!flushTask_.active()) scheduleFlush(kMotionInterval);
}

void GuestPointerBridge::scheduleFlush(MainExecutor::Duration delay) {
  std::weak_ptr<GuestPointerBridge*> alive = alive_;
  flushTask_ = ScopedTimer(executor_, executor_.startTimer(delay, [alive] {
    auto self = alive.lock();
    if (!self) return;
    GuestPointerBridge& bridge = **self;
    // Cleared before flush(), which schedules a retry only when flushTask_ is inactive.
    bridge.flushTask_ = ScopedTimer();  // this timer has fired
    bridge.flush();
  }));
}

void GuestPointerBridge::flush() {
  if (stopped_) return;
  if (pending_) {
    // pending_ is emptied as it is read, so a later flush does not queue the same state twice.
    Pending state = *std::exchange(pending_, std::nullopt);
    if (!outgoing_.enqueue(state.x, state.y, state.buttons, !state.immediate)) {
      // The guest has not taken 256 updates: treat the transport as dead, and
      // let the next connection start with every button released.
      logErrorLine("GPU pointer", "transport backlog exceeded; reconnecting");
      outgoing_.clear();
      // This must come before connect(), which returns at once while isConnected_ is set.
      dropConnection();
      outgoing_.enqueue(state.x, state.y, 0, false);
      connect();
      return;
    }
    if (state.immediate && defaults_.boolValue("vm.traceGPUFrames").value_or(false)) {
      std::ostringstream line;
      double uptime = std::chrono::duration<double>(executor_.now().time_since_epoch()).count();
      line << "bridge=" << static_cast<const void*>(this) << " t=" << uptime
           << " json=" << PointerWireQueue::pointerJSON(state.x, state.y, state.buttons);
      logLine("GPU pointer packet", line.str());
    }
  }
  if (!isConnected_ || !descriptor_) {
    connect();
    return;
  }
  try {
    // A false result means that data is left in the queue. An active timer will call flush()
    // anyway, so a new one is started only if there is none.
    if (!outgoing_.drain(descriptor_.get()) && !flushTask_.active()) scheduleFlush(kWouldBlockDelay);
  } catch (const std::system_error&) {
    // Everything still queued goes out again on the next connection, the
    // partly written frame from its start.
    outgoing_.rewind();
    dropConnection();
    connect();
  }
}

void GuestPointerBridge::stop() {
  // Nothing sets this back, so a stopped bridge stays stopped: connect(), send() and flush()
  // return at once, and a connect result that arrives later is discarded.
  stopped_ = true;
  flushTask_.cancel();
  retryTask_.cancel();
  pending_.reset();
  outgoing_.clear();
  dropConnection();
}

}  // namespace halcyte
