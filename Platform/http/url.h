#pragma once

// URL parsing and RFC 3986 reference resolution (libcurl's URL API).

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

// `reference` resolved against the absolute URL `base` (RFC 3986 section 5)
// and returned in absolute form. Absent when `base` is not an absolute URL or
// `reference` is not a valid URL reference (spaces, control characters).
std::optional<std::string> resolveURLReference(std::string_view base, std::string_view reference);

// True when `text` parses as an absolute URL with a scheme.
bool isAbsoluteURL(std::string_view text);

}  // namespace halcyte
