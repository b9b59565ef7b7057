#pragma once

// SocketDevice over socketpairs, for unit tests of bridges. The test plays the
// guest: connectFromGuest() offers a connection to the host's listener (the
// handler runs on the calling thread) and returns the guest end;
// guestListens() answers the host's connect() calls.

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>

#include "Platform/vm/socket_device.h"

namespace halcyte::testing {

class FakeSocketDevice final : public SocketDevice {
 public:
  Result<void, SocketDeviceFailure> setListener(VsockPort port, ConnectionHandler handler) override {
    std::lock_guard lock(mutex_);
    listeners_[port] = std::move(handler);
    return {};
  }
  void removeListener(VsockPort port) override {
    std::lock_guard lock(mutex_);
    listeners_.erase(port);
  }
  void connect(VsockPort port, ConnectHandler done) override {
    std::function<void(UniqueFd)> guest;
    {
      std::lock_guard lock(mutex_);
      if (auto it = guestListeners_.find(port); it != guestListeners_.end()) guest = it->second;
    }
    if (!guest) {
      done(fail(SocketDeviceFailure{SocketDeviceError::connectionRefused, "no guest listener"}));
      return;
    }
    auto [host, guestEnd] = pair();
    guest(std::move(guestEnd));
    done(std::move(host));
  }

  // The guest end of a new connection to `port`, or none when the host does not listen.
  std::optional<UniqueFd> connectFromGuest(VsockPort port) {
    ConnectionHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = listeners_.find(port);
      if (it == listeners_.end()) return std::nullopt;
      handler = it->second;
    }
    auto [host, guest] = pair();
    handler(std::move(host));
    return std::move(guest);
  }

  // The guest accepts host connections to `port`, handing the guest end to `onConnection`.
  void guestListens(VsockPort port, std::function<void(UniqueFd)> onConnection) {
    std::lock_guard lock(mutex_);
    guestListeners_[port] = std::move(onConnection);
  }

  bool hasListener(VsockPort port) const {
    std::lock_guard lock(mutex_);
    return listeners_.count(port) > 0;
  }

 private:
  static std::pair<UniqueFd, UniqueFd> pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }

  mutable std::mutex mutex_;
  std::map<VsockPort, ConnectionHandler> listeners_;
  std::map<VsockPort, std::function<void(UniqueFd)>> guestListeners_;
};

}  // namespace halcyte::testing
