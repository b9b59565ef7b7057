#pragma once

// The host end of hybrid vsock (see hybrid_vsock_protocol.h): the socket
// device of a LoopbackMachine. The directory is private to one VM (0700,
// created by the machine), so no other VM's guest can reach its sockets.
//
// Thread-safe; listener handlers and connect completions run on the device's
// queue ("io.halcyte.vsock"); beginConnect() and finishConnect() run on their callers' threads.

#include <chrono>
#include <filesystem>
#include <memory>

#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class HybridVsockDevice final : public SocketDevice {
 public:
  // How long connect() waits for the guest's acknowledgement.
  static constexpr std::chrono::milliseconds defaultConnectTimeLimit{5000};

  explicit HybridVsockDevice(std::filesystem::path directory, WorkerPool& pool = WorkerPool::shared(),
                             std::chrono::milliseconds connectTimeLimit = defaultConnectTimeLimit);
  ~HybridVsockDevice() override;  // shutdown()
  HybridVsockDevice(const HybridVsockDevice&) = delete;
  HybridVsockDevice& operator=(const HybridVsockDevice&) = delete;

  Result<void, SocketDeviceFailure> setListener(VsockPort port, ConnectionHandler handler) override;
  void removeListener(VsockPort port) override;
  void connect(VsockPort port, ConnectHandler done) override;
  bool canConnectOnCaller() const override;
  ConnectAttempt beginConnect(VsockPort port) override;
  Result<UniqueFd, SocketDeviceFailure> finishConnect(ConnectAttempt attempt,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      int cancelFd) override;

  // Closes every listener and removes its socket; connects in progress
  // (finishConnect() ones too) and later ones fail with deviceStopped. Idempotent. After it returns no
  // listener handler runs again.
  void shutdown();

  const std::filesystem::path& directory() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace halcyte
