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

// The parts of an absolute URL as libcurl's parser reads them. Absent parts
// are absent (an empty query "?" counts as none). The scheme comes back in
// lower case; the path is percent-decoded, query and fragment are as written.
// Dot segments in the path are kept as written.
struct URLComponents {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // empty for a URL without a host ("file:///x")
  std::optional<int> port;
  std::string path;  // decoded; "/" for a bare authority
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Absent when `text` is not an absolute URL (any scheme is accepted), holds
// spaces or control characters, or has no host of its own where libcurl
// would take one from the path ("https:///p", "https:/p"): the authority is
// read as RFC 3986 reads it.
std::optional<URLComponents> parseURLComponents(std::string_view text);

}  // namespace halcyte
