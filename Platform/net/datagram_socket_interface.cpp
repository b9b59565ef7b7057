#include "Platform/net/datagram_socket_interface.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace halcyte {

namespace {

void setBuffer(int fd, int forced, int plain, int bytes) {
  // The forced variant ignores the system-wide cap but needs CAP_NET_ADMIN.
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

// A failed send's errno as the interface reports it.
PacketFailure sendFailure(int code) {
  switch (code) {
    case EAGAIN:
      return PacketFailure{PacketError::wouldBlock, EAGAIN};
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
      return PacketFailure{PacketError::closed, code};
    default:
      return PacketFailure{PacketError::ioFailed, code};
  }
}

PacketFailure receiveFailure(int code) {
  return PacketFailure{code == ECONNRESET ? PacketError::closed : PacketError::ioFailed, code};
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
    if (errno != EINTR) return fail(sendFailure(errno));
  }
}

std::size_t DatagramSocketInterface::sendBatch(std::span<const std::span<const std::uint8_t>> frames) {
  // A lone frame takes the plain call: sendmmsg would only add its own setup.
  if (frames.size() == 1) return send(frames[0]).ok() ? 1 : 0;
  // Only the entries in use are filled in.
  std::array<mmsghdr, kMaxFrameBatch> headers;
  std::array<iovec, kMaxFrameBatch> pieces;
  std::size_t sent = 0;
  std::size_t next = 0;
  while (next < frames.size()) {
    // The next run of frames the interface carries; larger ones are lost alone.
    std::size_t count = 0;
    std::size_t end = next;
    for (; end < frames.size() && count < kMaxFrameBatch; ++end) {
      auto frame = frames[end];
      if (frame.size() > maxFrameSize_) continue;
      pieces[count] = iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()};
      headers[count] = mmsghdr{};
      headers[count].msg_hdr.msg_iov = &pieces[count];
      headers[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    std::size_t done = 0;
    while (done < count) {
      int result = ::sendmmsg(socket_.get(), headers.data() + done, static_cast<unsigned>(count - done),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
      if (result > 0) {
        done += static_cast<std::size_t>(result);
        sent += static_cast<std::size_t>(result);
        continue;
      }
      if (result < 0 && errno == EINTR) continue;
      // sendmmsg stops at the first frame that fails and reports it once
      // nothing before it was sent. A full queue or a transient failure
      // (ENOBUFS, ENOMEM, EMSGSIZE) loses that frame only; a socket that is
      // gone loses the rest, as send() would one by one.
      if (result == 0 || errno == EBADF || sendFailure(errno).error == PacketError::closed) return sent;
      ++done;
    }
    next = end;
  }
  return sent;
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
    if (errno != EAGAIN) return fail(receiveFailure(errno));
    if (auto failure = awaitReadable(waiter_, socket_.get())) return fail(*failure);
  }
}

Result<std::size_t, PacketFailure> DatagramSocketInterface::receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                                                         std::span<ReceivedFrame> frames) {
  const std::size_t count = std::min({buffers.size(), frames.size(), kMaxFrameBatch});
  if (count == 0) return std::size_t{0};
  // Only the entries in use are filled in.
  std::array<mmsghdr, kMaxFrameBatch> headers;
  std::array<iovec, kMaxFrameBatch> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    pieces[i] = iovec{buffers[i].data(), buffers[i].size()};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_iov = &pieces[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  // A batch that came back short emptied the queue: the next one starts by
  // waiting rather than with a read that would find nothing.
  if (std::exchange(drained_, false)) {
    if (auto failure = awaitReadable(waiter_, socket_.get())) return fail(*failure);
  }
  for (;;) {
    if (waiter_.woken()) return fail(PacketFailure{PacketError::closed});
    // Without waiting: recvmmsg returns what is queued, up to `count`, so a
    // lone frame comes back alone and at once.
    int got = ::recvmmsg(socket_.get(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got > 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        // With MSG_TRUNC msg_len is the datagram's real length.
        std::size_t size = headers[i].msg_len;
        bool cut = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || size > buffers[i].size() || size > maxFrameSize_;
        frames[i] = ReceivedFrame{size, cut};
      }
      drained_ = static_cast<std::size_t>(got) < count;
      return static_cast<std::size_t>(got);
    }
    // An empty datagram is a frame too (got counts it), so 0 means nothing
    // was taken; wait as for EAGAIN.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return fail(receiveFailure(errno));
    if (auto failure = awaitReadable(waiter_, socket_.get())) return fail(*failure);
  }
}

}  // namespace halcyte
