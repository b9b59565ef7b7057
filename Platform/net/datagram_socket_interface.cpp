#include "Platform/net/datagram_socket_interface.h"

#include <sys/socket.h>

#include <cerrno>

namespace halcyte {

namespace {

void setBuffer(int fd, int forced, int plain, int bytes) {
  // The forced variant ignores the system-wide cap but needs CAP_NET_ADMIN.
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

}  // namespace

Result<DatagramSocketPair, SystemError> createDatagramSocketPair(int bufferBytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(SystemError::fromErrno("socketpair"));
  }
  DatagramSocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (int fd : fds) {
    setBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bufferBytes);
    setBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bufferBytes);
  }
  return pair;
}

DatagramSocketInterface::DatagramSocketInterface(UniqueFd socket, std::size_t maxFrameSize)
    : socket_(std::move(socket)), maxFrameSize_(maxFrameSize) {}

Result<void, PacketFailure> DatagramSocketInterface::send(std::span<const std::uint8_t> frame) {
  if (frame.size() > maxFrameSize_) return fail(PacketFailure{PacketError::truncated, 0, frame.size()});
  for (;;) {
    ssize_t sent = ::send(socket_.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return {};
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        return fail(PacketFailure{PacketError::wouldBlock, EAGAIN});
      case ECONNREFUSED:
      case ECONNRESET:
      case ENOTCONN:
      case EPIPE:
        return fail(PacketFailure{PacketError::closed, errno});
      default:
        return fail(PacketFailure{PacketError::ioFailed, errno});
    }
  }
}

Result<std::size_t, PacketFailure> DatagramSocketInterface::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (waiter_.woken()) return fail(PacketFailure{PacketError::closed});
    // MSG_TRUNC makes recv return the datagram's real length, so a frame
    // longer than the buffer is seen and dropped rather than passed on cut.
    ssize_t length = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (length >= 0) {
      auto size = static_cast<std::size_t>(length);
      if (size > buffer.size() || size > maxFrameSize_) {
        return fail(PacketFailure{PacketError::truncated, 0, size});
      }
      return size;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      int code = errno;
      return fail(PacketFailure{code == ECONNRESET ? PacketError::closed : PacketError::ioFailed, code});
    }
    if (auto failure = awaitReadable(waiter_, socket_.get())) return fail(*failure);
  }
}

}  // namespace halcyte
