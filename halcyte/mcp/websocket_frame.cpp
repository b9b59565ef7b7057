/*
 * Reads and builds single WebSocket frames and checks the server's answer to the upgrade request.
 * The functions hold no state: the caller keeps the receive buffer, calls parseWSFrame again as
 * bytes arrive, and removes a frame once it is complete. Parsing neither copies nor unmasks the
 * payload; applyWSMask does the latter, and encodeWSFrame uses it too.
 */
#include "halcyte/mcp/websocket_frame.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "Platform/crypto/sha1.h"
#include "halcyte/mcp/mcp_limits.h"

namespace halcyte {
namespace {

// char may be signed, and a byte of 0x80 or more would then spread its sign bit into the shifted
// lengths.
std::uint8_t byteAt(std::string_view bytes, std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); }

// The casts are needed because tolower is undefined for negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view websocketFrameTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// While bytes are missing, the result keeps its initial status and the header may be only partly
// filled. Rely on the fields only once the status is complete.
WSParse parseWSFrame(std::string_view bytes, std::uint64_t maxPayload) {
  WSParse parse;
  if (bytes.size() < 2) return parse;
  auto& header = parse.header;
  header.fin = (byteAt(bytes, 0) & 0x80) != 0;
  header.opcode = byteAt(bytes, 0) & 0x0F;
  header.masked = (byteAt(bytes, 1) & 0x80) != 0;
  std::uint8_t length7 = byteAt(bytes, 1) & 0x7F;
  std::size_t offset = 2;
  // 126 and 127 are not lengths but say that 2 or 8 length bytes follow, high byte first. With
  // 126, the bytes 0x01 0x2C mean 256 + 44 = 300.
  if (length7 == 126) {
    if (bytes.size() < 4) return parse;
    header.payloadLength = (std::uint64_t{byteAt(bytes, 2)} << 8) | byteAt(bytes, 3);
    offset = 4;
  } else if (length7 == 127) {
    if (bytes.size() < 10) return parse;
    for (std::size_t i = 2; i < 10; ++i) header.payloadLength = (header.payloadLength << 8) | byteAt(bytes, i);
    offset = 10;
  } else {
    header.payloadLength = length7;
  }
  // The mask key counts as header, so the payload starts at headerLength whether masked or not.
  if (header.masked) offset += 4;
  header.headerLength = offset;
  // Checked before waiting for the payload, so an announced 2^63 bytes costs nothing.
  if (header.payloadLength > maxPayload) {
    parse.status = WSParseStatus::tooLarge;
    return parse;
  }
  // The first test keeps the subtraction from wrapping below zero, and subtracting avoids a sum
  // with a huge payloadLength that could overflow.
  if (bytes.size() < offset || bytes.size() - offset < header.payloadLength) return parse;
  parse.status = WSParseStatus::complete;
  return parse;
}

// XOR undoes itself, so the same call masks and unmasks. The key index starts at 0, so pass a
// payload from its first byte.
void applyWSMask(char* bytes, std::size_t size, const std::array<std::uint8_t, 4>& key) {
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ key[i % 4]);
}

std::string encodeWSFrame(WSOpcode opcode, std::string_view payload, const std::array<std::uint8_t, 4>& key) {
  std::string frame;
  // 14 is the largest header: 2 fixed bytes, 8 of length and 4 of key.
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    // 0xFE is the mask bit 0x80 with the marker 126; 0xFF below is the same with 127.
    frame += static_cast<char>(0xFE);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  std::size_t start = frame.size();
  frame.append(payload);
  applyWSMask(frame.data() + start, payload.size(), key);
  return frame;
}

// Takes a fresh random key for each frame, as the protocol asks of clients; the overload with a
// key gives a repeatable result.
std::string encodeWSFrame(WSOpcode opcode, std::string_view payload) {
  std::array<std::uint8_t, 4> key{};
  fillRandomBytes(key.data(), key.size());
  return encodeWSFrame(opcode, payload, key);
}

// An empty string means the digest failed, which callers must not take for a valid answer.
std::string webSocketAccept(std::string_view key) {
  auto digest = sha1(std::string(key) + mcp::kWebSocketGUID);
  return digest ? base64Encode(*digest) : std::string();
}

bool isWebSocketUpgradeAnswer(std::string_view head, std::string_view key) {
  constexpr std::string_view kStatus = "HTTP/1.1 101";
  if (!head.starts_with(kStatus)) return false;
  // The code must end here, so "HTTP/1.1 1010" is refused while a bare "HTTP/1.1 101" passes.
  if (head.size() > kStatus.size() && head[kStatus.size()] != ' ' && head[kStatus.size()] != '\r') return false;
  const std::string expected = webSocketAccept(key);
  // Without this an empty Sec-WebSocket-Accept value would equal the empty expected one and pass.
  if (expected.empty()) return false;
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    std::size_t lineEnd = head.find("\r\n", lineStart);
    std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                    : lineEnd - lineStart);
    auto colon = line.find(':');
    // The first such header decides, and a later one is not looked at. The name is compared
    // without case, the Base64 value exactly.
    if (colon != std::string_view::npos && equalsIgnoringCase(websocketFrameTrimmed(line.substr(0, colon)), "Sec-WebSocket-Accept"))
      return websocketFrameTrimmed(line.substr(colon + 1)) == expected;
    lineStart = lineEnd;
  }
  return false;
}

}  // namespace halcyte
