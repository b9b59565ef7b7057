/*
 * Routes each scroll event to the best path that is ready: the injector, then the input agent,
 * then the uinput connection. Connections and probes complete through tasks posted to the main
 * executor, so members change on the main sequence only. Those callbacks hold a weak reference to
 * alive_ and do nothing once the bridge is destroyed, while stopped_ turns them away after stop().
 * Input-agent messages go one at a time, with later events merged into a single pending one that
 * is sent when the current message finishes.
 */
#include "BrowserBridges/tabs-input/precision_scroll_bridge.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/pointer_wire_queue.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace {

constexpr const char* kPrecisionScrollBridgeTag = "ScrollBridge";

void precisionScrollBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kPrecisionScrollBridgeTag, message);
}

}  // namespace

// The comparison is exact: "CDP" in capitals selects direct, just like a missing value.
PrecisionScrollBridge::Transport PrecisionScrollBridge::transportFromDefaults(const UserDefaults& defaults) {
  auto value = defaults.stringValue("vm.precisionScrollTransport");
  if (value == "cdp") return Transport::cdp;
  if (value == "uinput") return Transport::uinput;
  return Transport::direct;
}

std::string PrecisionScrollBridge::uinputLine(double dx, double dy) {
  return "{\"dx\":" + PointerWireQueue::formatDouble(dx) + ",\"dy\":" + PointerWireQueue::formatDouble(dy) + "}\n";
}

nlohmann::json PrecisionScrollBridge::cdpMessage(double dx, double dy, double x, double y, bool shift, bool ctrl,
                                                 bool alt) {
  // Deltas are negated here but not in the uinput line. A modifier that is up is left out of the
  // message rather than sent as "0".
  nlohmann::json message{{"type", "wheel"}, {"x", x}, {"y", y}, {"deltaX", -dx}, {"deltaY", -dy}};
  if (shift) message["shift"] = "1";
  if (ctrl) message["ctrl"] = "1";
  if (alt) message["alt"] = "1";
  return message;
}

PrecisionScrollBridge::PrecisionScrollBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor,
                                             bool targetScoped, const UserDefaults& defaults, HostSettings& host)
    : device_(socketDevice),
      executor_(mainExecutor),
      defaults_(defaults),
      host_(host),
      delivery_(GuestInputDelivery::forDevice(socketDevice, mainExecutor)),
      alive_(std::make_shared<PrecisionScrollBridge*>(this)),
      transport_(targetScoped ? Transport::direct : transportFromDefaults(defaults)),
      targetScoped_(targetScoped) {
  if (targetScoped_) return;
  connect();  // uinput is always the last fallback
  if (transport_ != Transport::uinput) probeCDP();
}

PrecisionScrollBridge::~PrecisionScrollBridge() { stop(); }

bool PrecisionScrollBridge::directReady() const {
  // An empty std::function throws when called, so activeTargetId is tested before it is used
  // below.
  if (transport_ != Transport::direct || !injector || !injector->isReady() || !activeTargetId) return false;
  return activeTargetId().has_value();
}

bool PrecisionScrollBridge::canSend() const {
  if (targetScoped_) return directReady();
  return directReady() || (transport_ != Transport::uinput && cdpReady_) || isConnected_;
}

void PrecisionScrollBridge::connect() {
  // Only a successful connection resets retryCount_. After 30 failures in a row this returns at
  // once for every caller, including a later scroll event.
  if (stopped_ || connecting_ || isConnected_ || retryCount_ >= kMaxConnectAttempts) return;
  connecting_ = true;
  ++retryCount_;
  std::weak_ptr<PrecisionScrollBridge*> alive = alive_;
  MainExecutor* executor = &executor_;
  // The executor is captured on its own because the bridge may be gone when the device answers;
  // the weak reference is resolved only inside the posted task.
  device_.connect(vsockPort, [alive, executor](Result<UniqueFd, SocketDeviceFailure> connection) {
    auto shared = std::make_shared<Result<UniqueFd, SocketDeviceFailure>>(std::move(connection));
    executor->post([alive, shared] {
      if (auto self = alive.lock()) (*self)->handleConnect(std::move(*shared));
    });
  });
}

void PrecisionScrollBridge::handleConnect(Result<UniqueFd, SocketDeviceFailure> connection) {
  connecting_ = false;
  if (stopped_) return;  // the descriptor closes here
  if (connection) {
    current_ = std::move(connection.value());
    isConnected_ = true;
    retryCount_ = 0;
    precisionScrollBridgeDebug("uinput agent connected (fd=" + std::to_string(current_.get()) + ")");
    return;
  }
  std::weak_ptr<PrecisionScrollBridge*> alive = alive_;
  // Also armed after the last permitted attempt; connect() then finds the limit reached and the
  // chain ends.
  retry_ = ScopedTimer(executor_, executor_.startTimer(kConnectRetryDelay, [alive] {
    if (auto self = alive.lock()) (*self)->connect();
  }));
}

void PrecisionScrollBridge::probeCDP() {
  // The flag covers one connection attempt and is cleared when its result arrives, so two attempts
  // never overlap.
  if (stopped_ || cdpProbeScheduled_ || transport_ == Transport::uinput || cdpReady_) return;
  cdpProbeScheduled_ = true;
  std::weak_ptr<PrecisionScrollBridge*> alive = alive_;
  MainExecutor* executor = &executor_;
  device_.connect(cdpInputPort, [alive, executor](Result<UniqueFd, SocketDeviceFailure> connection) {
    bool ok = static_cast<bool>(connection);
    if (ok) connection.value().reset();  // nothing is written: a probe only
    executor->post([alive, ok] {
      auto self = alive.lock();
      if (!self) return;
      PrecisionScrollBridge& bridge = **self;
      bridge.cdpProbeScheduled_ = false;
      if (bridge.stopped_) return;
      if (ok) {
        bridge.cdpReady_ = true;
        bridge.cdpConnectFailures_ = 0;
        precisionScrollBridgeDebug("CDP input agent ready");
        return;
      }
      bridge.probe_ = ScopedTimer(bridge.executor_, bridge.executor_.startTimer(kProbeDelay, [alive] {
        if (auto again = alive.lock()) (*again)->probeCDP();
      }));
    });
  });
}

