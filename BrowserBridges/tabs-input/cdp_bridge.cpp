/*
 * Accepts guest connections on the device's listener, moves each to the main sequence and pools it
 * until a consumer takes it. The listener callback holds the Link weakly, while a posted task
 * holds it strongly and looks up the bridge through it. A connection that arrives too late is
 * therefore closed instead of reaching a destroyed bridge.
 */
#include "BrowserBridges/tabs-input/cdp_bridge.h"

#include <mutex>
#include <string>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

constexpr const char* kCdpBridgeTag = "CDPBridge";

void cdpBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kCdpBridgeTag, message);
}

}  // namespace

// How the device's I/O queue reaches the bridge: posts run only while it exists.
struct CDPBridge::Link {
  std::mutex mutex;
  MainExecutor* executor;  // guarded by mutex; null once the bridge is gone
  CDPBridge* bridge;       // main sequence only

  explicit Link(CDPBridge* owner) : executor(&owner->mainExecutor_), bridge(owner) {}
};

CDPBridge::CDPBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor)
    : socketDevice_(&socketDevice), mainExecutor_(mainExecutor), link_(std::make_shared<Link>(this)) {
  std::weak_ptr<Link> weakLink = link_;
  auto listened = socketDevice_->setListener(vsockPort, [weakLink](UniqueFd connection) {
    auto link = weakLink.lock();
    if (!link) return;
    // The descriptor is move-only; the shared_ptr keeps the task below copyable and closes the
    // descriptor if the task ends without handing it over.
    auto shared = std::make_shared<UniqueFd>(std::move(connection));
    std::lock_guard lock(link->mutex);
    if (!link->executor) return;
    link->executor->post([link, shared] {
      if (link->bridge) link->bridge->handleVsockConnection(std::move(*shared));
    });
  });
  if (!listened) {
    logLine(kCdpBridgeTag, "cannot listen on port " + std::to_string(vsockPort) + ": " + listened.error().detail);
    socketDevice_ = nullptr;
    return;
  }
  logLine(kCdpBridgeTag, "vsock pool listening on port " + std::to_string(vsockPort));
}

CDPBridge::~CDPBridge() {
  stop();
  // The lock makes a listener callback either post before this point or see a null executor. A
  // task already posted then finds a null bridge on the main sequence.
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
  link_->bridge = nullptr;
}

void CDPBridge::handleVsockConnection(UniqueFd connection) {
  if (!socketDevice_) return;  // accepted just before stop(); closed here
  int descriptor = connection.get();
  if (pool_.size() >= kMaxPooledConnections) {
    cdpBridgeDebug("pool full (" + std::to_string(kMaxPooledConnections) + "), closing oldest (fd=" +
          std::to_string(pool_.front().get()) + ")");
    // Dropping the UniqueFd closes it. With 16 pooled, the 17th connection leaves 15 here and 16
    // after the push.
    pool_.pop_front();
  }
  pool_.push_back(std::move(connection));
  cdpBridgeDebug("guest vsock connected (fd=" + std::to_string(descriptor) + "), pool: " + std::to_string(pool_.size()) + ")");
  // Readiness looks at the pool size now, not at arrivals so far: connect, dequeue, connect gives
  // sizes 1, 0, 1 and does not count.
  if (isReady_ || pool_.size() < 2) return;
  isReady_ = true;
  if (onReady) onReady();
}

std::optional<UniqueFd> CDPBridge::dequeueConnection() {
  if (pool_.empty()) return std::nullopt;
  UniqueFd connection = std::move(pool_.front());
  pool_.pop_front();
  cdpBridgeDebug("dequeued vsock (pool: " + std::to_string(pool_.size()) + " remaining)");
  return connection;
}

void CDPBridge::stop() {
  if (socketDevice_) {
    cdpBridgeDebug("stopping");
    socketDevice_->removeListener(vsockPort);
    socketDevice_ = nullptr;
  }
  pool_.clear();
}

}  // namespace halcyte
