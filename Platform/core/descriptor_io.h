#pragma once

// Whole writes to a blocking descriptor (pipes, console lines, sockets).

#include <cerrno>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace halcyte {

// Writes all of `bytes`, retrying partial writes and EINTR; false when the
// descriptor fails or takes nothing.
inline bool writeAll(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The same for a socket, never raising SIGPIPE on a peer that has gone.
inline bool sendAll(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace halcyte