void PrecisionScrollBridge::sendScroll(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt) {
  if (stopped_ || !std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(x) || !std::isfinite(y)) return;
  // Read for each event, so a changed setting applies to the next one. A missing or non-finite
  // gain counts as 1.
  double gain = defaults_.doubleValue("vm.scrollGain").value_or(1.0);
  if (!std::isfinite(gain)) gain = 1.0;
  dx *= gain;
  dy *= gain;
  if (directReady()) {
    // Asked again because directReady() reports only that a tab existed a moment ago. If there is
    // none now, the event falls through to the other transports.
    if (auto target = activeTargetId()) {
      auto scale = VMConfig::resolvedDisplayScale(host_, defaults_);
      // A pointer at x = 100 becomes 50 at scale 2; scales 0 and 1 leave it at 100, which also
      // avoids dividing by zero.
      double divisor = scale >= 2 ? static_cast<double>(scale) : 1.0;
      // The DevTools modifier bits: Alt 1, Ctrl 2, Shift 8. Bit 4, Meta, is not produced here.
      int modifiers = (alt ? 1 : 0) | (ctrl ? 2 : 0) | (shift ? 8 : 0);
      injector->wheel(*target, x / divisor, y / divisor, -dx, -dy, modifiers);
      return;
    }
  }
  if (targetScoped_) return;
  if (transport_ == Transport::uinput || !cdpReady_) return sendUinput(dx, dy);
  Pending event{dx, dy, x, y, shift, ctrl, alt};
  if (cdpInFlight_) {
    if (!pending_) {
      pending_ = event;
    } else {
      // Deltas add up with the gain already applied, while position and modifiers take the newest
      // values. Waiting events (1,2), (1,3) and (1,4) become one message of (3,9).
      pending_->dx += dx;
      pending_->dy += dy;
      pending_->x = x;
      pending_->y = y;
      pending_->shift = shift;
      pending_->ctrl = ctrl;
      pending_->alt = alt;
    }
    return;
  }
  sendCDP(event);
}

void PrecisionScrollBridge::sendScroll(double dx, double dy) {
  auto point = defaultPoint ? defaultPoint() : std::pair{400.0, 300.0};
  sendScroll(dx, dy, point.first, point.second, false, false, false);
}

void PrecisionScrollBridge::sendCDP(const Pending& event) {
  auto text = GuestInputDelivery::compactText(
      cdpMessage(event.dx, event.dy, event.x, event.y, event.shift, event.ctrl, event.alt));
  if (!text) return;
  std::weak_ptr<PrecisionScrollBridge*> alive = alive_;
  bool queued = delivery_->deliver(std::move(*text), [alive](bool connected, const std::string&) {
    if (auto self = alive.lock()) (*self)->cdpSendFinished(connected);
  });
  // Assigned after deliver() returns, so the completion must come later than this line; a
  // synchronous one would have its reset overwritten. When nothing was queued the flag stays false
  // and the next event tries again.
  cdpInFlight_ = queued;
}

// The failure is counted before the pending event is routed, so an event waiting behind the third
// failure already goes to uinput. The failed message itself is not sent again.
void PrecisionScrollBridge::cdpSendFinished(bool ok) {
  cdpInFlight_ = false;
  if (ok) {
    cdpConnectFailures_ = 0;
  } else {
    cdpFailed();
  }
  if (!pending_ || stopped_) return;
  Pending event = *pending_;
  pending_.reset();
  if (cdpReady_) {
    sendCDP(event);
  } else {
    sendUinput(event.dx, event.dy);
  }
}

void PrecisionScrollBridge::cdpFailed() {
  // Counts failures in a row: the first and second return here, the third withdraws readiness and
  // starts probing.
  if (++cdpConnectFailures_ < kCDPFailuresBeforeFallback) return;
  if (cdpReady_) precisionScrollBridgeDebug("CDP input agent unreachable; falling back to uinput");
  cdpReady_ = false;
  probeCDP();
}

void PrecisionScrollBridge::sendUinput(double dx, double dy) {
  // The event is dropped, not kept: by the time a connection exists the scroll would be stale.
  if (!current_) {
    connect();
    return;
  }
  std::string line = uinputLine(dx, dy);
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps a full socket buffer from blocking the main sequence, and MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE. A full buffer therefore counts as a
    // failed write too.
    n = ::send(current_.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) return;
  // A short write leaves half a line on the stream: the connection goes with it.
  precisionScrollBridgeDebug("write failed; will reconnect");
  // Must precede connect(), which returns early while isConnected_ is set.
  dropUinput();
  connect();
}

void PrecisionScrollBridge::dropUinput() {
  current_.reset();
  isConnected_ = false;
}

void PrecisionScrollBridge::stop() {
  if (stopped_) return;
  // Set first, so that completions still queued on the executor see it and neither adopt a
  // connection nor arm a timer.
  stopped_ = true;
  dropUinput();
  cdpReady_ = false;
  retry_.cancel();
  probe_.cancel();
  if (injector) injector->stop();
  injector.reset();
}

}  // namespace halcyte
