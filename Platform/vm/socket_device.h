#pragma once

// The virtio-socket device of one VM: the host listens on ports for
// guest-initiated connections and connects to ports the guest listens on.
// Each connection is an owned, connected stream socket; the bridge that takes
// it reads and writes it on its own queue.
//
// One device belongs to exactly one VM: a listener sees only connections from
// its own guest, never another VM's (port 5000 carries every secret of a
// session). Backends: AF_VSOCK with vhost-vsock (connections demultiplexed by
// the peer's CID) and hybrid vsock over Unix sockets for LoopbackMachine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {

using VsockPort = std::uint32_t;

enum class SocketDeviceError {
  deviceStopped,      // the VM stopped or the device was shut down
  connectionRefused,  // nothing listens on the guest port
  handshakeFailed,    // the guest's acknowledgement was missing or malformed
  timedOut,           // no answer within the connect time limit
  ioFailed,           // a socket call failed
};

struct SocketDeviceFailure {
  SocketDeviceError error;
  std::string detail;  // for the log
  std::string description() const;
};

class SocketDevice {
 public:
  // Receives each accepted connection. Runs on the device's I/O queue, never on
  // the main sequence: take the descriptor, hand it on, and return at once.
  using ConnectionHandler = std::function<void(UniqueFd connection)>;
  // Receives the outcome of connect(), on the device's I/O queue.
  using ConnectHandler = std::function<void(Result<UniqueFd, SocketDeviceFailure> connection)>;

  virtual ~SocketDevice() = default;

  // Accepts guest connections to `port`, replacing an earlier listener on it.
  // Callable from any thread.
  virtual Result<void, SocketDeviceFailure> setListener(VsockPort port, ConnectionHandler handler) = 0;

  // Stops accepting on `port`. After it returns the handler is not called again.
  virtual void removeListener(VsockPort port) = 0;

  // Opens a connection to a port the guest listens on.
  virtual void connect(VsockPort port, ConnectHandler done) = 0;

  // A connect in two halves, for a caller with an I/O thread of its own: the
  // connection is ready on that thread without a hand-over from the device's
  // queue. beginConnect() starts the attempt without blocking, on any thread,
  // so that the guest can answer while the caller hands the attempt to its
  // thread. finishConnect() then blocks until the connection is made or
  // fails, at most until `deadline` and within the device's own time limit;
  // `cancelFd` (-1 for none) becoming readable ends the wait with
  // deviceStopped. The connection is the same as connect() gives except that
  // it is left non-blocking, as such a caller polls it anyway. Only where
  // canConnectOnCaller() is true; elsewhere finishConnect() fails with ioFailed.
  struct ConnectAttempt {
    VsockPort port = 0;
    UniqueFd socket;
    std::chrono::steady_clock::time_point expires{};  // the device's own time limit
    std::optional<SocketDeviceFailure> failure;       // the attempt failed at once
  };
  virtual bool canConnectOnCaller() const { return false; }
  virtual ConnectAttempt beginConnect(VsockPort port);
  virtual Result<UniqueFd, SocketDeviceFailure> finishConnect(ConnectAttempt attempt,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              int cancelFd);
};

}  // namespace halcyte
