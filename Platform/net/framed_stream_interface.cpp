/*
 * Turns a byte stream into whole frames and back. On the way out, send() tries prefix and payload
 * in one call under a mutex and hands any remainder to finishPartialSend(), which must complete it
 * before another sender may write. On the way in, receive() parses frames out of the read-ahead
 * buffer and calls fill() whenever too few bytes are there. Both directions check the same waiter,
 * so a shutdown, or an impossible length seen by the reader, ends sending as well.
 */
#include "Platform/net/framed_stream_interface.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halcyte {

namespace {

// Read-ahead room: several full-size frames per system call.
constexpr std::size_t kReadAheadBytes = 128 * 1024;
constexpr std::size_t kLengthPrefix = 4;

PacketFailure ioFailure(int code) {
  bool gone = code == EPIPE || code == ECONNRESET || code == ENOTCONN;
  return PacketFailure{gone ? PacketError::closed : PacketError::ioFailed, code};
}

}  // namespace

// The clamp keeps send() from writing a length that receive() would treat as out of step.
FramedStreamInterface::FramedStreamInterface(UniqueFd socket, std::size_t maxFrameSize)
    : socket_(std::move(socket)),
      maxFrameSize_(std::min(maxFrameSize, kMaxStreamFrameLength)),
      readBuffer_(kReadAheadBytes) {}

Result<void, PacketFailure> FramedStreamInterface::send(std::span<const std::uint8_t> frame) {
  if (frame.size() > maxFrameSize_) return fail(PacketFailure{PacketError::truncated, 0, frame.size()});
  const auto length = static_cast<std::uint32_t>(frame.size());
  // Most significant byte first: a 1514-byte frame gets the prefix 00 00 05 EA.
  const std::uint8_t header[kLengthPrefix] = {static_cast<std::uint8_t>(length >> 24),
                                              static_cast<std::uint8_t>(length >> 16),
                                              static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length)};
  std::lock_guard lock(sendMutex_);
  if (sendBroken_ || waiter_.woken()) return fail(PacketFailure{PacketError::closed});
  // SAFETY: iovec takes non-const pointers; sendmsg only reads them.
  iovec parts[2] = {{const_cast<std::uint8_t*>(header), kLengthPrefix},
                    {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // Nothing was written, so the stream still stands at a frame boundary and later sends may go
    // on. Any other error sets sendBroken_ for good.
    if (errno == EAGAIN) return fail(PacketFailure{PacketError::wouldBlock, EAGAIN});
    sendBroken_ = true;
    return fail(ioFailure(errno));
  }
  auto written = static_cast<std::size_t>(sent);
  if (written == kLengthPrefix + frame.size()) return {};
  // With 2 bytes written, 2 prefix bytes and the whole frame remain; with 1004 written, the prefix
  // is out and the frame resumes at offset 1000.
  if (written < kLengthPrefix) return finishPartialSend(header + written, kLengthPrefix - written, frame, 0);
  return finishPartialSend(nullptr, 0, frame, written - kLengthPrefix);
}

// Runs with sendMutex_ held by send(), so no other frame can land inside this one. The deadline
// covers the whole remainder and is not renewed when some bytes go through.
Result<void, PacketFailure> FramedStreamInterface::finishPartialSend(const std::uint8_t* header,
                                                                     std::size_t headerLeft,
                                                                     std::span<const std::uint8_t> frame,
                                                                     std::size_t frameOffset) {
  const auto deadline = std::chrono::steady_clock::now() + kPartialFrameDeadline;
  while (headerLeft > 0 || frameOffset < frame.size()) {
    const std::uint8_t* data = headerLeft > 0 ? header : frame.data() + frameOffset;
    std::size_t size = headerLeft > 0 ? headerLeft : frame.size() - frameOffset;
    ssize_t sent = ::send(socket_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      if (headerLeft > 0) {
        header += sent;
        headerLeft -= static_cast<std::size_t>(sent);
      } else {
        frameOffset += static_cast<std::size_t>(sent);
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) {
      sendBroken_ = true;
      return fail(ioFailure(errno));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{socket_.get(), POLLOUT, 0};
    // The count is tested before poll() because a negative timeout would wait without limit.
    if (left.count() <= 0 || waiter_.woken() || ::poll(&fd, 1, static_cast<int>(left.count())) == 0) {
      // The peer stopped reading in the middle of a frame: the stream can no
      // longer be kept in step.
      sendBroken_ = true;
      return fail(PacketFailure{PacketError::closed, ETIMEDOUT});
    }
  }
  return {};
}

Result<void, PacketFailure> FramedStreamInterface::fill() {
  // Makes room before reading. Unread bytes move to the front only when the end is reached; an
  // incomplete frame takes less than 4 + 65536 bytes of the 131072, so recv() always has space and
  // a result of 0 can only mean the peer closed.
  if (readBegin_ == readEnd_) {
    readBegin_ = readEnd_ = 0;
  } else if (readEnd_ == readBuffer_.size()) {
    std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, readEnd_ - readBegin_);
    readEnd_ -= readBegin_;
    readBegin_ = 0;
  }
  for (;;) {
    if (waiter_.woken()) return fail(PacketFailure{PacketError::closed});
    ssize_t got = ::recv(socket_.get(), readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_, MSG_DONTWAIT);
    if (got > 0) {
      readEnd_ += static_cast<std::size_t>(got);
      return {};
    }
    if (got == 0) return fail(PacketFailure{PacketError::closed});
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(ioFailure(errno));
    if (auto failure = awaitReadable(waiter_, socket_.get())) return fail(*failure);
  }
}

Result<std::size_t, PacketFailure> FramedStreamInterface::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (waiter_.woken()) return fail(PacketFailure{PacketError::closed});
    // Finish reading past a frame that was dropped for its size.
    if (skipBytes_ > 0) {
      // With 9000 bytes to skip and 5000 buffered, this drops the 5000 and leaves 4000 for the
      // next fill().
      std::size_t take = std::min(skipBytes_, readEnd_ - readBegin_);
      readBegin_ += take;
      skipBytes_ -= take;
      if (skipBytes_ > 0) {
        if (auto filled = fill(); !filled) return fail(filled.error());
        continue;
      }
    }
    std::size_t available = readEnd_ - readBegin_;
    if (available < kLengthPrefix) {
      if (auto filled = fill(); !filled) return fail(filled.error());
      continue;
    }
    const std::uint8_t* at = readBuffer_.data() + readBegin_;
    std::size_t length = (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
    if (length > kMaxStreamFrameLength) {
      // Out of step: no later byte can be framed. Stop reading altogether.
      waiter_.wake();
      return fail(PacketFailure{PacketError::ioFailed, EPROTO, length});
    }
    if (length > buffer.size() || length > maxFrameSize_) {
      // Only the prefix is consumed here, so the drop is reported at once; the next call reads
      // past the payload.
      readBegin_ += kLengthPrefix;
      skipBytes_ = length;
      return fail(PacketFailure{PacketError::truncated, 0, length});
    }
    // Nothing has been consumed yet, so the next pass parses the prefix again. It must also
    // recompute `at`, since fill() may move the bytes.
    if (available < kLengthPrefix + length) {
      if (auto filled = fill(); !filled) return fail(filled.error());
      continue;
    }
    std::memcpy(buffer.data(), at + kLengthPrefix, length);
    readBegin_ += kLengthPrefix + length;
    return length;
  }
}

}  // namespace halcyte
