/*
 * Turns the raw bytes of an HTTP/1.x request head into a RequestHead, or into a Rejection at the
 * first check that fails. The checks in parseHead run in an order that later steps rely on: line
 * splitting, for one, assumes that each LF already has its CR. The header loop checks every line
 * and gathers what it learns about host and framing; rules that span several headers wait until
 * the loop ends, since headers may come in any order. Authority parsing is shared by the Host
 * header and absolute-form targets, so parseHead and authorityMatchesEndpoint compare hosts and
 * ports in the same form.
 */
#include "SandboxEngine/policy/vizarovav_http.h"

#include <cstring>
#include <vector>

#include "Platform/core/encoding.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

namespace {

using Rejection = VizaRovavHTTP::Rejection;
using Authority = VizaRovavHTTP::Authority;

constexpr int badRequest = 400;

// Gives every refusal of parseHead the same status, so that callers tell them apart by the reason
// text alone.
Rejection reject(std::string reason) { return Rejection(std::move(reason), badRequest); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Byte classes as tables, so the per-byte checks of a head are one load each.
struct ByteTables {
  bool token[256] = {};
  bool fieldValue[256] = {};  // HT, 0x20-0x7E, and every byte from 0x80
  constexpr ByteTables() {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
      token[b] = VizaRovavHTTP::isTokenByte(static_cast<unsigned char>(b));
      fieldValue[b] = b == '\t' || (b >= 0x20 && b != 0x7F);
    }
  }
};
// Being constexpr, the tables are filled at compile time and need no initialization order at run
// time.
constexpr ByteTables tables;

// True for an empty text, so callers that need at least one byte test for that themselves. The
// unsigned loop variable keeps bytes from 0x80 from becoming negative indexes.
bool allTokenBytes(std::string_view text) {
  for (unsigned char b : text) {
    if (!tables.token[b]) return false;
  }
  return true;
}

bool allFieldValueBytes(std::string_view text) {
  for (unsigned char b : text) {
    if (!tables.fieldValue[b]) return false;
  }
  return true;
}

// Case-insensitive comparison of a header name (token bytes) with a lower-case name.
bool nameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only `name` is folded; an upper-case letter in `lower` could never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Tests eight bytes at a time, then the remainder one by one: 19 bytes take two words and three
// single steps.
bool hasNonAscii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // unaligned load of 8 bytes of the text
    // The mask picks the top bit of each of the eight bytes, which is set just for values from
    // 0x80. The byte order of the machine makes no difference.
    if (word & 0x8080808080808080ull) return true;
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    if (static_cast<unsigned char>(*p++) >= 0x80) return true;
  }
  return false;
}

// Leading and trailing space, tab and the other Unicode space separators.
// `ascii` tells that the text is known to hold no byte from 0x80.
std::string_view trimSpace(std::string_view text, bool ascii = false) {
  if (ascii || !hasNonAscii(text)) {
    // The range [b, e) shrinks from both ends; a text of nothing but spaces ends with b == e and
    // gives an empty view. The result points into `text` and lives no longer than its bytes.
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
  }
  return unicode::trimHorizontalSpace(text);
}

// Calls `piece` for each comma-separated piece of `value`, empty ones included;
// stops early when it returns false.
template <class F>
bool eachCommaPiece(std::string_view value, F&& piece) {
  // "a,,b" gives "a", "" and "b", "a," gives "a" and "", and an empty value gives one empty piece.
  // Callers can therefore refuse empty elements.
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    if (!piece(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The scheme of an absolute-form target: ^[A-Za-z][A-Za-z0-9+.-]*:// ; returns
// the length of the scheme, or 0.
size_t schemeLength(std::string_view target) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !alpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (alpha(target[i]) || isAsciiDigit(target[i]) || target[i] == '+' || target[i] == '.' ||
                               target[i] == '-')) {
    ++i;
  }
  return target.substr(i, 3) == "://" ? i : 0;
}

// An explicit port wins over the fallback; the result is empty only if both are absent.
std::optional<uint16_t> effectivePort(const Authority& authority, std::optional<uint16_t> fallback) {
  return authority.port ? authority.port : fallback;
}

}  // namespace

std::string VizaRovavHTTP::Authority::normalizedHost() const {
  // The space goes before the dots, since a space at the end would hide them: "A.test. " becomes
  // "A.test." and then, after the dots are removed and the case folded, "a.test".
  std::string_view trimmed = trimSpace(host);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return unicode::lowercased(trimmed);
}

