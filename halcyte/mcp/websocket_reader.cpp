#include "halcyte/mcp/websocket_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "halcyte/mcp/mcp_limits.h"
#include "halcyte/mcp/websocket_frame.h"

namespace halcyte {
namespace {

// The largest single read: a big frame is read in large pieces once its
// length is known, rather than in many small ones.
constexpr std::size_t kMaxRead = 4u * 1024 * 1024;
// Control frames carry at most this much (RFC 6455, section 5.5).
constexpr std::size_t kMaxControlPayload = 125;

// Payloads at least this long are read straight into their message rather
// than through the buffer, saving a copy of every byte.
constexpr std::uint64_t kDirectReadThreshold = 256 * 1024;

bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

}  // namespace

WebSocketReader::WebSocketReader(std::size_t maxMessage, std::string initialBytes)
    : maxMessage_(maxMessage), buffer_(std::move(initialBytes)) {}

// One read of at most `capacity` bytes, waiting while a non-blocking socket
// has nothing; 0 at the end of the stream or on an error.
std::size_t WebSocketReader::readSome(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buffer, capacity);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, -1) >= 0 || errno == EINTR) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    return 0;
  }
}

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
  std::size_t n = readSome(fd, buffer_.data() + before, room);
  buffer_.resize(before + n);
  return n > 0;
}

bool WebSocketReader::readPayload(int fd, const WSFrameHeader& header, std::string& payload) {
  std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
  payload.resize(static_cast<std::size_t>(header.payloadLength));
  std::size_t have = pending.size() - header.headerLength;
  std::memcpy(payload.data(), pending.data() + header.headerLength, have);
  buffer_.clear();
  start_ = 0;
  while (have < payload.size()) {
    std::size_t n = readSome(fd, payload.data() + have, payload.size() - have);
    if (n == 0) return false;
    have += n;
  }
  return true;
}

WebSocketReader::Event WebSocketReader::next(int fd, std::string& payload) {
  for (;;) {
    std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
    // A message in pieces counts against the cap as a whole.
    const std::size_t allowance = maxMessage_ - std::min(maxMessage_, fragments_.size());
    WSParse parse = parseWSFrame(pending, allowance);
    if (parse.status == WSParseStatus::tooLarge) return Event::tooLarge;
    const WSFrameHeader& header = parse.header;
    if (parse.status == WSParseStatus::incomplete) {
      const bool headerThere = header.headerLength > 0 && pending.size() >= header.headerLength;
      if (!headerThere || header.payloadLength < kDirectReadThreshold) {
        std::size_t wanted = headerThere ? parse.frameLength() - pending.size() : 0;
        if (!fill(fd, wanted)) return Event::ended;
        continue;
      }
      // A large payload goes straight from the socket into its message.
      if (!readPayload(fd, header, payload)) return Event::ended;
    } else {
      payload.assign(pending.substr(header.headerLength, static_cast<std::size_t>(header.payloadLength)));
      start_ += parse.frameLength();
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
    }
    if (auto event = interpret(header, payload)) return *event;
  }
}

std::optional<WebSocketReader::Event> WebSocketReader::interpret(const WSFrameHeader& header, std::string& payload) {
  // Servers never mask (RFC 6455, section 5.1).
  if (header.masked) return Event::protocolError;
  if (isControl(header.opcode)) {
    if (!header.fin || payload.size() > kMaxControlPayload) return Event::protocolError;
    switch (static_cast<WSOpcode>(header.opcode)) {
      case WSOpcode::ping:
        return Event::ping;
      case WSOpcode::pong:
        return std::nullopt;  // unsolicited: nothing to do
      case WSOpcode::close:
        return Event::close;
      default:
        return Event::protocolError;
    }
  }
  switch (static_cast<WSOpcode>(header.opcode)) {
    case WSOpcode::text:
    case WSOpcode::binary:
      if (inFragments_) return Event::protocolError;
      if (header.fin) return Event::message;
      inFragments_ = true;
      fragments_ = payload;
      return std::nullopt;
    case WSOpcode::continuation:
      if (!inFragments_) return Event::protocolError;
      fragments_ += payload;
      if (!header.fin) return std::nullopt;
      inFragments_ = false;
      payload = std::exchange(fragments_, {});
      return Event::message;
    default:
      return Event::protocolError;
  }
}

}  // namespace halcyte
