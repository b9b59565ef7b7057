/*
 * Buffers client bytes and peels off one WebSocket frame at a time. feed() parses a header,
 * validates it against the current fragment state, then either relays the payload as it arrives
 * (binary) or waits for the whole frame (control and text). Text frames are kept twice, as
 * received and unmasked, until the final one triggers completeTextMessage(), which inflates,
 * checks, judges and optionally rewrites the message. Every refusal goes through fail(), whose
 * closeReason_ turns later feed() calls into no-ops. The two free functions at the end build
 * frames for the server and the client.
 */
#include "SandboxEngine/inspect/websocket_client_stream.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "SandboxEngine/inspect/websocket_inflate.h"

namespace halcyte::VizaRovavWebSocket {
namespace {

// validate() relies on this numbering: among non-control opcodes, whatever lies above opBinary is
// reserved.
constexpr uint8_t opContinuation = 0x0;
constexpr uint8_t opText = 0x1;
constexpr uint8_t opBinary = 0x2;
constexpr uint8_t opClose = 0x8;
constexpr uint8_t opPing = 0x9;
constexpr uint8_t opPong = 0xA;

constexpr std::string_view badExtensionBits = "websocket frame has unsupported RSV bits or extension state";

// UTF-8 check with a fast path over ASCII runs, which are most of what clients send.
bool isUTF8(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);  // unaligned-safe load of 8 text bytes
    // The mask tests the top bit of each of the 8 bytes, so byte order does not matter. For ten
    // digits followed by a two-byte letter, the first word passes and validation starts at i = 8.
    if (word & 0x8080808080808080ULL) break;
  }
  // Everything before `i` is ASCII, so `i` is a character boundary.
  return isValidUTF8(text.substr(i));
}

bool isControl(uint8_t opcode) { return opcode == opClose || opcode == opPing || opcode == opPong; }

// XORs `data` with the 4-byte key, starting at key position 0.
void applyMask(char* data, std::size_t length, const std::array<uint8_t, 4>& key) {
  uint64_t wide;
  uint8_t repeated[8];
  // Repeating the key in memory order makes the wide XOR independent of endianness. XOR is its own
  // inverse, so the same function masks and unmasks.
  for (int i = 0; i < 8; ++i) repeated[i] = key[i % 4];
  std::memcpy(&wide, repeated, sizeof wide);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, sizeof chunk);  // unaligned-safe load of 8 payload bytes
    chunk ^= wide;
    std::memcpy(data + i, &chunk, sizeof chunk);
  }
  // `i` is a multiple of 8 here, so the key phase is unbroken: with length 11, bytes 8 to 10 use
  // key bytes 0 to 2.
  for (; i < length; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

// Writes the shortest length form, most significant byte first. With maskBit 0x80, length 5 gives
// 0x85 and length 300 gives 0xFE 0x01 0x2C; 65536 needs the 8-byte form.
void appendLength(std::string& frame, uint8_t maskBit, std::size_t length) {
  if (length <= 125) {
    frame.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((uint64_t(length) >> shift) & 0xFF));
  }
}

}  // namespace

// `decide` must be callable, since it is invoked for each valid text message without a check.
// `onAudit` and `transform` may be empty.
ClientStream::ClientStream(bool compression, Decide decide, OnAudit onAudit, Transform transform)
    : compression_(compression),
      decide_(std::move(decide)),
      onAudit_(std::move(onAudit)),
      transform_(std::move(transform)) {}

std::optional<ClientStream::FrameHeader> ClientStream::header(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  const auto b1 = static_cast<uint8_t>(bytes[1]);
  FrameHeader h;
  h.fin = b0 & 0x80;
  h.rsv1 = b0 & 0x40;
  h.rsv2or3 = b0 & 0x30;
  h.opcode = b0 & 0x0F;
  const bool masked = b1 & 0x80;
  const uint8_t code = b1 & 0x7F;
  // Codes 126 and 127 announce a 2-byte or 8-byte length field; smaller codes are the length
  // itself. A masked frame with code 126 therefore has a header of 2 + 2 + 4 = 8 bytes.
  const std::size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
  h.headerLength = 2 + lengthBytes + (masked ? 4 : 0);
  if (bytes.size() < h.headerLength) return std::nullopt;
  if (lengthBytes == 0) {
    h.payloadLength = code;
  } else {
    uint64_t length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[2 + i]);
    // Clamping keeps later sums of header and payload length from wrapping. The clamped value is
    // still far above each payload cap, so validate() refuses the frame just the same.
    if (length >> 62) length = (uint64_t(1) << 62) - 1;
    h.payloadLength = length;
  }
  if (masked) {
    std::array<uint8_t, 4> key;
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(bytes[h.headerLength - 4 + i]);
    h.maskingKey = key;
  }
  return h;
}

