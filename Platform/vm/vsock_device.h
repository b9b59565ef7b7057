#pragma once

// The socket device of a QemuMachine: AF_VSOCK with a vhost-vsock-pci device
// whose guest CID identifies the VM.
//
// A host AF_VSOCK listener on a port receives connections from every guest,
// so the process keeps one acceptor per port (VsockMultiplexer) and hands
// each connection to the device whose CID it came from. A connection from a
// CID without a listener on that port is closed at once: no VM can reach
// another VM's channel.
//
// Guest CIDs are unique on the host, not just in this process: every CID
// handed out is held by an flock on "cid-<N>.lock" in a directory that all
// processes of this user share (under the runtime directory), so the
// application and a command-line runner never give two VMs one CID.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

using VsockCID = std::uint32_t;

class VsockMultiplexer {
 public:
  // The process's multiplexer, on WorkerPool::shared().
  static VsockMultiplexer& shared();
  // `cidLockDirectory` holds the CID locks; empty means
  // "<runtime directory>/vsock-cids".
  explicit VsockMultiplexer(WorkerPool& pool, std::filesystem::path cidLockDirectory = {});
  ~VsockMultiplexer();

  // True when this host can open AF_VSOCK sockets and has /dev/vhost-vsock.
  static bool hostSupportsVsock();

  Result<void, SocketDeviceFailure> addListener(VsockCID cid, VsockPort port, SocketDevice::ConnectionHandler handler);
  // After it returns the handler is not called again.
  void removeListener(VsockCID cid, VsockPort port);

  // Hands one accepted connection to the listener of (peer CID, port), or
  // closes it. The acceptors call this for every connection.
  void route(VsockPort port, VsockCID peer, UniqueFd connection);

  // A CID no other machine of this user on this host uses (3 and up; 0-2 are
  // reserved), held until releaseCID or the end of the process. When the
  // lock directory cannot be used, a CID unique within this process (logged).
  VsockCID allocateCID();
  void releaseCID(VsockCID cid);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class VsockDevice final : public SocketDevice {
 public:
  static constexpr std::chrono::milliseconds defaultConnectTimeLimit{5000};

  VsockDevice(VsockCID cid, VsockMultiplexer& multiplexer, WorkerPool& pool = WorkerPool::shared(),
              std::chrono::milliseconds connectTimeLimit = defaultConnectTimeLimit);
  ~VsockDevice() override;  // shutdown()

  Result<void, SocketDeviceFailure> setListener(VsockPort port, ConnectionHandler handler) override;
  void removeListener(VsockPort port) override;
  void connect(VsockPort port, ConnectHandler done) override;

  // Removes every listener; later calls fail with deviceStopped.
  void shutdown();
  VsockCID cid() const { return cid_; }

 private:
  VsockCID cid_;
  VsockMultiplexer& multiplexer_;
  SerialQueue queue_;
  std::chrono::milliseconds connectTimeLimit_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::map<VsockPort, bool> ports_;
};

}  // namespace halcyte
