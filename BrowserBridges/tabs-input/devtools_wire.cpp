/*
 * Builds and reads the bytes of a DevTools conversation, keeping nothing between calls. The calls
 * fit together in this order: versionRequest, then responseComplete on the growing reply, httpBody
 * to cut out the body and webSocketPath to find the socket in it. That path and a fresh
 * webSocketKey go into upgradeRequest, and splitHead parts the reply's head from bytes that may
 * already belong to frames. After that, frame encodes outgoing payloads, and parseFrame reads one
 * frame at a time, its used count telling where the next begins.
 */
#include "BrowserBridges/tabs-input/devtools_wire.h"

#include <cctype>
#include <charconv>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "Platform/http/url.h"

namespace halcyte {
namespace {

// The blank line that ends an HTTP head. Searches take its first occurrence, so a later one stays
// part of the body.
constexpr std::string_view kSeparator = "\r\n\r\n";
constexpr std::string_view kHost = "Host: 127.0.0.1:9222\r\n";
// /json/version is a flat object.
constexpr int kMaxVersionNesting = 16;

// Text of a head: valid UTF-8 as it is, otherwise every byte above ASCII
// becomes U+FFFD (only ASCII markers are ever looked for in it).
std::string headText(std::string_view bytes) {
  // One bad byte switches the whole text to the replacement path, where valid multi-byte
  // characters are replaced byte by byte too. Each replaced byte grows to three, so offsets in the
  // result need not match the input.
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) text += c;
    else text += "\xEF\xBF\xBD";
  }
  return text;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string DevToolsWire::versionRequest() {
  return "GET /json/version HTTP/1.1\r\n" + std::string(kHost) + "Connection: close\r\n\r\n";
}

// Path and key are inserted unescaped, so neither may contain spaces or line breaks.
std::string DevToolsWire::upgradeRequest(std::string_view path, std::string_view key) {
  return "GET " + std::string(path) + " HTTP/1.1\r\n" + std::string(kHost) +
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Sixteen bytes make five groups of three with one left over, hence 24 characters ending in "==".
std::string DevToolsWire::webSocketKey() { return base64Encode(randomBytes(16)); }

std::optional<std::string> DevToolsWire::httpBody(std::string_view bytes) {
  auto at = bytes.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(bytes.substr(at + kSeparator.size()));
}

std::optional<long long> DevToolsWire::contentLength(std::string_view bytes) {
  auto at = bytes.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  // Cutting at the separator first keeps a line in the body from being taken for the header.
  std::string head = headText(bytes.substr(0, at));
  std::string_view rest = head;
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view piece = rest.substr(0, end);
    // Without a further line break this is the last line, and the empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (piece.empty()) continue;
    constexpr std::string_view name = "content-length:";
    if (piece.size() < name.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // The name is already lower case, so only the input is lowered. The cast keeps bytes above
      // 0x7F from reaching tolower as negative values, which would be undefined.
      if (std::tolower(static_cast<unsigned char>(piece[i])) != name[i]) {
        matches = false;
        break;
      }
    }
    if (!matches) continue;
    std::string_view value = trimBlanks(piece.substr(name.size()));
    // from_chars takes a minus sign but no plus, so one plus is removed by hand: "+3" gives 3.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    long long number = 0;
    auto [end2, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The number must fill the whole value and fit: "12a" stops early and 99999999999999999999 is
    // out of range. Both give none at once, without trying a later Content-Length line.
    if (value.empty() || error != std::errc() || end2 != value.data() + value.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

bool DevToolsWire::responseComplete(std::string_view bytes) {
  auto at = bytes.find(kSeparator);
  if (at == std::string_view::npos) return false;
  auto length = contentLength(bytes);
  // Without a usable length the bytes can't show where the body ends, so the answer stays false
  // however many arrive.
  if (!length) return false;
  auto bodyBytes = static_cast<long long>(bytes.size() - at - kSeparator.size());
  return bodyBytes >= *length;
}

std::optional<std::string> DevToolsWire::webSocketPath(std::string_view body) {
  auto object = parseGuestJSONObject(body, kMaxVersionNesting);
  if (!object) return std::nullopt;
  auto member = object->find("webSocketDebuggerUrl");
  if (member == object->end() || !member->is_string()) return std::nullopt;
  // Parsed just to reject text that is not a URL; the path is cut from the raw text below.
  auto url = parseURLComponents(member->get_ref<const std::string&>());
  if (!url) return std::nullopt;
  // The path as written: the decoded form could smuggle spaces or CR LF
  // into the request line.
  const std::string& text = member->get_ref<const std::string&>();
  auto scheme = text.find(':');
  std::size_t from = scheme + 1;
  if (text.compare(from, 2, "//") == 0) from = text.find_first_of("/?#", from + 2);
  if (from == std::string::npos || text[from] == '?' || text[from] == '#') return std::string("/");
  std::size_t to = text.find_first_of("?#", from);
  std::string path = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
  if (path.empty()) return std::string("/");
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

std::optional<std::pair<std::string, std::string>> DevToolsWire::splitHead(std::string_view bytes) {
  auto at = bytes.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{headText(bytes.substr(0, at)), std::string(bytes.substr(at + kSeparator.size()))};
}

bool DevToolsWire::upgradeAccepted(std::string_view head) { return head.find(" 101 ") != std::string_view::npos; }

std::string DevToolsWire::frame(std::string_view payload, std::uint8_t opcode) {
  MaskKey key;
  fillRandomBytes(key.data(), key.size());
  return frame(payload, opcode, key);
}

std::string DevToolsWire::frame(std::string_view payload, std::uint8_t opcode, MaskKey key) {
  std::string out;
  // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of key.
  out.reserve(payload.size() + 14);
  // 0x80 marks a final fragment and the low four bits carry the opcode, so text gives 0x81.
  out += static_cast<char>(0x80 | (opcode & 0x0F));
  std::uint64_t length = payload.size();
  // The shortest length form is chosen, with 0x80 in the second byte as the mask flag. A payload
  // of 126 bytes gives FE 00 7E; 65536 gives FF and eight bytes, high byte first.
  if (length <= 125) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(0xFE);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  for (auto byte : key) out += static_cast<char>(byte);
  std::size_t start = out.size();
  out.append(payload);
  // XOR with the same key undoes itself, which is how parseFrame unmasks.
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
  return out;
}

DevToolsWire::ParsedFrame DevToolsWire::parseFrame(std::string_view bytes, std::size_t maxPayload) {
  ParsedFrame result;
  // The status starts as incomplete, so each plain return here asks for more bytes and leaves used
  // at 0.
  if (bytes.size() < 2) return result;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t header = 2;
  if (length == 127) {
    if (bytes.size() < 10) return result;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    header = 10;
  } else if (length == 126) {
    if (bytes.size() < 4) return result;
    length = (std::uint64_t(byte(2)) << 8) | byte(3);
    header = 4;
  }
  // A 64-bit length with its top bit set describes no real frame.
  if ((length >> 63) != 0 || length > maxPayload) {
    // Decided from the header alone, so an oversized frame is refused before its payload is
    // collected. It also ensures that the length fits std::size_t below.
    result.status = ParseStatus::invalid;
    return result;
  }
  bool masked = (byte(1) & 0x80) != 0;
  MaskKey key{};
  if (masked) {
    if (bytes.size() < header + 4) return result;
    for (std::size_t i = 0; i < 4; ++i) key[i] = byte(header + i);
    header += 4;
  }
  // The header is known to fit by now, so the subtraction can't wrap, and no sum with the length
  // is needed.
  if (bytes.size() - header < length) return result;
  result.status = ParseStatus::complete;
  result.frame.opcode = byte(0) & 0x0F;
  result.frame.payload.assign(bytes.substr(header, static_cast<std::size_t>(length)));
  if (masked) {
    for (std::size_t i = 0; i < result.frame.payload.size(); ++i)
      result.frame.payload[i] = static_cast<char>(result.frame.payload[i] ^ key[i % 4]);
  }
  result.used = header + static_cast<std::size_t>(length);
  return result;
}

}  // namespace halcyte
