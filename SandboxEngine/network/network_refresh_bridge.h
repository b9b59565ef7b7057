#pragma once

// Host end of one VM's network refresh channel (virtio-socket port 5703):
// the guest's network agent connects, and the host sends it
// {"type":"refresh"} followed by a line feed whenever the host network has
// settled after a change. The host never waits for an answer; whatever the
// guest sends is read in fixed blocks and discarded, only to notice the end
// of the connection. A new connection replaces the current one.
//
// Lives on the main sequence: create, refresh, isAgentConnected and stop run
// there. Each connection has a small reader thread that only discards input.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/net/read_waiter.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class NetworkRefreshBridge : public std::enable_shared_from_this<NetworkRefreshBridge> {
 public:
  static constexpr VsockPort kPort = 5703;
  // Guest input is read and dropped in blocks of this size.
  static constexpr std::size_t kReadBlock = 4096;

  // Installs the listener on `device`, which must outlive stop().
  static std::shared_ptr<NetworkRefreshBridge> create(MainExecutor& executor, SocketDevice& device);
  ~NetworkRefreshBridge();  // stop()
  NetworkRefreshBridge(const NetworkRefreshBridge&) = delete;
  NetworkRefreshBridge& operator=(const NetworkRefreshBridge&) = delete;

  // Sends the refresh command to the connected agent, or drops it when none is.
  void refresh();
  bool isAgentConnected() const { return connection_ != nullptr; }
  // Removes the listener and closes the connection. Idempotent.
  void stop();

 private:
  struct Connection {
    UniqueFd socket;
    ReadWaiter waiter;
    std::thread reader;
    std::uint64_t generation = 0;
  };

  NetworkRefreshBridge(MainExecutor& executor, SocketDevice& device) : executor_(executor), device_(&device) {}
  void handleConnection(UniqueFd socket);
  void closeConnection();
  static void discardInput(const std::shared_ptr<Connection>& connection, std::weak_ptr<NetworkRefreshBridge> bridge,
                           MainExecutor& executor);

  MainExecutor& executor_;
  SocketDevice* device_;  // null once stopped
  std::shared_ptr<Connection> connection_;
  std::uint64_t connectionGeneration_ = 0;
};

}  // namespace halcyte
