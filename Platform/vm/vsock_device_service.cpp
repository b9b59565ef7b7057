/*
 * Runs a single-threaded poll loop that carries traffic between a guest's rings and host sockets
 * until stopped, disconnected or failed. Each turn flushes the bridge, polls the descriptors,
 * processes transmit chains, lets the bridge handle its sockets, and takes at most one control
 * message last. Ring changes made by that message are noticed at the top of the next turn.
 */
#include "Platform/vm/vsock_device_service.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

constexpr std::string_view vsockDeviceServiceTag = "VsockDevice";

// Reading an eventfd resets its count, so poll stops reporting kicks already seen. Call it only
// after POLLIN, since a blocking descriptor would stall the loop.
void drainServiceEventFd(int fd) {
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

}  // namespace

Result<void, VsockBackendError> serveVsockDevice(VhostUserVsockBackend& backend, VsockStreamBridge& bridge,
                                                 int controlFd, int stopFd) {
  using Kind = VsockBackendError::Kind;
  constexpr auto tx = VhostUserVsockBackend::transmitQueue;
  constexpr auto rx = VhostUserVsockBackend::receiveQueue;
  bool guestRunning = false;
  bool transmitLeft = false;  // tx chains left over from the last turn's batch
  std::vector<pollfd> fds;
  for (;;) {
    bool running = backend.queueRunning(tx) && backend.queueRunning(rx);
    // Fires only on the change from running to stopped, so closeAll() runs once per stop.
    if (guestRunning && !running) {
      logLine(vsockDeviceServiceTag, "the guest's queues stopped: closing every connection");
      bridge.closeAll();
    }
    guestRunning = running;
    if (auto flushed = bridge.flush(); !flushed) {
      logLine(vsockDeviceServiceTag, flushed.error().description());
      return flushed;
    }

    // Kick descriptors change with SET_VRING_KICK, so the set is rebuilt each turn.
    int transmitKick = backend.queueRunning(tx) ? backend.kickFd(tx) : -1;
    int receiveKick = backend.queueRunning(rx) ? backend.kickFd(rx) : -1;
    // The order matters: slots 0 to 3 are read by index below and the bridge's entries start at 4.
    // poll ignores a descriptor of -1, which stands for a stopped queue.
    fds.assign({{controlFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {transmitKick, POLLIN, 0}, {receiveKick, POLLIN, 0}});
    bridge.addPollDescriptors(fds);
    // The guest kicks tx only once asked to, just before the loop would wait.
    bool transmitWaiting = transmitLeft || (transmitKick >= 0 && backend.armTransmitKick());
    // With transmit work waiting, the timeout of 0 still collects socket and control events
    // without sleeping.
    if (::poll(fds.data(), fds.size(), transmitWaiting ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return fail(VsockBackendError{Kind::connection, "poll failed"});
    }
    if (fds[1].revents) return {};
    if (fds[3].revents & POLLIN) drainServiceEventFd(receiveKick);
    // Draining comes before processTransmit(), so a kick arriving during processing stays readable
    // for the next poll.
    if (fds[2].revents & POLLIN) drainServiceEventFd(transmitKick);
    if ((fds[2].revents & POLLIN) || transmitWaiting) {
      if (auto processed = backend.processTransmit(); !processed) return processed;
    }
    transmitLeft = backend.transmitPending();
    bridge.handleEvents(std::span(fds).subspan(4));
    if (fds[0].revents) {
      auto message = vhost_user::receive(controlFd);
      if (!message) {
        if (message.error() == vhost_user::MessageError::closed) return {};
        logLine(vsockDeviceServiceTag, std::string(describe(message.error())));
        return fail(VsockBackendError{Kind::connection, std::string(describe(message.error()))});
      }
      if (auto handled = backend.handleMessage(controlFd, std::move(message.value())); !handled) {
        logLine(vsockDeviceServiceTag, handled.error().description());
        return handled;
      }
    }
  }
}

}  // namespace halcyte
