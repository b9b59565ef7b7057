#pragma once

// The host end of the guest's mTLS reload agent (virtio-socket port 5320).
// The agent connects and waits; when a managed profile's client certificate
// is renewed, push() writes one "mtls_update" JSON line with the new
// certificate, key and CA. The host only reads to notice that the agent has
// gone; nothing is held for an agent that connects later.
//
// Lives on the main sequence. The line is written whole through the
// connection's bounded, non-blocking buffer on the bridge's queue: "sent" is
// logged once its last byte left; a failed write drops the connection.
// Verbose lines ("[MTLSReload] ...") are printed only under HALCYTE_DEBUG.

#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class MTLSReloadBridge {
 public:
  static constexpr VsockPort kPort = 5320;
  // Input is read in blocks of this size and discarded.
  static constexpr std::size_t kReadChunkBytes = 4096;
  // Room for a few pushes of a large certificate bundle; an agent that leaves
  // more unread is dropped.
  static constexpr std::size_t kMaxOutgoingBytes = 4 * 1024 * 1024;

  MTLSReloadBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared());
  ~MTLSReloadBridge();  // stop()
  MTLSReloadBridge(const MTLSReloadBridge&) = delete;
  MTLSReloadBridge& operator=(const MTLSReloadBridge&) = delete;

  bool isConnected() const { return listener_.isConnected(); }

  // Sends the reload message to the connected agent, or drops it without one.
  void push(const std::string& certPem, const std::string& keyPem, const std::string& caPem);

  // The reload message as written: one compact JSON object and a line feed.
  static std::string reloadLine(const std::string& certPem, const std::string& keyPem, const std::string& caPem);

  // Removes the listener and closes the connection. Idempotent.
  void stop();

 private:
  bool stopped_ = false;
  ListeningBridge listener_;  // last
};

}  // namespace halcyte
