#pragma once

// Shared by the bridge tests: the guest's side of a socketpair connection,
// and the main sequence pumped until a condition holds.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/core/unique_fd.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// Runs the main sequence until `condition` holds; false at the deadline.
inline bool pumpUntil(FakeMainExecutor& main, const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  return waitUntil(
      [&] {
        main.runPending();
        return condition();
      },
      timeout);
}

// Sends everything, or false once the host has closed the connection.
inline bool sendAll(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the host wrote, read until `until` bytes arrived, the host closed, or
// `quiet` passed without more.
inline std::string receive(const UniqueFd& fd, std::size_t until = SIZE_MAX, int quietMs = 200) {
  std::string out;
  char buffer[65536];
  while (out.size() < until) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, quietMs) != 1) break;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True once the host has closed its end (reading and dropping what it sent).
inline bool peerClosed(const UniqueFd& fd, int timeoutMs = 10000) {
  char buffer[65536];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

}  // namespace halcyte::testing
