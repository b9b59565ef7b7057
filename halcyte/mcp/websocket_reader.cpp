#include "halcyte/mcp/websocket_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "halcyte/mcp/mcp_limits.h"
#include "halcyte/mcp/websocket_frame.h"

namespace halcyte {
namespace {

// The largest single read: a big frame is read in large pieces once its
// length is known, rather than in many small ones.
constexpr std::size_t kMaxRead = 4u * 1024 * 1024;
// Control frames carry at most this much (RFC 6455, section 5.5).
constexpr std::size_t kMaxControlPayload = 125;

bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

}  // namespace

WebSocketReader::WebSocketReader(std::size_t maxMessage, std::string initialBytes)
    : maxMessage_(maxMessage), buffer_(std::move(initialBytes)) {}

bool WebSocketReader::fill(int fd, std::size_t wanted) {
  // Drop consumed bytes once they make up most of the buffer, so that the
  // buffer stays about one message long.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  std::size_t room = std::clamp(wanted, mcp::kWSReadChunk, kMaxRead);
  std::size_t before = buffer_.size();
  buffer_.resize(before + room);
  for (;;) {
    ssize_t n = ::recv(fd, buffer_.data() + before, room, 0);
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buffer_.data() + before, room);
    if (n > 0) {
      buffer_.resize(before + static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    buffer_.resize(before);
    return false;
  }
}

WebSocketReader::Item WebSocketReader::next(int fd) {
  for (;;) {
    std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
    // A message in pieces counts against the cap as a whole.
    const std::size_t allowance = maxMessage_ - std::min(maxMessage_, fragments_.size());
    WSParse parse = parseWSFrame(pending, allowance);
    if (parse.status == WSParseStatus::tooLarge) return {Event::tooLarge, {}};
    if (parse.status == WSParseStatus::incomplete) {
      std::size_t wanted = parse.header.headerLength > 0 ? parse.frameLength() - pending.size() : 0;
      if (!fill(fd, wanted)) return {Event::ended, {}};
      continue;
    }

    const WSFrameHeader& header = parse.header;
    std::string payload(pending.substr(header.headerLength, static_cast<std::size_t>(header.payloadLength)));
    start_ += parse.frameLength();
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }

    // Servers never mask (RFC 6455, section 5.1).
    if (header.masked) return {Event::protocolError, {}};
    if (isControl(header.opcode)) {
      if (!header.fin || payload.size() > kMaxControlPayload) return {Event::protocolError, {}};
      switch (static_cast<WSOpcode>(header.opcode)) {
        case WSOpcode::ping:
          return {Event::ping, std::move(payload)};
        case WSOpcode::pong:
          continue;  // unsolicited: nothing to do
        case WSOpcode::close:
          return {Event::close, std::move(payload)};
        default:
          return {Event::protocolError, {}};
      }
    }
    switch (static_cast<WSOpcode>(header.opcode)) {
      case WSOpcode::text:
      case WSOpcode::binary:
        if (inFragments_) return {Event::protocolError, {}};
        if (header.fin) return {Event::message, std::move(payload)};
        inFragments_ = true;
        fragments_ = std::move(payload);
        continue;
      case WSOpcode::continuation:
        if (!inFragments_) return {Event::protocolError, {}};
        fragments_ += payload;
        if (!header.fin) continue;
        inFragments_ = false;
        return {Event::message, std::exchange(fragments_, {})};
      default:
        return {Event::protocolError, {}};
    }
  }
}

}  // namespace halcyte
