#pragma once

// The strict reader of intercepted HTTP/1.0 and HTTP/1.1 request heads. It
// accepts only the unambiguous subset of HTTP/1.x framing, so that the host,
// target and body length the policy judges are the ones the upstream server
// will see: no bare LF, no folded lines, no whitespace before a colon, no
// control bytes, no conflicting or repeated framing headers, and no
// absolute-form target that disagrees with Host.
//
// Everything here is pure: no state, no caches, no I/O; any thread may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/core/result.h"

namespace halcyte {

struct VizaRovavHTTP {
  VizaRovavHTTP() = delete;

  // Largest request head, in bytes, that parseHead accepts. Bounds the work
  // and memory spent on one head before any policy decision.
  static constexpr size_t maxHeaderBytes = 16384;
  // For a reader of chunked bodies: longest chunk-size line, and most trailer fields.
  static constexpr size_t maxChunkLineBytes = 16384;
  static constexpr size_t maxTrailerFields = 128;

  // A refusal: the reason text and the HTTP status to answer with.
  struct Rejection {
    std::string reason;
    int status = 400;

    Rejection(std::string reason, int status) : reason(std::move(reason)), status(status) {}
    const std::string& description() const { return reason; }
    bool operator==(const Rejection&) const = default;
  };

  struct BodyLength {
    enum class Kind { none, contentLength, chunked };
    Kind kind = Kind::none;
    int64_t length = 0;  // contentLength only

    static BodyLength none() { return {}; }
    static BodyLength contentLength(int64_t n) { return {Kind::contentLength, n}; }
    static BodyLength chunked() { return {Kind::chunked, 0}; }
    bool operator==(const BodyLength&) const = default;
  };

  // A host and optional port, as in a Host header or an absolute-form target.
  struct Authority {
    std::string host;             // without user information or IPv6 brackets; never empty
    std::optional<uint16_t> port;  // absent when none or empty

    // Trimmed of horizontal space, trailing dots removed, lower-cased.
    std::string normalizedHost() const;

    static std::optional<Authority> parse(std::string_view text);
    bool operator==(const Authority&) const = default;
  };

  struct RequestHead {
    std::string method;  // exactly as sent
    std::string target;  // exactly as sent
    std::string version;  // "HTTP/1.0" or "HTTP/1.1"
    std::optional<Authority> host;  // absent only for HTTP/1.0 without Host
    BodyLength bodyLength;
    std::string headerString;  // the whole head, CR LF pairs included
  };

  // `bytes` runs from the request line up to and including the CR LF CR LF
  // that ends the head, and nothing after it.
  static Result<RequestHead, Rejection> parseHead(std::string_view bytes);

  static bool authorityMatchesEndpoint(const RequestHead& head, std::string_view host, uint16_t port,
                                       uint16_t transportDefaultPort);

  // (scheme, authority) of an absolute-form target; absent otherwise.
  static std::optional<std::pair<std::string, Authority>> absoluteForm(std::string_view target);

  static std::optional<uint16_t> defaultPort(std::string_view scheme);

  // Digits, ASCII letters and "!#$%&'*+-.^_`|~".
  static constexpr bool isTokenByte(unsigned char b) {
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
    switch (b) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
      case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
      default:
        return false;
    }
  }
};

}  // namespace halcyte
