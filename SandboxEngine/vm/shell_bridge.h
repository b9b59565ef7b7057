#pragma once

// Host end of the guest shell channel (port 5800): the guest opens
// connections to the host; the bridge pools them first in, first out, and a
// host user takes one per shell command. The bridge never reads or writes the
// connections. Lives on the main sequence.

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class ShellBridge : public std::enable_shared_from_this<ShellBridge> {
 public:
  static constexpr VsockPort kPort = 5800;
  // A guest cannot hold more than this many idle connections open on the host.
  static constexpr std::size_t kMaxPooledConnections = 8;

  // Installs the listener on `device` (which must outlive stop()).
  static std::shared_ptr<ShellBridge> create(MainExecutor& executor, SocketDevice& device);
  ~ShellBridge();

  // The oldest pooled connection, or none; the caller owns it.
  std::optional<UniqueFd> dequeueConnection();
  // Closes every pooled connection.
  void flushPool();
  std::size_t poolSize() const { return pool_.size(); }

  bool isReady() const { return ready_; }
  // Called once, when the first connection arrives.
  void setOnReady(std::function<void()> onReady) { onReady_ = std::move(onReady); }

  // Removes the listener and drops the pool. Idempotent.
  void stop();

 private:
  ShellBridge(MainExecutor& executor, SocketDevice& device) : executor_(executor), device_(&device) {}
  void accept(UniqueFd connection);

  MainExecutor& executor_;
  SocketDevice* device_;  // null once stopped
  std::deque<UniqueFd> pool_;
  bool ready_ = false;
  std::function<void()> onReady_;
};

}  // namespace halcyte
