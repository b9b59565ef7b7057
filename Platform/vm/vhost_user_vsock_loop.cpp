#include "Platform/vm/vhost_user_vsock_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

// Clears an eventfd's count; a plain read of its 8 bytes.
void drainEventFd(int fd) {
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

}  // namespace

Result<void, VsockBackendError> runVhostUserVsock(VhostUserVsockBackend& backend, int controlFd, int stopFd,
                                                  const std::function<void()>& receiveBuffersOffered) {
  using Kind = VsockBackendError::Kind;
  bool transmitLeft = false;  // tx chains left over from the last turn's batch
  for (;;) {
    // Kick descriptors change with SET_VRING_KICK, so the set is rebuilt each turn.
    int transmitKick = backend.queueRunning(VhostUserVsockBackend::transmitQueue)
                           ? backend.kickFd(VhostUserVsockBackend::transmitQueue)
                           : -1;
    int receiveKick = backend.queueRunning(VhostUserVsockBackend::receiveQueue)
                          ? backend.kickFd(VhostUserVsockBackend::receiveQueue)
                          : -1;
    pollfd fds[4] = {{controlFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {transmitKick, POLLIN, 0}, {receiveKick, POLLIN, 0}};
    // The guest kicks tx only once asked to, just before the loop would wait.
    bool transmitWaiting = transmitLeft || (transmitKick >= 0 && backend.armTransmitKick());
    if (::poll(fds, 4, transmitWaiting ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return fail(VsockBackendError{Kind::connection, "poll failed"});
    }
    if (fds[1].revents) return {};
    if (fds[2].revents & POLLIN) drainEventFd(transmitKick);
    if ((fds[2].revents & POLLIN) || transmitWaiting) {
      if (auto processed = backend.processTransmit(); !processed) return processed;
    }
    transmitLeft = backend.transmitPending();
    if (fds[3].revents & POLLIN) {
      drainEventFd(receiveKick);
      if (receiveBuffersOffered) receiveBuffersOffered();
    }
    if (fds[0].revents) {
      auto message = vhost_user::receive(controlFd);
      if (!message) {
        if (message.error() == vhost_user::MessageError::closed) return {};
        logLine("VsockDevice", std::string(describe(message.error())));
        return fail(VsockBackendError{Kind::connection, std::string(describe(message.error()))});
      }
      if (auto handled = backend.handleMessage(controlFd, std::move(message.value())); !handled) {
        logLine("VsockDevice", handled.error().description());
        return handled;
      }
    }
  }
}

}  // namespace halcyte