std::optional<std::string_view> ClientStream::validate(const FrameHeader& h) const {
  if (h.rsv2or3) return badExtensionBits;
  // RSV1 marks a compressed message and belongs on its first frame only, so a continuation or
  // control frame carrying it is refused even when compression was negotiated.
  if (h.rsv1 && !(compression_ && (h.opcode == opText || h.opcode == opBinary))) return badExtensionBits;
  if (!h.maskingKey) return "websocket client frame is not masked";
  if (h.opcode > opBinary && !isControl(h.opcode)) return "websocket frame uses reserved opcode";
  if (isControl(h.opcode) && !h.fin) return "websocket control frame is fragmented";
  if (isControl(h.opcode) && h.payloadLength > maxControlPayloadBytes) return "websocket control frame exceeds 125 bytes";
  if ((h.opcode == opText || h.opcode == opBinary) && fragment_ != Fragment::none) {
    return "websocket data frame started before previous fragmented message completed";
  }
  if (h.opcode == opContinuation && fragment_ == Fragment::none) {
    return "websocket continuation frame without active fragmented message";
  }
  // A continuation frame has no type of its own; it takes the type, and so the size cap, of the
  // message it continues.
  const bool binary = h.opcode == opBinary || (h.opcode == opContinuation && fragment_ == Fragment::binary);
  const bool text = h.opcode == opText || (h.opcode == opContinuation && fragment_ == Fragment::text);
  if (binary && h.payloadLength > maxRawFramePayloadBytes) return "websocket binary frame exceeds 16777216 byte relay limit";
  if (text && h.payloadLength > maxTextMessageBytes) return textMessageTooLarge;
  return std::nullopt;
}

ClientStream::FeedResult ClientStream::fail(std::string& out, std::string reason, uint16_t code) {
  closeReason_ = std::move(reason);
  closeCode_ = code;
  // Assigning fresh strings instead of calling clear() lets the buffered memory go, as a failed
  // stream has no further use for it. Bytes already approved in `out` still go out with the
  // result.
  buffer_ = std::string();
  heldFrames_ = std::string();
  textPayload_ = std::string();
  passthroughRemaining_ = 0;
  return {std::move(out), true};
}

ClientStream::FeedResult ClientStream::feed(std::string_view input) {
  if (closeReason_) return {{}, true};
  buffer_.append(input);
  std::string out;
  std::size_t pos = 0;  // consumed prefix of buffer_, dropped once on return
  auto finish = [&]() -> FeedResult {
    buffer_.erase(0, pos);
    return {std::move(out), false};
  };

  for (;;) {
    if (passthroughRemaining_ > 0) {
      const std::size_t available = buffer_.size() - pos;
      const std::size_t moved = static_cast<std::size_t>(std::min<uint64_t>(passthroughRemaining_, available));
      out.append(buffer_, pos, moved);
      pos += moved;
      passthroughRemaining_ -= moved;
      // The payload outlasts this read, so buffer_ is used up. With 10 bytes due and 4 available,
      // 4 are forwarded and 6 stay due for the next call.
      if (passthroughRemaining_ > 0) return finish();
    }

    const std::string_view rest = std::string_view(buffer_).substr(pos);
    const auto h = header(rest);
    if (!h) return finish();
    if (auto problem = validate(*h)) return fail(out, std::string(*problem), 1008);

    const bool binary = h->opcode == opBinary || (h->opcode == opContinuation && fragment_ == Fragment::binary);
    if (binary) {
      out.append(rest.substr(0, h->headerLength));
      pos += h->headerLength;
      passthroughRemaining_ = h->payloadLength;
      // The state can change before the payload has arrived because no further header is parsed
      // until passthroughRemaining_ is back to 0.
      fragment_ = h->fin ? Fragment::none : Fragment::binary;
      continue;
    }

    // Validation capped control and text payloads, so the whole frame fits in memory.
    const std::size_t frameLength = h->headerLength + static_cast<std::size_t>(h->payloadLength);
    // An incomplete frame stays in buffer_ and its header is parsed and validated again on the
    // next call. fragment_ must therefore not change before this point, or a split text frame
    // would be refused as overlapping itself.
    if (rest.size() < frameLength) return finish();
    const std::string_view frame = rest.substr(0, frameLength);
    pos += frameLength;

    if (isControl(h->opcode)) {
      out.append(frame);
      continue;
    }

    if (h->opcode == opText) {
      textCompressed_ = h->rsv1;
      fragment_ = Fragment::text;
    }
    heldFrames_.append(frame);
    const std::size_t payloadStart = textPayload_.size();
    textPayload_.append(frame.substr(h->headerLength));
    // Each frame has its own key, starting at position 0, so only the newly appended bytes are
    // unmasked.
    applyMask(textPayload_.data() + payloadStart, textPayload_.size() - payloadStart, *h->maskingKey);
    // validate() caps single frames; these two checks cap the sum over fragments, so a message
    // made of many small frames cannot grow without limit.
    if (!textCompressed_ && textPayload_.size() > maxTextMessageBytes) {
      return fail(out, std::string(textMessageTooLarge), 1008);
    }
    if (textCompressed_ && textPayload_.size() > maxRawFramePayloadBytes) {
      return fail(out, "websocket compressed text message exceeds 16777216 byte limit", 1009);
    }
    if (!h->fin) continue;
    if (auto failed = completeTextMessage(out)) return std::move(*failed);
  }
}

