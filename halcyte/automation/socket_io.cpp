#include "halcyte/automation/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace halcyte::automation {
namespace {

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, events, 0};
    // Round up so that a sub-millisecond remainder still waits instead of spinning.
    int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000));
    int ready = ::poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready > 0) return true;  // readable, writable, or an error the next call reports
  }
}

// One non-blocking read or write; ENOTSOCK falls back to read/write (pipes).
// A pipe may block, so it is read only once a poll says it holds something.
ssize_t readOnce(int fd, char* buffer, std::size_t capacity) {
  ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, 0);
    if (ready <= 0) {
      if (ready == 0) errno = EAGAIN;  // else EINTR or a failure, as poll left it
      return -1;
    }
    n = ::read(fd, buffer, capacity);
  }
  return n;
}

ssize_t writeOnce(int fd, const char* bytes, std::size_t size) {
  ssize_t n = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes, size);
  return n;
}

}  // namespace

std::size_t receiveSome(int fd, char* buffer, std::size_t capacity, Deadline deadline) {
  if (capacity == 0) return 0;
  // What has arrived is read whatever the deadline: a caller that polled
  // first passes a deadline of now, which may be past by the time it is read.
  for (;;) {
    ssize_t n = readOnce(fd, buffer, capacity);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (!waitFor(fd, POLLIN, deadline)) return 0;
  }
}

bool receiveExactly(int fd, char* buffer, std::size_t size, Deadline deadline) {
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = receiveSome(fd, buffer + got, size - got, deadline);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

bool sendAll(int fd, std::string_view bytes, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = writeOnce(fd, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitFor(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

}  // namespace halcyte::automation
