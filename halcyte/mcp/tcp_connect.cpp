/*
 * Starts a connect on a non-blocking IPv4 socket and, if it does not finish at once, polls until
 * it is decided or the deadline passes. The socket is held by a UniqueFd from its creation and
 * handed to the caller only once connected.
 */
#include "halcyte/mcp/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace halcyte {

Result<UniqueFd, TCPConnectError> connectTCP(const std::string& host, std::uint16_t port,
                                             std::chrono::steady_clock::time_point deadline) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(TCPConnectError::socketFailed);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return fail(TCPConnectError::connectFailed);
  // Requests are small and answered at once; do not hold them back.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // SAFETY: sockaddr_in is the IPv4 form of sockaddr.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  // EINPROGRESS means the attempt goes on in the background; any other error is final.
  if (errno != EINPROGRESS) return fail(TCPConnectError::connectFailed);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return fail(TCPConnectError::connectFailed);
    pollfd entry{fd.get(), POLLOUT, 0};
    // The milliseconds are rounded down, so one is added: with 0.4 ms left, poll waits 1 ms
    // instead of spinning on 0. The cap keeps the value within int, and a wait that runs out only
    // leads back to the deadline check.
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(TCPConnectError::connectFailed);
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable says only that the attempt is over. SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return fail(TCPConnectError::connectFailed);
    return fd;
  }
}

}  // namespace halcyte
