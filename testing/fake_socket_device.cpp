/*
 * Keeps host listeners by port and plays a guest connecting to them over a socketpair. Two locks
 * share the work: mutex_ guards the map and the stopped flag, while deliveryMutex_ is held for the
 * whole run of a handler. Where both are needed, deliveryMutex_ is taken first.
 */
#include "testing/fake_socket_device.h"

#include <sys/socket.h>

#include <thread>

namespace halcyte::testing {

Result<void, SocketDeviceFailure> FakeSocketDevice::setListener(VsockPort port, ConnectionHandler handler) {
  std::lock_guard lock(mutex_);
  if (stopped_) return fail(SocketDeviceFailure{SocketDeviceError::deviceStopped, "fake device stopped"});
  listeners_[port] = std::move(handler);
  return {};
}

void FakeSocketDevice::removeListener(VsockPort port) {
  // Waits out a handler that is still running, so none is in progress once the listener is gone.
  std::lock_guard delivery(deliveryMutex_);
  std::lock_guard lock(mutex_);
  listeners_.erase(port);
}

void FakeSocketDevice::connect(VsockPort port, ConnectHandler done) {
  done(fail(SocketDeviceFailure{SocketDeviceError::connectionRefused,
                                "nothing listens on guest port " + std::to_string(port)}));
}

bool FakeSocketDevice::hasListener(VsockPort port) const {
  std::lock_guard lock(mutex_);
  return listeners_.count(port) != 0;
}

void FakeSocketDevice::setStopped(bool stopped) {
  std::lock_guard lock(mutex_);
  // Only later setListener() calls are refused; listeners already in the map stay and still get
  // connections.
  stopped_ = stopped;
}

UniqueFd FakeSocketDevice::connectFromGuest(VsockPort port) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  UniqueFd host(fds[0]);
  UniqueFd guest(fds[1]);
  bool delivered = false;
  std::thread io([&] {
    std::lock_guard delivery(deliveryMutex_);
    ConnectionHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = listeners_.find(port);
      if (it == listeners_.end()) return;
      // Copied so that mutex_ is free during the call and the handler can use hasListener() or
      // setListener(). It must not call connectFromGuest(): the inner thread would wait for
      // deliveryMutex_ while the outer one waits in join().
      handler = it->second;
    }
    handler(std::move(host));
    delivered = true;
  });
  // The thread uses this function's locals by reference, so it must end before they do; joining
  // also makes its write to delivered visible here.
  io.join();
  if (!delivered) return {};
  return guest;
}

}  // namespace halcyte::testing
