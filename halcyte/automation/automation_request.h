#pragma once

// Parsing of one automation request from the bytes a local client sent. Every
// function here takes untrusted bytes and returns; none throws. The server
// reads at most one receive buffer (kReceiveBufferSize): the first read, then,
// when the first read holds a complete head with a Content-Length, the rest
// of the body up to the buffer's end.

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

struct AutomationRequest {
  std::string method;  // compared exactly ("GET", "POST", "DELETE")
  std::string path;    // as sent, query included, never percent-decoded
  nlohmann::json body = nlohmann::json::object();  // an object; empty when absent or not an object
  std::string text;                    // every byte received (valid UTF-8)
  std::size_t firstReadLength = 0;     // bytes of the connection's first read
};

// The offset just past the first CR LF CR LF, or none.
std::optional<std::size_t> headEnd(std::string_view bytes);

// The body length a head declares: "content-length: " (exactly one space) in
// the lower-cased head, then a run of decimal digits. None when absent or
// beyond what a size can hold.
std::optional<std::size_t> declaredContentLength(std::string_view head);

// How many more bytes to read after the first read: the declared body minus
// the body bytes already there, when the first read is UTF-8 and holds a
// complete head with a Content-Length; else 0. The caller caps it by the
// buffer's free space.
std::size_t bodyBytesStillToRead(std::string_view firstRead);

// Parses the received bytes: the request line (method and path: the first
// two space-separated words) and the JSON body. None (answered 400 "Bad
// request") when the bytes are not UTF-8 or the line has fewer than two words.
// Paths under the DevTools prefix keep an empty body: the proxy forwards bytes.
std::optional<AutomationRequest> parseAutomationRequest(std::string bytes, std::size_t firstReadLength);

// The value of the first header named `name` (compared without regard to
// case), without surrounding spaces; none when absent. Headers are the lines
// after the request line, up to the blank line (or the end of the text).
std::optional<std::string_view> headerValue(std::string_view text, std::string_view name);

// True when a Host header value names an IPv4 literal, a bracketed IPv6
// literal or localhost (any case), with or without a port.
bool isAdmittedHost(std::string_view hostValue);

// The admission rule: no Origin header, and a Host that isAdmittedHost. Keeps
// web pages in the user's browser (which always send Origin, or a Host of
// their own domain after DNS rebinding) away from the API.
bool isAdmitted(std::string_view text);

// The token of an "Authorization: Bearer <token>" header (scheme in any case),
// or none.
std::optional<std::string_view> bearerToken(std::string_view text);

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Percent-decoding of a query value: none when an escape is malformed or the
// result is not UTF-8. "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

// The trace query of a session path's rest: the text after its last "?",
// split at "&", each piece at "="; pieces that do not give exactly two parts
// are skipped; keys stay as sent, values are percent-decoded (kept as sent
// when that fails); a later key replaces an earlier one.
std::map<std::string, std::string> parseTraceQuery(std::string_view rest);

}  // namespace halcyte
