#pragma once

// The trace viewer's classifications and colour rules, shared by the
// timeline, the detail pane and the flow graph. Colours are named here and
// mapped to the light or dark palette by trace_palette.h. Plain C++.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

enum class NamedColor {
  blue, green, orange, red, purple, cyan, yellow, pink, mint, gray, white,
  primary, secondary, quaternary, accent,
};

// The kind of content a MIME type names.
class MIMECategory {
 public:
  enum Value { html, javascript, css, json, image, font, other };
  constexpr MIMECategory(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // By lower-cased substring, first match wins: html, javascript or
  // ecmascript, css, json, image, font or woff; absent or none: other.
  static MIMECategory from(const std::optional<std::string>& mimeType);
  // "HTML", "JS", "CSS", "JSON", "IMG", "Font", "Other".
  std::string_view label() const;
  NamedColor color() const;

 private:
  Value value_;
};

struct HTTPStatusReason {
  // The reason phrase of a common code; "" for every other code.
  static std::string_view reason(std::int64_t code);
};

// A code's colour wherever the trace viewer shows one: 2xx green, 3xx yellow,
// 4xx orange, 5xx red, anything else gray.
NamedColor statusCodeColor(std::int64_t code);
// A status badge's colour: the code's when there is one (the error is then
// ignored), else red with an error, else gray.
NamedColor statusColor(const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText);
// By the upper-cased method: GET blue, POST green, PUT orange, DELETE red,
// NAVIGATE purple, PATCH cyan, anything else gray.
NamedColor methodColor(std::string_view method);
// The Timing tab's duration bar: green below 0.1 s, yellow below 0.5 s,
// orange below 1 s, else red.
NamedColor timingBarColor(double seconds);

}  // namespace halcyte
