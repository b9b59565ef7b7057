#pragma once

// The bytes the DevTools wheel injector exchanges with the browser's DevTools
// endpoint in the guest: one HTTP/1.1 request for /json/version, one upgrade
// to a WebSocket, and client-side WebSocket frames. Pure functions with no
// state; safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halcyte {

class DevToolsWire {
 public:
  // A frame or reader buffer never holds more payload than this; a longer
  // frame (or a 64-bit length with its top bit set) ends the socket.
  static constexpr std::size_t kMaxFramePayloadBytes = 16 * 1024 * 1024;
  // The /json/version response and the upgrade head are capped as well.
  static constexpr std::size_t kMaxVersionResponseBytes = 1024 * 1024;
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  static constexpr std::uint8_t kOpText = 1;
  static constexpr std::uint8_t kOpBinary = 2;
  static constexpr std::uint8_t kOpClose = 8;
  static constexpr std::uint8_t kOpPing = 9;
  static constexpr std::uint8_t kOpPong = 10;

  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;  // unmasked
  };

  enum class ParseStatus { complete, incomplete, invalid };
  struct ParsedFrame {
    ParseStatus status = ParseStatus::incomplete;
    Frame frame;          // when complete
    std::size_t used = 0;  // bytes the frame occupies, when complete
  };

  using MaskKey = std::array<std::uint8_t, 4>;

  // "GET /json/version HTTP/1.1" with Host 127.0.0.1:9222 and Connection: close.
  static std::string versionRequest();
  // The upgrade request for `path` with the Base64 key `key`.
  static std::string upgradeRequest(std::string_view path, std::string_view key);
  // 16 secure random bytes, Base64-encoded (24 characters).
  static std::string webSocketKey();

  // The bytes after the first CR LF CR LF; none without the separator.
  static std::optional<std::string> httpBody(std::string_view bytes);
  // The first Content-Length line of the head decides; none when absent or
  // not a decimal integer.
  static std::optional<long long> contentLength(std::string_view bytes);
  // True once a /json/version response is whole: a head with a
  // Content-Length and at least that many body bytes.
  static bool responseComplete(std::string_view bytes);
  // The path of the body's "webSocketDebuggerUrl" ("/" when the URL has
  // none); none for anything else.
  static std::optional<std::string> webSocketPath(std::string_view body);
  // The head before the first CR LF CR LF (invalid UTF-8 replaced) and every
  // byte after it; none while the separator has not arrived.
  static std::optional<std::pair<std::string, std::string>> splitHead(std::string_view bytes);
  // The upgrade is accepted when the head holds " 101 ".
  static bool upgradeAccepted(std::string_view head);

  // One complete masked, unfragmented client frame, with a fresh random key.
  static std::string frame(std::string_view payload, std::uint8_t opcode);
  static std::string frame(std::string_view payload, std::uint8_t opcode, MaskKey key);

  // The first frame at the start of `bytes`. Masked and unmasked frames are
  // accepted; a payload longer than `maxPayload` is invalid.
  static ParsedFrame parseFrame(std::string_view bytes, std::size_t maxPayload = kMaxFramePayloadBytes);
};

}  // namespace halcyte
