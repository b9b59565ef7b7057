#pragma once

// The client-to-server filter of a relayed WebSocket connection. The relay
// feeds it the raw bytes read from the client (the program inside the VM) and
// forwards what it returns to the server. It enforces the client framing rules
// of RFC 6455, holds each text message (reassembled, inflated when
// permessage-deflate was negotiated, UTF-8 checked) until a decision function
// has judged it, and streams binary and control frames straight through.
//
// Not safe for concurrent use: one relay feeds one stream, in byte order, from
// one thread or strand at a time. The callbacks run synchronously inside
// feed(), on the caller's thread, and must not feed the same stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "SandboxEngine/inspect/websocket_limits.h"

namespace halcyte::VizaRovavWebSocket {

// The decision on one complete text message.
struct MessageVerdict {
  enum class Kind {
    audit,  // forward the message and report `text`
    deny,   // stop the stream with `text` as the close reason
    allow,
  };
  Kind kind = Kind::allow;
  std::string text;

  static MessageVerdict audit(std::string text) { return {Kind::audit, std::move(text)}; }
  static MessageVerdict deny(std::string text) { return {Kind::deny, std::move(text)}; }
  static MessageVerdict allow() { return {Kind::allow, {}}; }
  bool operator==(const MessageVerdict&) const = default;
};

// The result of the optional message-rewriting middleware.
struct MessageTransform {
  enum class Kind {
    replaced,   // send `text` instead of the received message
    failed,     // the middleware failed with `text`; `failOpen` forwards the message anyway
    unchanged,
  };
  Kind kind = Kind::unchanged;
  std::string text;
  bool failOpen = false;

  static MessageTransform replaced(std::string text) { return {Kind::replaced, std::move(text), false}; }
  static MessageTransform failed(std::string text, bool failOpen) { return {Kind::failed, std::move(text), failOpen}; }
  static MessageTransform unchanged() { return {}; }
  bool operator==(const MessageTransform&) const = default;
};

class ClientStream {
 public:
  using Decide = std::function<MessageVerdict(const std::string& text)>;
  using OnAudit = std::function<void(const std::string& text)>;
  using Transform = std::function<MessageTransform(const std::string& text)>;

  enum class Fragment { none, text, binary };

  struct FrameHeader {
    bool fin = false;
    bool rsv1 = false;
    bool rsv2or3 = false;
    uint8_t opcode = 0;
    std::optional<std::array<uint8_t, 4>> maskingKey;
    std::size_t headerLength = 0;  // 2, 4 or 10, plus 4 when masked
    uint64_t payloadLength = 0;
  };

  struct FeedResult {
    std::string forward;  // bytes to send to the server now
    bool stop = false;    // the stream failed: forward `forward`, send the close frame, end the connection
    bool operator==(const FeedResult&) const = default;
  };

  // `compression`: permessage-deflate was negotiated for this connection.
  ClientStream(bool compression, Decide decide, OnAudit onAudit, Transform transform = nullptr);

  FeedResult feed(std::string_view bytes);

  // Set once the stream has failed; the reason and code of the close frame.
  const std::optional<std::string>& closeReason() const { return closeReason_; }
  uint16_t closeCode() const { return closeCode_; }

  // Parses a frame header from the front of `bytes`; absent until all of it is there.
  static std::optional<FrameHeader> header(std::string_view bytes);

 private:
  // The text of the first framing rule the header breaks, if any.
  std::optional<std::string_view> validate(const FrameHeader& header) const;
  FeedResult fail(std::string& out, std::string reason, uint16_t code);
  // Judges the completed text message and appends what may be forwarded to
  // `out`; on a refusal fails the stream and returns its result.
  std::optional<FeedResult> completeTextMessage(std::string& out);

  const bool compression_;
  const Decide decide_;
  const OnAudit onAudit_;
  const Transform transform_;

  std::string buffer_;      // received bytes not yet consumed
  std::string heldFrames_;  // the still-masked frames of the text message being assembled
  std::string textPayload_;  // its unmasked payload so far (compressed when textCompressed_)
  bool textCompressed_ = false;
  Fragment fragment_ = Fragment::none;
  uint64_t passthroughRemaining_ = 0;
  std::optional<std::string> closeReason_;
  uint16_t closeCode_ = 1008;
};

// One unfragmented, uncompressed text frame with client-side masking (a fresh
// random key), sent to the server in place of a rewritten message.
std::string maskedTextFrame(std::string_view text);

// The close frame the relay sends to the client when a stream stops (unmasked:
// it travels towards the client). The reason is cut to 120 bytes.
std::string policyCloseFrame(std::string_view reason, uint16_t code);

}  // namespace halcyte::VizaRovavWebSocket
