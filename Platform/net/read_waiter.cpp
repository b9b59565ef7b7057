#include "Platform/net/read_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halcyte {

ReadWaiter::ReadWaiter() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadWaiter::Outcome ReadWaiter::waitReadable(int fd) const { return wait(fd, POLLIN); }

ReadWaiter::Outcome ReadWaiter::waitWritable(int fd) const { return wait(fd, POLLOUT); }

ReadWaiter::Outcome ReadWaiter::wait(int fd, short events) const {
  for (;;) {
    if (woken()) return Outcome::woken;
    pollfd fds[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
    int ready = ::poll(fds, event_.valid() ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Outcome::failed;
    }
    if (woken() || (fds[1].revents & POLLIN)) return Outcome::woken;
    if (fds[0].revents & POLLNVAL) return Outcome::failed;
    // Errors and hang-ups count as readable: the next call reports them.
    if (fds[0].revents) return Outcome::readable;
  }
}

void ReadWaiter::wake() {
  woken_.store(true, std::memory_order_release);
  if (event_.valid()) {
    std::uint64_t one = 1;
    // The counter only has to become non-zero; a full counter already is.
    [[maybe_unused]] ssize_t written = ::write(event_.get(), &one, sizeof one);
  }
}

}  // namespace halcyte
