/*
 * Gives the failure texts and the base behaviour for a device that cannot connect on its caller's
 * thread: the two halves of a connect compile and run, but end in ioFailed.
 */
#include "Platform/vm/socket_device.h"

namespace halcyte {

std::string SocketDeviceFailure::description() const {
  switch (error) {
    case SocketDeviceError::deviceStopped: return "The virtual machine's socket device is stopped.";
    case SocketDeviceError::connectionRefused: return "The guest refused the connection.";
    case SocketDeviceError::handshakeFailed: return "The guest answered the connection request with invalid data.";
    case SocketDeviceError::timedOut: return "The guest did not answer the connection request in time.";
    case SocketDeviceError::ioFailed: return "A socket operation failed.";
  }
  return "Unknown socket device error.";
}

namespace {
SocketDeviceFailure noConnectOnCaller() {
  return {SocketDeviceError::ioFailed, "this device has no connect on its caller's thread"};
}
}  // namespace

// Opens no socket; the failure travels inside the attempt to finishConnect().
SocketDevice::ConnectAttempt SocketDevice::beginConnect(VsockPort port) {
  ConnectAttempt attempt;
  attempt.port = port;
  attempt.failure = noConnectOnCaller();
  return attempt;
}

Result<UniqueFd, SocketDeviceFailure> SocketDevice::finishConnect(ConnectAttempt attempt,
                                                                  std::chrono::steady_clock::time_point, int) {
  // Returns at once, ignoring deadline and cancel descriptor. An attempt without a recorded
  // failure gets the same one.
  return fail(attempt.failure ? std::move(*attempt.failure) : noConnectOnCaller());
}

}  // namespace halcyte
