/*
 * Turns raw request values into short labels, reason phrases and named colours through fixed
 * rules. A MIME type is first reduced to a category, and label and colour are then chosen from
 * that category alone; status codes, methods and durations map straight to a colour. The functions
 * keep no changing state, so they can be called in any order, and whoever draws turns the named
 * colour into a real one.
 */
#include "halcyte/trace-viewer/trace_classification.h"

#include <utility>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

// The order of the tests decides when a type contains several parts. "image/svg+xml" matches only
// "image", "application/xhtml+xml" counts as html, and "application/font-woff" as font. Parameters
// such as a charset do no harm, since the parts are searched for anywhere in the text.
MIMECategory MIMECategory::from(const std::optional<std::string>& mimeType) {
  if (!mimeType) return other;
  std::string lower = unicode::lowercased(*mimeType);
  auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  if (has("html")) return html;
  if (has("javascript") || has("ecmascript")) return javascript;
  if (has("css")) return css;
  if (has("json")) return json;
  if (has("image")) return image;
  if (has("font") || has("woff")) return font;
  return other;
}

std::string_view MIMECategory::label() const {
  switch (value_) {
    case html:
      return "HTML";
    case javascript:
      return "JS";
    case css:
      return "CSS";
    case json:
      return "JSON";
    case image:
      return "IMG";
    case font:
      return "Font";
    case other:
      return "Other";
  }
  // Reached only if the value is none of the enumerators; a new enumerator needs its own case here
  // and in color().
  return "Other";
}

NamedColor MIMECategory::color() const {
  switch (value_) {
    case html:
      return NamedColor::purple;
    case javascript:
      return NamedColor::yellow;
    case css:
      return NamedColor::blue;
    case json:
      return NamedColor::green;
    case image:
      return NamedColor::pink;
    case font:
      return NamedColor::gray;
    case other:
      return NamedColor::secondary;
  }
  return NamedColor::secondary;
}

// The returned view points at string literals, so it stays valid after the call. A code such as
// 418 is not in the table and gives "".
std::string_view HTTPStatusReason::reason(std::int64_t code) {
  static constexpr std::pair<std::int64_t, std::string_view> table[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [known, reason] : table) {
    if (known == code) return reason;
  }
  return "";
}

NamedColor statusCodeColor(std::int64_t code) {
  if (code >= 200 && code <= 299) return NamedColor::green;
  if (code >= 300 && code <= 399) return NamedColor::yellow;
  if (code >= 400 && code <= 499) return NamedColor::orange;
  if (code >= 500 && code <= 599) return NamedColor::red;
  // Takes 1xx codes as well as values outside the HTTP range, such as 0 or 600.
  return NamedColor::gray;
}

NamedColor statusColor(const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText) {
  if (code) return statusCodeColor(*code);
  return errorText ? NamedColor::red : NamedColor::gray;
}

NamedColor methodColor(std::string_view method) {
  std::string upper = unicode::uppercased(method);
  if (upper == "GET") return NamedColor::blue;
  if (upper == "POST") return NamedColor::green;
  if (upper == "PUT") return NamedColor::orange;
  if (upper == "DELETE") return NamedColor::red;
  if (upper == "NAVIGATE") return NamedColor::purple;
  if (upper == "PATCH") return NamedColor::cyan;
  return NamedColor::gray;
}

// Each limit belongs to the slower band: exactly 0.1 s is yellow and exactly 1.0 s is red. A
// negative duration is green, and NaN fails each comparison and ends up red.
NamedColor timingBarColor(double seconds) {
  if (seconds < 0.1) return NamedColor::green;
  if (seconds < 0.5) return NamedColor::yellow;
  if (seconds < 1.0) return NamedColor::orange;
  return NamedColor::red;
}

}  // namespace halcyte
