/*
 * Accepts guest connections on a vsock port and writes a one-line JSON command to the current one
 * on request. A new socket arrives on the device's queue, is posted to the main sequence and
 * becomes the current connection with its own reader thread. When that reader sees the input end,
 * it posts a close back to the main sequence, tagged with the connection's generation.
 */
#include "SandboxEngine/network/network_refresh_bridge.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "Platform/core/log.h"

namespace halcyte {

namespace {
constexpr const char* kNetworkRefreshBridgeTag = "NetworkRefresh";
constexpr std::string_view kRefreshCommand = "{\"type\":\"refresh\"}\n";

void networkRefreshBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kNetworkRefreshBridgeTag, message);
}
}  // namespace

std::shared_ptr<NetworkRefreshBridge> NetworkRefreshBridge::create(MainExecutor& executor, SocketDevice& device) {
  std::shared_ptr<NetworkRefreshBridge> bridge(new NetworkRefreshBridge(executor, device));
  networkRefreshBridgeDebug("init: setting up vsock listener on port " + std::to_string(kPort));
  // The listener holds a weak reference, so it does not keep the bridge alive, and a connection
  // handed over after the bridge is gone is dropped.
  std::weak_ptr<NetworkRefreshBridge> weak = bridge;
  auto installed = device.setListener(kPort, [weak, &executor](UniqueFd socket) {
    // Runs on the device's I/O queue: hand the connection to the main sequence.
    auto shared = std::make_shared<UniqueFd>(std::move(socket));
    executor.post([weak, shared] {
      if (auto self = weak.lock()) self->handleConnection(std::move(*shared));
    });
  });
  if (!installed) logLine(kNetworkRefreshBridgeTag, "cannot listen on port 5703: " + installed.error().description());
  return bridge;
}

NetworkRefreshBridge::~NetworkRefreshBridge() { stop(); }

void NetworkRefreshBridge::handleConnection(UniqueFd socket) {
  if (!device_) return;  // stopped meanwhile
  networkRefreshBridgeDebug("guest connected (fd=" + std::to_string(socket.get()) + ")");
  closeConnection();
  auto connection = std::make_shared<Connection>();
  connection->socket = std::move(socket);
  connection->generation = ++connectionGeneration_;
  connection_ = connection;
  // The thread shares ownership of its Connection, so the socket and waiter stay valid for the
  // loop even after connection_ has been moved from.
  connection->reader = std::thread(discardInput, connection, weak_from_this(), std::ref(executor_));
}

void NetworkRefreshBridge::discardInput(const std::shared_ptr<Connection>& connection,
                                        std::weak_ptr<NetworkRefreshBridge> bridge, MainExecutor& executor) {
  char buffer[kReadBlock];
  ssize_t count = 0;
  for (;;) {
    // A wake from closeConnection() ends the thread here without posting a close, because one is
    // already under way.
    if (connection->waiter.waitReadable(connection->socket.get()) != ReadWaiter::Outcome::readable) return;
    count = ::recv(connection->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) continue;  // guest input carries nothing for the host
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  networkRefreshBridgeDebug("connection closed (read returned " + std::to_string(count) + ")");
  std::uint64_t generation = connection->generation;
  executor.post([bridge, generation] {
    auto self = bridge.lock();
    // The reader may have posted its end just before a replacement arrived. If connection 1 ends
    // while connection 2 is current, the numbers differ and connection 2 stays open.
    if (!self || !self->connection_ || self->connection_->generation != generation) return;
    networkRefreshBridgeDebug("dispatch source cancelled");
    self->closeConnection();
  });
}

void NetworkRefreshBridge::closeConnection() {
  auto connection = std::move(connection_);
  if (!connection) return;
  // Must come before the join, since the reader may be blocked waiting for input that never
  // arrives.
  connection->waiter.wake();
  if (connection->reader.joinable()) connection->reader.join();
}

void NetworkRefreshBridge::refresh() {
  if (!connection_) {
    networkRefreshBridgeDebug("sendCommand: no connection (dropping)");
    return;
  }
  std::size_t written = 0;
  while (written < kRefreshCommand.size()) {
    // Never blocks the main sequence: a guest that does not read loses the command.
    ssize_t n = ::send(connection_->socket.get(), kRefreshCommand.data() + written, kRefreshCommand.size() - written,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written < kRefreshCommand.size()) {
    networkRefreshBridgeDebug("write error at " + std::to_string(written) + "/" + std::to_string(kRefreshCommand.size()));
  }
}

void NetworkRefreshBridge::stop() {
  if (!device_) return;
  networkRefreshBridgeDebug("stop");
  device_->removeListener(kPort);
  // Clearing the pointer makes handleConnection() drop sockets that were already posted, and makes
  // a second stop() return at once.
  device_ = nullptr;
  closeConnection();
}

}  // namespace halcyte
