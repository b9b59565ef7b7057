#pragma once

// The renderer protocol's framing on a Unix stream socket: an incremental
// reader that takes one message at a time off a non-blocking socket, and a
// blocking send of one message with an optional descriptor. Both the client
// and the renderer side (the test renderer) use them.
//
// The reader never reads past the end of the message it is assembling, so a
// descriptor, which the sender attaches to a message's first byte, always
// arrives with the header it belongs to. A length over its kind's cap, an
// unknown kind, a descriptor on a message that may not carry one or more than
// one descriptor are malformed, and the peer is not read any further.

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "SandboxEngine/gpu/renderer_protocol.h"

namespace halcyte {

struct RendererMessage {
  renderer_protocol::MessageHeader header;
  std::vector<std::uint8_t> payload;
  UniqueFd descriptor;  // a frameReply's frame; invalid otherwise
};

enum class RendererReadOutcome {
  message,      // `out` holds one whole message
  wouldBlock,   // nothing more to read now
  endOfStream,  // the peer closed its end (between or inside messages)
  malformed,    // the peer broke the framing rules
  failed,       // the socket failed
};

class RendererMessageReader {
 public:
  // Reads from `fd` until one message is whole or the socket has nothing more.
  RendererReadOutcome read(int fd, RendererMessage& out);

 private:
  void reset();

  std::uint8_t header_[renderer_protocol::messageHeaderSize]{};
  std::size_t headerBytes_ = 0;
  renderer_protocol::MessageHeader decoded_;
  std::vector<std::uint8_t> payload_;
  std::size_t payloadBytes_ = 0;
  UniqueFd descriptor_;
  bool broken_ = false;
};

// Sends one message: the header, then each part of the payload in order,
// with `descriptor` (when >= 0) attached to the first byte. Blocks (polling a
// non-blocking socket) until everything is written; false when the socket fails.
bool sendRendererMessage(int fd, renderer_protocol::MessageKind kind, std::uint64_t requestId,
                         std::span<const std::span<const std::uint8_t>> parts, int descriptor = -1);

}  // namespace halcyte