std::optional<Authority> VizaRovavHTTP::Authority::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_of(" /?#") != std::string_view::npos) return std::nullopt;
  if (size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view host;
  std::optional<std::string_view> portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:8080" the bracket closes at index 4, so the host is the three characters "::1" and
    // the rest is ":8080". Brackets come first because the colons inside them must not be taken
    // for the port separator.
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a port may follow, so "[::1]x" is refused.
      if (rest[0] != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    host = text;
  }
  if (host.empty()) return std::nullopt;
  Authority authority{std::string(host), std::nullopt};
  // A colon with nothing after it, as in "a.test:", counts as no port, and the caller's default
  // then applies.
  if (portText && !portText->empty()) {
    uint32_t value = 0;
    for (char c : *portText) {
      if (!isAsciiDigit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps `value` at 655359 or less before it is refused, so a long
      // run of digits can't overflow it. Leading zeros are accepted: "0080" is 80.
      if (value > 65535) return std::nullopt;
    }
    authority.port = static_cast<uint16_t>(value);
  }
  return authority;
}

std::optional<uint16_t> VizaRovavHTTP::defaultPort(std::string_view scheme) {
  // Schemes are compared without regard to case, and absoluteForm hands them over as they were
  // sent.
  std::string lower = asciiLowercased(scheme);
  if (lower == "http" || lower == "ws") return 80;
  if (lower == "https" || lower == "wss") return 443;
  return std::nullopt;
}

std::optional<std::pair<std::string, Authority>> VizaRovavHTTP::absoluteForm(std::string_view target) {
  size_t scheme = schemeLength(target);
  if (scheme == 0) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  auto authority = Authority::parse(rest.substr(0, rest.find_first_of("/?#")));
  if (!authority) return std::nullopt;
  return std::make_pair(std::string(target.substr(0, scheme)), std::move(*authority));
}

bool VizaRovavHTTP::authorityMatchesEndpoint(const RequestHead& head, std::string_view host, uint16_t port,
                                             uint16_t transportDefaultPort) {
  // A head without Host names no authority that could disagree with the endpoint. parseHead lets
  // this through for HTTP/1.0 only.
  if (!head.host) return true;
  Authority authority;
  std::optional<uint16_t> effective;
  if (auto absolute = absoluteForm(head.target)) {
    auto schemeDefault = defaultPort(absolute->first);
    if (!schemeDefault) return false;
    authority = std::move(absolute->second);
    effective = effectivePort(authority, schemeDefault);
  } else {
    authority = *head.host;
    effective = effectivePort(authority, transportDefaultPort);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // The endpoint's host goes through the same normalization as the request's, so "A.test." and
  // "a.test" are equal. Its brackets are removed above because Authority::parse also stores IPv6
  // hosts without them.
  Authority endpoint{std::string(host), std::nullopt};
  return endpoint.normalizedHost() == authority.normalizedHost() && effective == port;
}

Result<VizaRovavHTTP::RequestHead, Rejection> VizaRovavHTTP::parseHead(std::string_view bytes) {
  // 1. The size comes first, so an oversized head costs no text work.
  if (bytes.size() > maxHeaderBytes) {
    return fail(reject("HTTP request headers exceed " + std::to_string(maxHeaderBytes) + " bytes"));
  }
  // 2. Every LF belongs to a CR LF pair.
  for (const char* p = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size())); p != nullptr;
       p = static_cast<const char*>(std::memchr(p + 1, '\n', static_cast<size_t>(bytes.data() + bytes.size() - p - 1)))) {
    // The first test keeps p[-1] from reading before the start when the head opens with a LF.
    if (p == bytes.data() || p[-1] != '\r') {
      return fail(reject("HTTP headers contain bare LF (line feed without carriage return)"));
    }
  }
  // 3. Valid UTF-8.
  const bool ascii = !hasNonAscii(bytes);
  // Pure ASCII is valid UTF-8, so the full validation runs only when a byte from 0x80 was found.
  // The flag is passed on to the trimming below, which then needn't scan each value again.
  if (!ascii && !isValidUTF8(bytes)) return fail(reject("HTTP headers contain invalid UTF-8"));
  // 4. The terminator.
  if (bytes.size() < 4 || bytes.substr(bytes.size() - 4) != "\r\n\r\n") {
    return fail(reject("HTTP request headers are missing the CRLF terminator"));
  }

  // 5. Lines of the head without its terminator. Every LF now ends a CR LF
  // pair, so the line ends are the LF positions.
  const std::string_view text = bytes.substr(0, bytes.size() - 4);
  auto nextLine = [&](size_t from) -> size_t {
    const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
    // Returns the index of the CR, one before the LF. In "GET / HTTP/1.1\r\nHost: a" the LF is at
    // 15, so the request line is the first 14 bytes and the headers start at 14 + 2 = 16.
    return lf == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(lf) - text.data()) - 1;
  };
  size_t lineEnd = nextLine(0);
  std::string_view requestLine = text.substr(0, lineEnd);

  // 6. Exactly three non-empty pieces separated by single spaces.
  size_t firstSpace = requestLine.find(' ');
  // Passes npos on if there was no first space, so the one npos test below covers both cases.
  size_t secondSpace = firstSpace == std::string_view::npos ? firstSpace : requestLine.find(' ', firstSpace + 1);
  // Refuses a missing second space, a third one, and empty pieces: in "GET  HTTP/1.1" the spaces
  // are at 3 and 4, which leaves no target between them. The npos test has to come first, as the
  // later ones do arithmetic on both positions.
  if (secondSpace == std::string_view::npos || requestLine.find(' ', secondSpace + 1) != std::string_view::npos ||
      firstSpace == 0 || secondSpace == firstSpace + 1 || secondSpace + 1 == requestLine.size()) {
    return fail(reject("HTTP request line must be exactly 'METHOD SP target SP HTTP/1.0|HTTP/1.1'"));
  }
  std::string_view method = requestLine.substr(0, firstSpace);
  std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view version = requestLine.substr(secondSpace + 1);
  // 7-9.
  if (!allTokenBytes(method)) return fail(reject("HTTP request method is not a valid HTTP token"));
  for (unsigned char b : target) {
    // Bytes from 0x80 pass, and have been checked as UTF-8 by now.
    if (b <= 0x20 || b == 0x7F) return fail(reject("HTTP request target contains whitespace or a control byte"));
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return fail(reject("Unsupported HTTP version: " + std::string(version)));

  // 10. Header lines.
  bool connectionNominatesFraming = false;
  std::string_view hostValue;
  size_t hostCount = 0;
  bool sawTransferEncoding = false;
  bool onlyChunked = true;  // the codings seen so far are exactly one "chunked"
  // Counted across all Transfer-Encoding lines, so two headers of one coding each are treated like
  // one header with two.
  size_t codings = 0;
  std::optional<int64_t> contentLength;
  // Without any header line the loop is skipped, and the Host rule after it decides what happens.
  size_t position = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
  bool more = lineEnd != std::string_view::npos;
  while (more) {
    size_t end = nextLine(position);
    more = end != std::string_view::npos;
    std::string_view line = text.substr(position, more ? end - position : std::string_view::npos);
    position = more ? end + 2 : text.size();

    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      return fail(reject("HTTP request header continuation lines are not supported"));
    }
    // An empty line inside the head, left by extra CR LF pairs before the terminator, has no colon
    // and is refused here.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(reject("HTTP request header field is missing ':'"));
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (name.empty()) return fail(reject("HTTP request header field name is not a valid HTTP token"));
    // The token check below would refuse "Host : a" as well; testing first only gives it a more
    // exact reason.
    if (name.back() == ' ' || name.back() == '\t') {
      return fail(reject("HTTP request header field contains whitespace before ':'"));
    }
    if (!allTokenBytes(name)) return fail(reject("HTTP request header field name is not a valid HTTP token"));
    // Also catches a CR that stands without a LF, since step 2 looks only at LF bytes.
    if (!allFieldValueBytes(value)) {
      return fail(reject("HTTP request header field value contains an invalid control byte"));
    }

    // Only four names need more than the checks above; their lengths tell
    // most other names apart without comparing them.
    switch (name.size()) {
      case 4:
        if (nameIs(name, "host")) {
          hostValue = trimSpace(value, ascii);
          // hostValue keeps the last Host line, but is read only if the count is exactly one.
          ++hostCount;
        }
        break;
      case 10:
        if (nameIs(name, "connection")) {
          // An empty option is refused, so a bare "Connection:" and "close,,x" both fail.
          bool ok = eachCommaPiece(value, [&](std::string_view piece) {
            piece = trimSpace(piece, ascii);
            if (piece.empty() || !allTokenBytes(piece)) return false;
            // Fields named in Connection apply to one hop and are removed when a message is
            // forwarded. Naming one of these three would take away what the host or the body
            // length is read from, so it is noted here and refused after the loop.
            if (nameIs(piece, "host") || nameIs(piece, "content-length") || nameIs(piece, "transfer-encoding")) {
              connectionNominatesFraming = true;
            }
            return true;
          });
          if (!ok) return fail(reject("HTTP Connection header contains an invalid option token"));
        }
        break;
      case 17:
        if (nameIs(name, "transfer-encoding")) {
          sawTransferEncoding = true;
          bool ok = eachCommaPiece(value, [&](std::string_view piece) {
            piece = trimSpace(piece, ascii);
            if (piece.empty()) return false;
            ++codings;
            // Any coding other than "chunked", or any second coding, clears the flag for good:
            // "gzip, chunked" fails at its first piece and "chunked, chunked" at its second.
            if (codings > 1 || (ascii ? asciiLowercased(piece) : unicode::lowercased(piece)) != "chunked") {
              onlyChunked = false;
            }
            return true;
          });
          if (!ok) return fail(reject("Request contains an empty Transfer-Encoding value"));
        }
        break;
      case 14:
        if (nameIs(name, "content-length")) {
          std::string_view digits = trimSpace(value, ascii);
          if (digits.empty()) return fail(reject("Request contains invalid Content-Length value"));
          int64_t number = 0;
          for (char c : digits) {
            // Accepts digits only, so signs, inner spaces and lists such as "5, 5" are refused.
            if (!isAsciiDigit(c)) return fail(reject("Request contains invalid Content-Length value"));
            int d = c - '0';
            // Tests before multiplying, so the signed number can't overflow. With number =
            // 922337203685477580 a digit 7 just fits and gives INT64_MAX, while for 8 the limit
            // falls to 922337203685477579 and the value is refused.
            if (number > (INT64_MAX - d) / 10) return fail(reject("Request contains invalid Content-Length value"));
            number = number * 10 + d;
          }
          // Repeated headers pass if their numbers agree; the comparison is on values, so "5" and
          // "05" are the same length.
          if (contentLength && *contentLength != number) {
            return fail(reject("Request contains multiple Content-Length headers with differing values (" +
                               std::to_string(*contentLength) + " vs " + std::to_string(number) + ")"));
          }
          contentLength = number;
        }
        break;
      default:
        break;
    }
  }

  // 11-13.
  if (connectionNominatesFraming) return fail(reject("HTTP Connection header nominates a request framing or routing field"));
  if (hostCount > 1) return fail(reject("HTTP request contains multiple Host headers"));
  RequestHead head;
  if (hostCount == 1) {
    // An empty Host value yields no authority and is refused, in HTTP/1.0 too.
    head.host = Authority::parse(hostValue);
    if (!head.host) return fail(reject("HTTP request Host header contains an invalid authority"));
  } else if (version == "HTTP/1.1") {
    return fail(reject("HTTP/1.1 request is missing a Host header"));
  }

  // 14. An absolute-form target must name the Host header's authority.
  if (auto absolute = absoluteForm(target)) {
    // Reached only for HTTP/1.0, because HTTP/1.1 without Host was refused above.
    if (!head.host) return fail(reject("HTTP absolute-form request is missing a Host header"));
    auto schemeDefault = defaultPort(absolute->first);
    if (absolute->second.normalizedHost() != head.host->normalizedHost() ||
        effectivePort(absolute->second, schemeDefault) != effectivePort(*head.host, schemeDefault)) {
      return fail(reject("HTTP absolute-form request authority does not match the Host header"));
    }
  }

  // 15. Body framing.
  if (sawTransferEncoding) {
    // The two headers describe the body's end in different ways, so a head with both is refused
    // instead of one being preferred. With neither, bodyLength keeps its default kind, none.
    if (contentLength) return fail(reject("Request contains both Transfer-Encoding and Content-Length headers"));
    if (!onlyChunked || codings != 1) return fail(reject("Request contains an unsupported Transfer-Encoding sequence"));
    head.bodyLength = BodyLength::chunked();
  } else if (contentLength) {
    head.bodyLength = BodyLength::contentLength(*contentLength);
  }

  // Up to here everything is a view into `bytes`; the copies let the returned head outlive the
  // caller's buffer.
  head.method = std::string(method);
  head.target = std::string(target);
  head.version = std::string(version);
  head.headerString = std::string(bytes);
  return head;
}

}  // namespace halcyte
