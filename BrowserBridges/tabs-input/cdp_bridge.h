#pragma once

// The DevTools connection pool of one browser window. The guest opens
// connections to host port 5200, each a private byte stream to the browser's
// DevTools HTTP endpoint; the bridge keeps them, untouched, oldest first.
// A consumer takes one with dequeueConnection(), owns it from then on and
// closes it when done; it never goes back. The bridge never reads or writes
// a connection.
//
// At most kMaxPooledConnections wait in the pool: one more closes the oldest,
// so a guest cannot use up the host's descriptors.
//
// Lives on the main sequence: construct, call and destroy it there (other
// threads post to the main executor and wait there for dequeueConnection()).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class CDPBridge {
 public:
  static constexpr VsockPort vsockPort = 5200;
  static constexpr std::size_t kMaxPooledConnections = 16;

  // Listens on port 5200 of `socketDevice`, which must outlive stop().
  CDPBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor);
  ~CDPBridge();  // stop()
  CDPBridge(const CDPBridge&) = delete;
  CDPBridge& operator=(const CDPBridge&) = delete;

  // The oldest pooled connection, or none at once when the pool is empty or
  // the bridge stopped. Never waits for the guest.
  std::optional<UniqueFd> dequeueConnection();

  std::size_t poolSize() const { return pool_.size(); }
  // True from the first moment two connections were pooled together; never
  // false again.
  bool isReady() const { return isReady_; }
  // Called once, when isReady becomes true.
  std::function<void()> onReady;

  // Removes the listener and closes every pooled connection; connections
  // already taken are not affected. Idempotent and final.
  void stop();

 private:
  struct Link;
  void handleVsockConnection(UniqueFd connection);

  SocketDevice* socketDevice_;  // null once stopped
  MainExecutor& mainExecutor_;
  std::deque<UniqueFd> pool_;
  bool isReady_ = false;
  std::shared_ptr<Link> link_;
};

}  // namespace halcyte
