#pragma once

// RFC 6455 framing as the DevTools client speaks it: masked frames out (a
// fresh random key per frame), unmasked frames in, and the opening
// handshake's accept key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

enum class WSOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

struct WSFrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payloadLength = 0;
  std::size_t headerLength = 0;  // 2, 4 or 10 bytes (plus 4 for a masking key)
};

enum class WSParseStatus {
  incomplete,  // more bytes are needed for the header or the payload
  complete,    // header and payload are all there
  tooLarge,    // the announced payload is above the cap: nothing more to wait for
};

struct WSParse {
  WSParseStatus status = WSParseStatus::incomplete;
  WSFrameHeader header;
  std::size_t frameLength() const { return header.headerLength + static_cast<std::size_t>(header.payloadLength); }
};

// Looks at the frame at the start of `bytes`. The length is checked against
// `maxPayload` as soon as the header is there, before any payload is awaited.
WSParse parseWSFrame(std::string_view bytes, std::uint64_t maxPayload);

// One frame with FIN set: opcode, the 7-, 16- or 64-bit length with the mask
// bit, `key`, and the payload XOR-ed with it.
std::string encodeWSFrame(WSOpcode opcode, std::string_view payload, const std::array<std::uint8_t, 4>& key);

// The same with 4 fresh bytes of the system's secure random source.
std::string encodeWSFrame(WSOpcode opcode, std::string_view payload);

// XORs `bytes` in place with the 4-byte `key`.
void applyWSMask(char* bytes, std::size_t size, const std::array<std::uint8_t, 4>& key);

// Base64 of SHA-1 over the key and the protocol's GUID: what the server must
// answer in Sec-WebSocket-Accept. Empty when hashing fails.
std::string webSocketAccept(std::string_view key);

// True when `head` (the answer up to and including its blank line) begins
// with the status line "HTTP/1.1 101" and carries the accept key of `key`.
bool isWebSocketUpgradeAnswer(std::string_view head, std::string_view key);

}  // namespace halcyte
