/*
 * Frames renderer messages on a stream socket in both directions. The reader fills a fixed-size
 * header, decodes it, sizes the payload from it and fills that, keeping its progress in members so
 * that a message may arrive over many calls. The sender gathers header and payload parts into one
 * list and works through it until every byte is written, sending the descriptor along with the
 * first bytes. A framing error marks the reader as broken for good.
 */
#include "SandboxEngine/gpu/renderer_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace halcyte {
namespace {

namespace rp = renderer_protocol;

// Room for more descriptors than any message may carry, so that a peer sending
// several is seen (and the extra ones are closed) instead of truncated silently.
constexpr std::size_t descriptorRoom = 4;

}  // namespace

void RendererMessageReader::reset() {
  headerBytes_ = 0;
  payload_.clear();
  payloadBytes_ = 0;
  descriptor_.reset();
}

RendererReadOutcome RendererMessageReader::read(int fd, RendererMessage& out) {
  if (broken_) return RendererReadOutcome::malformed;
  for (;;) {
    // The byte counts decide the state: header first, then payload. Each pass asks only for what
    // is still missing, so a wouldBlock return loses nothing and the next call goes on from the
    // same byte.
    const bool inHeader = headerBytes_ < rp::messageHeaderSize;
    std::uint8_t* target = inHeader ? header_ + headerBytes_ : payload_.data() + payloadBytes_;
    std::size_t wanted = inHeader ? rp::messageHeaderSize - headerBytes_ : payload_.size() - payloadBytes_;
    if (!inHeader && wanted == 0) {
      // An empty payload: the message is whole with its header.
    } else {
      iovec io{target, wanted};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * descriptorRoom)];
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RendererReadOutcome::wouldBlock;
        return RendererReadOutcome::failed;
      }
      // Take ownership of every descriptor first, so that each is closed on any path.
      std::vector<UniqueFd> received;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the control header, so with 4-byte ints two descriptors give
        // CMSG_LEN(0) + 8 and a count of 2.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received_fd;
          // The kernel packs the descriptors as ints after the header; copied out to avoid misaligned reads.
          std::memcpy(&received_fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          received.emplace_back(received_fd);
        }
      }
      // At least one byte was asked for, so zero can only mean that the peer closed its end.
      if (n == 0) return RendererReadOutcome::endOfStream;
      if ((message.msg_flags & MSG_CTRUNC) != 0 || received.size() > 1 || (!received.empty() && !inHeader) ||
          (!received.empty() && descriptor_.valid())) {
        broken_ = true;
        return RendererReadOutcome::malformed;
      }
      if (!received.empty()) descriptor_ = std::move(received.front());
      if (inHeader) {
        headerBytes_ += static_cast<std::size_t>(n);
        if (headerBytes_ < rp::messageHeaderSize) continue;
        auto header = rp::decodeHeader(std::span<const std::uint8_t, rp::messageHeaderSize>(header_));
        if (!header) {
          broken_ = true;
          return RendererReadOutcome::malformed;
        }
        decoded_ = *header;
        // The length was checked against the kind's cap above, so this allocation is bounded.
        payload_.resize(decoded_.length);
        payloadBytes_ = 0;
        // A payload goes round the loop again; a length of zero falls through and completes the
        // message at once.
        if (decoded_.length > 0) continue;
      } else {
        payloadBytes_ += static_cast<std::size_t>(n);
        if (payloadBytes_ < payload_.size()) continue;
      }
    }
    const bool carries = decoded_.kind == rp::MessageKind::frameReply;
    // The descriptor must be there exactly when the kind is frameReply: a frameReply without one
    // is refused just like another kind with one.
    if (carries != descriptor_.valid()) {
      broken_ = true;
      return RendererReadOutcome::malformed;
    }
    out.header = decoded_;
    out.payload = std::move(payload_);
    out.descriptor = std::move(descriptor_);
    // Makes the moved-from members ready for the next message. broken_ is not touched, as it must
    // outlast any single message.
    reset();
    return RendererReadOutcome::message;
  }
}

bool sendRendererMessage(int fd, rp::MessageKind kind, std::uint64_t requestId,
                         std::span<const std::span<const std::uint8_t>> parts, int descriptor) {
  std::size_t length = 0;
  for (auto part : parts) length += part.size();
  std::uint8_t header[rp::messageHeaderSize];
  rp::encodeHeader({static_cast<std::uint32_t>(length), kind, requestId},
                   std::span<std::uint8_t, rp::messageHeaderSize>(header));
  std::vector<iovec> pieces;
  pieces.push_back({header, sizeof header});
  for (auto part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
  }
  std::size_t first = 0;  // the first piece not yet wholly sent
  // A negative descriptor counts as already sent, so no control data is attached.
  bool descriptorSent = descriptor < 0;
  while (first < pieces.size()) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = pieces.size() - first;
    if (!descriptorSent) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits without a time limit for room in the socket; an interrupted poll just leads to
        // another send attempt.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    // Once any bytes have gone out the descriptor has gone with them; attaching it to a later part
    // of a split write would give the peer a second copy.
    descriptorSent = true;
    // Skips whole pieces, then trims the one cut short. With pieces of 100 and 50 bytes and 120
    // sent, the first is passed, and the second starts 20 bytes in with 30 left.
    auto sent = static_cast<std::size_t>(n);
    while (first < pieces.size() && sent >= pieces[first].iov_len) sent -= pieces[first++].iov_len;
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + sent;
      pieces[first].iov_len -= sent;
    }
  }
  return true;
}

}  // namespace halcyte
