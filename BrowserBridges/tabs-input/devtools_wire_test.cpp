/*
 * Pins the exact bytes of requests and frames and the edge cases of the HTTP helpers. Tables pair
 * an input with its expected result, where std::nullopt means the helper must refuse it. Frames
 * are tested in both directions: the client encoder's output is parsed back, and serverFrame
 * builds the unmasked form by hand, so the parser is also checked against bytes the encoder did
 * not make.
 */
#include "BrowserBridges/tabs-input/devtools_wire.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Status = DevToolsWire::ParseStatus;
// A fixed key makes the masked bytes predictable; the overload without a key draws a random one.
constexpr DevToolsWire::MaskKey kKey{0x12, 0x34, 0x56, 0x78};

// Builds the string byte by byte, so zero bytes are kept where a C string literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A server frame: unmasked, with the length form the size asks for.
std::string serverFrame(std::string_view payload, std::uint8_t opcode = 1) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  std::uint64_t n = payload.size();
  // The same three length forms as the client's, but without the 0x80 mask flag: 126 bytes give 7E
  // 00 7E.
  if (n <= 125) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += bytes({126, int(n >> 8), int(n & 0xFF)});
  } else {
    out += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
  }
  return out + std::string(payload);
}

TEST(DevToolsWire, RequestTexts) {
  EXPECT_EQ(DevToolsWire::versionRequest(),
            "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nConnection: close\r\n\r\n");
  // The three lines take 28, 22 and 21 bytes, the last including the blank line.
  EXPECT_EQ(DevToolsWire::versionRequest().size(), 71u);
  EXPECT_EQ(DevToolsWire::upgradeRequest("/devtools/browser/x", "KEY"),
            "GET /devtools/browser/x HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string key = DevToolsWire::webSocketKey();
  EXPECT_EQ(key.size(), 24u);
  // One byte is left over after five groups of three, so the padding is two characters.
  EXPECT_EQ(key.substr(22), "==");
  // Two calls must differ, which shows that the key is drawn anew each time.
  EXPECT_NE(key, DevToolsWire::webSocketKey());
}

// Covers letter case, blanks and signs around the number, then the refusals: a bad first line is
// not rescued by a good second one, and the 20-digit value exceeds a long long.
TEST(DevToolsWire, ContentLengthTable) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:\t 7 \t\r\n\r\n", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length:+3\r\n\r\n", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n", -2},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\n", std::nullopt},  // first decides
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", std::nullopt},  // space before the colon
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", std::nullopt},            // no end of head
      {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\nContent-Length: 5\r\n\r\n", std::nullopt},  // in the body
      {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", std::nullopt},
  };
  for (auto& [head, expected] : cases) EXPECT_EQ(DevToolsWire::contentLength(head), expected) << head;
}

