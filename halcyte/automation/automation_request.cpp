/*
 * Turns the raw bytes of one request into an AutomationRequest and answers what must be known
 * before it is served: how much body is missing, whether its headers admit it and which token it
 * carries. bodyBytesStillToRead looks at the first read alone, and parseAutomationRequest then
 * takes everything received. There is no table of parsed headers: each header lookup scans the
 * text again. Returned string_views point into the caller's text, which must outlive them.
 */
#include "halcyte/automation/automation_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "halcyte/automation/automation_limits.h"

namespace halcyte {
namespace {

// The deepest nesting of arrays and objects in a request body.
constexpr int kMaxBodyNesting = 64;

constexpr std::string_view kBlankLine = "\r\n\r\n";

// tolower is undefined for negative values, which a byte above 127 becomes where char is signed,
// hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The header block: after the request line, up to the blank line or the end.
std::string_view headerBlock(std::string_view text) {
  if (auto end = headEnd(text)) text = text.substr(0, *end - 2);  // keep the last line's CR LF
  // In a head without headers the request line has kept its CR LF, so it is found here and the
  // block comes out empty.
  auto firstLineEnd = text.find("\r\n");
  return firstLineEnd == std::string_view::npos ? std::string_view{} : text.substr(firstLineEnd + 2);
}

int automationRequestHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::size_t> headEnd(std::string_view bytes) {
  auto at = bytes.find(kBlankLine);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kBlankLine.size();
}

std::optional<std::size_t> declaredContentLength(std::string_view head) {
  static constexpr std::string_view kName = "content-length: ";
  std::string lowered(head);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  auto at = lowered.find(kName);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = lowered.data() + at + kName.size();
  const char* end = lowered.data() + lowered.size();
  // Text after the digits is ignored, so "12abc" gives 12, while "-5" has no leading digit and
  // gives none.
  const char* digitsEnd = std::find_if(begin, end, [](char c) { return c < '0' || c > '9'; });
  if (digitsEnd == begin) return std::nullopt;
  std::size_t length = 0;
  auto [ptr, error] = std::from_chars(begin, digitsEnd, length);
  if (error != std::errc() || ptr != digitsEnd) return std::nullopt;  // too large for a size
  return length;
}

std::size_t bodyBytesStillToRead(std::string_view firstRead) {
  if (!isValidUTF8(firstRead)) return 0;
  auto end = headEnd(firstRead);
  if (!end) return 0;
  auto length = declaredContentLength(firstRead.substr(0, *end - kBlankLine.size()));
  if (!length) return 0;
  std::size_t received = firstRead.size() - *end;
  // Comparing first keeps the unsigned subtraction from wrapping: 500 declared with 100 received
  // leaves 400, and 50 declared with 100 received leaves 0.
  return *length > received ? *length - received : 0;
}

std::optional<AutomationRequest> parseAutomationRequest(std::string bytes, std::size_t firstReadLength) {
  if (!isValidUTF8(bytes)) return std::nullopt;
  std::string_view text(bytes);
  std::string_view line = text.substr(0, text.find("\r\n"));
  // Words at single or repeated spaces: the method, the path, then the rest.
  auto nextWord = [&line]() -> std::string_view {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // The minimum turns "not found" into the line's end, so a last word is taken whole and an
    // exhausted line yields an empty word. "GET  /a HTTP/1.1" gives "GET", then "/a".
    auto end = std::min(line.find(' '), line.size());
    auto word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  std::string_view method = nextWord();
  std::string_view path = nextWord();
  if (method.empty() || path.empty()) return std::nullopt;

  AutomationRequest request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.firstReadLength = std::min(firstReadLength, bytes.size());
  if (!request.path.starts_with(automation::kDevToolsPrefix)) {
    if (auto end = headEnd(text); end && *end < text.size()) {
      // A body nested deeper than any request needs is a bad request.
      const std::string_view bodyText = std::string_view(text).substr(*end);
      // Depth is checked apart from parsing because the outcomes differ: too deep refuses the
      // request, while a body that is not an object just leaves request.body as the empty object.
      if (jsonNestedDeeperThan(bodyText, kMaxBodyNesting)) return std::nullopt;
      auto body = parseOutsideJSON(bodyText, kMaxBodyNesting);
      if (body.is_object()) request.body = std::move(body);
    }
  }
  // The move comes last because text, line, method and path are views into `bytes` and may dangle
  // once it is moved from.
  request.text = std::move(bytes);
  return request;
}

std::optional<std::string_view> headerValue(std::string_view text, std::string_view name) {
  std::string_view block = headerBlock(text);
  while (!block.empty()) {
    auto lineEnd = block.find("\r\n");
    std::string_view line = block.substr(0, lineEnd);
    // The block advances before the line is examined, so the `continue` below cannot loop on the
    // same line.
    block = lineEnd == std::string_view::npos ? std::string_view{} : block.substr(lineEnd + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equalsIgnoringCase(trimSpaces(line.substr(0, colon)), name)) return trimSpaces(line.substr(colon + 1));
  }
  return std::nullopt;
}

bool isAdmittedHost(std::string_view value) {
  std::string host;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // For "[::1]:9222" the bracket closes at index 4, so three characters, "::1", are taken. The
    // copy supplies the terminating zero that inet_pton needs.
    host = std::string(value.substr(1, close - 1));
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
  }
  auto colon = value.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = value.substr(colon + 1);
    // An empty port passes, as in "localhost:". An IPv6 literal without brackets does not get
    // through: "::1" splits into ":" and port "1", and ":" is no IPv4 address.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    value = value.substr(0, colon);
  }
  if (equalsIgnoringCase(value, "localhost")) return true;
  host = std::string(value);
  in_addr address{};
  // inet_pton parses dotted decimal and resolves nothing, so a domain name is refused even if it
  // points to 127.0.0.1.
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isAdmitted(std::string_view text) {
  // The header's presence is enough to refuse, whatever its value, even an empty one.
  if (headerValue(text, "Origin")) return false;
  auto host = headerValue(text, "Host");
  return host && isAdmittedHost(*host);
}

std::optional<std::string_view> bearerToken(std::string_view text) {
  auto value = headerValue(text, "Authorization");
  if (!value) return std::nullopt;
  static constexpr std::string_view kScheme = "bearer ";
  // headerValue has already trimmed the value, so a scheme with no token arrives as "Bearer", is
  // too short and gives none.
  if (value->size() <= kScheme.size() || !equalsIgnoringCase(value->substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return trimSpaces(value->substr(kScheme.size()));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the first difference, so the time taken
  // tells a caller nothing about how much of a guess was right.
  volatile unsigned char difference = 0;
  // OR never clears a bit once set, so a later matching byte cannot hide an earlier difference;
  // volatile keeps the compiler from cutting the loop short.
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Two digits must follow the percent sign: in "%41" index 2 exists, in "%4" it does not and
    // decoding fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = automationRequestHexValue(text[i + 1]);
    int low = automationRequestHexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Valid input can still decode to invalid text, as "%FF" does, so the check is made on the
  // result.
  if (!isValidUTF8(decoded)) return std::nullopt;
  return decoded;
}

std::map<std::string, std::string> parseTraceQuery(std::string_view rest) {
  std::map<std::string, std::string> query;
  auto mark = rest.rfind('?');
  if (mark == std::string_view::npos) return query;
  std::string_view pieces = rest.substr(mark + 1);
  while (true) {
    auto amp = pieces.find('&');
    std::string_view piece = pieces.substr(0, amp);
    // The non-empty parts between "=" signs; exactly two make a key and a value.
    std::string_view parts[3];
    std::size_t count = 0;
    // Stopping at three parts keeps within the array and is enough to reject the piece. "a=b" and
    // "a==b" both give a and b, "a=" gives one part, and "a=b=c" gives three; the last two are
    // skipped.
    for (std::string_view left = piece; !left.empty() && count < 3;) {
      auto eq = left.find('=');
      if (eq != 0) parts[count++] = left.substr(0, eq);
      if (eq == std::string_view::npos) break;
      left.remove_prefix(eq + 1);
    }
    if (count == 2) query[std::string(parts[0])] = percentDecode(parts[1]).value_or(std::string(parts[1]));
    if (amp == std::string_view::npos) break;
    pieces.remove_prefix(amp + 1);
  }
  return query;
}

}  // namespace halcyte