std::optional<ClientStream::FeedResult> ClientStream::completeTextMessage(std::string& out) {
  fragment_ = Fragment::none;
  std::string payload = std::move(textPayload_);
  std::string held = std::move(heldFrames_);
  // A moved-from string has an unspecified value, so both are cleared before the next message is
  // appended to them.
  textPayload_.clear();
  heldFrames_.clear();

  std::string text;
  if (textCompressed_) {
    auto inflated = inflate(payload);
    if (!inflated) return fail(out, inflated.error().reason, 1008);
    text = std::move(inflated).value();
  } else {
    text = std::move(payload);
  }
  // This runs on the inflated text, since compressed bytes are not expected to be UTF-8, and
  // before decide_, which thus sees only valid text.
  if (!isUTF8(text)) return fail(out, "websocket text message is not valid UTF-8", 1008);

  {
    MessageVerdict verdict = decide_(text);
    if (verdict.kind == MessageVerdict::Kind::deny) return fail(out, std::move(verdict.text), 1008);
    if (verdict.kind == MessageVerdict::Kind::audit && onAudit_) onAudit_(verdict.text);
  }

  if (!transform_) {
    out.append(held);
    return std::nullopt;
  }
  MessageTransform result = transform_(text);
  switch (result.kind) {
    case MessageTransform::Kind::replaced: {
      // The replacement is judged like a received message, so a rewrite cannot introduce text the
      // decision refuses. One message can thus be audited twice.
      MessageVerdict verdict = decide_(result.text);
      if (verdict.kind == MessageVerdict::Kind::deny) return fail(out, std::move(verdict.text), 1008);
      if (verdict.kind == MessageVerdict::Kind::audit && onAudit_) onAudit_(verdict.text);
      out.append(maskedTextFrame(result.text));
      return std::nullopt;
    }
    case MessageTransform::Kind::failed:
      if (!result.failOpen) return fail(out, "middleware_failed: " + result.text, 1008);
      out.append(held);
      return std::nullopt;
    case MessageTransform::Kind::unchanged:
      out.append(held);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string maskedTextFrame(std::string_view text) {
  std::string frame;
  // 14 is the longest header: 2 fixed bytes, 8 length bytes and 4 key bytes.
  frame.reserve(14 + text.size());
  frame.push_back(static_cast<char>(0x81));
  appendLength(frame, 0x80, text.size());
  std::array<uint8_t, 4> key;
  fillRandomBytes(key.data(), key.size());
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  const std::size_t payloadStart = frame.size();
  frame.append(text);
  applyMask(frame.data() + payloadStart, text.size(), key);
  return frame;
}

std::string policyCloseFrame(std::string_view reason, uint16_t code) {
  // Cut at a character boundary: a close reason must be valid UTF-8 (RFC 6455
  // section 5.5.1), or the client fails the connection without reading it.
  std::size_t length = std::min(reason.size(), maxCloseReasonBytes);
  // Looks at the first byte cut off: if it is a continuation byte, the cut is inside a character
  // and moves back to its lead byte. With 118 ASCII bytes and a 3-byte character, a cut at 120
  // moves to 118. The size test keeps the index in range.
  if (length < reason.size()) {
    while (length > 0 && (static_cast<uint8_t>(reason[length]) & 0xC0) == 0x80) --length;
  }
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(2 + length));
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xFF));
  frame.append(reason.substr(0, length));
  return frame;
}

}  // namespace halcyte::VizaRovavWebSocket