TEST(DevToolsWire, BodyAndCompleteness) {
  // An empty body is a value, unlike the missing separator two lines below, which gives none.
  EXPECT_EQ(DevToolsWire::httpBody("H\r\n\r\n"), "");
  EXPECT_EQ(DevToolsWire::httpBody("H\r\n\r\nab\r\n\r\ncd"), "ab\r\n\r\ncd");
  EXPECT_EQ(DevToolsWire::httpBody("H\r\nno end"), std::nullopt);
  EXPECT_FALSE(DevToolsWire::responseComplete("H\r\nContent-Length: 3\r\n\r\nab"));
  EXPECT_TRUE(DevToolsWire::responseComplete("H\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_FALSE(DevToolsWire::responseComplete("H\r\n\r\nabc"));  // runs to end of stream
}

// A URL without a path gives "/", even when its query contains a slash. Escapes such as %0D%0A
// stay as written, and a body that is not an object with a string member gives none.
TEST(DevToolsWire, WebSocketPathTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/ab-1"})", "/devtools/browser/ab-1"},
      {R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9222"})", "/"},
      {R"({"webSocketDebuggerUrl":"ws://h:1?q=/x"})", "/"},
      {R"({"webSocketDebuggerUrl":"ws://h/p%0D%0AX:%20y?q#f"})", "/p%0D%0AX:%20y"},  // raw, never decoded
      {R"({"Browser":"x"})", std::nullopt},
      {R"({"webSocketDebuggerUrl":5})", std::nullopt},
      {R"({"webSocketDebuggerUrl":"not a url"})", std::nullopt},
      {R"(["webSocketDebuggerUrl"])", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& [body, expected] : cases) EXPECT_EQ(DevToolsWire::webSocketPath(body), expected) << body;
}

TEST(DevToolsWire, HeadSplitKeepsFollowingBytesAndAcceptsOnly101) {
  auto split = DevToolsWire::splitHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x01x");
  ASSERT_TRUE(split);
  // These three bytes came in the same read as the head but are already a frame, so they must
  // survive the split.
  EXPECT_EQ(split->second, "\x81\x01x");
  EXPECT_TRUE(DevToolsWire::upgradeAccepted(split->first));
  EXPECT_FALSE(DevToolsWire::upgradeAccepted("HTTP/1.1 200 OK"));
  // The search text has a space on both sides, and here nothing follows the number.
  EXPECT_FALSE(DevToolsWire::upgradeAccepted("HTTP/1.1 101"));
  EXPECT_TRUE(DevToolsWire::upgradeAccepted("HTTP/1.1 101\r\nX: 101 y"));
  EXPECT_FALSE(DevToolsWire::splitHead("HTTP/1.1 101 Switching\r\n"));
  auto invalid = DevToolsWire::splitHead("HTTP/1.1 101 \xff\r\n\r\n");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->first, "HTTP/1.1 101 \xEF\xBF\xBD");
}

// Every length boundary, encoded by the client and parsed back.
TEST(DevToolsWire, FrameLengthBoundariesBothWays) {
  // The sizes sit on both sides of each change of length form: 125 is the last in one byte, 126
  // the first in two, 65535 the last in two and 65536 the first in eight. The second header byte
  // includes the mask flag, so 125 appears as 0xFD.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, bytes({0x81, 0x80})},
      {125, bytes({0x81, 0xFD})},
      {126, bytes({0x81, 0xFE, 0x00, 0x7E})},
      {65535, bytes({0x81, 0xFE, 0xFF, 0xFF})},
      {65536, bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (auto& [size, header] : cases) {
    std::string payload(size, 'a');
    // The letters repeat every 26 bytes and the key every 4, so a key applied at the wrong offset
    // would change the decoded payload.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string encoded = DevToolsWire::frame(payload, DevToolsWire::kOpText, kKey);
    EXPECT_EQ(encoded.substr(0, header.size()), header) << size;
    EXPECT_EQ(encoded.size(), header.size() + 4 + size);
    EXPECT_EQ(encoded.substr(header.size(), 4), bytes({0x12, 0x34, 0x56, 0x78}));
    // An empty payload has no byte after the key to look at.
    if (size > 0) {
      EXPECT_EQ(static_cast<std::uint8_t>(encoded[header.size() + 4]), 'a' ^ 0x12);
    }
    auto parsed = DevToolsWire::parseFrame(encoded);
    ASSERT_EQ(parsed.status, Status::complete) << size;
    EXPECT_EQ(parsed.used, encoded.size());
    EXPECT_EQ(parsed.frame.opcode, DevToolsWire::kOpText);
    EXPECT_EQ(parsed.frame.payload, payload);

    // The header has the same size without the mask flag, so header.size() also fits the cuts
    // below.
    std::string unmasked = serverFrame(payload);
    auto fromServer = DevToolsWire::parseFrame(unmasked);
    ASSERT_EQ(fromServer.status, Status::complete) << size;
    EXPECT_EQ(fromServer.frame.payload, payload);
    // Every proper prefix is incomplete.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), header.size() - 1, unmasked.size() - 1})
      EXPECT_EQ(DevToolsWire::parseFrame(std::string_view(unmasked).substr(0, cut)).status, Status::incomplete);
  }
}

TEST(DevToolsWire, SplitFramesAndOversizedLengths) {
  std::string two = serverFrame("{\"id\":1}") + serverFrame("pong", DevToolsWire::kOpPing);
  // The frames take 10 and 6 bytes. Dropping 3 leaves the first whole and the second with its
  // header and one of four payload bytes.
  std::string_view first = std::string_view(two).substr(0, two.size() - 3);
  auto a = DevToolsWire::parseFrame(first);
  ASSERT_EQ(a.status, Status::complete);
  EXPECT_EQ(a.frame.payload, "{\"id\":1}");
  EXPECT_EQ(DevToolsWire::parseFrame(first.substr(a.used)).status, Status::incomplete);
  // Parsing resumes at the used count of the first frame, now with the missing bytes present.
  auto b = DevToolsWire::parseFrame(std::string_view(two).substr(a.used));
  ASSERT_EQ(b.status, Status::complete);
  EXPECT_EQ(b.frame.opcode, DevToolsWire::kOpPing);
  EXPECT_EQ(b.frame.payload, "pong");

  // The top bit of a 64-bit length, and anything past the cap, end the socket
  // as soon as the header is readable.
  EXPECT_EQ(DevToolsWire::parseFrame(bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 1})).status, Status::invalid);
  // The length is 0x01000001, one byte over the default cap of 16 MiB.
  EXPECT_EQ(DevToolsWire::parseFrame(bytes({0x81, 127, 0, 0, 0, 0, 0x01, 0, 0, 1})).status, Status::invalid);
  // 0x0100 is 256, one more than the cap passed here.
  EXPECT_EQ(DevToolsWire::parseFrame(bytes({0x81, 126, 0x01, 0x00}), 255).status, Status::invalid);
  // Exactly 16 MiB is allowed, so the parser waits for the payload.
  EXPECT_EQ(DevToolsWire::parseFrame(bytes({0x81, 127, 0, 0, 0, 0, 0x01, 0, 0, 0})).status, Status::incomplete);
  // A continuation frame parses; the reader drops it.
  auto continuation = DevToolsWire::parseFrame(bytes({0x00, 0x01, 'x'}));
  ASSERT_EQ(continuation.status, Status::complete);
  EXPECT_EQ(continuation.frame.opcode, 0);
}

}  // namespace
}  // namespace halcyte
