#pragma once

// Strict RFC 3986 reading of a URL reference, the way a standard
// URL-components parser reads it, and the host part of an absolute URL:
// "https://user:pw@Example.com:8443/p" gives "Example.com",
// "http://[::1]:80/" gives "::1".
//
// Strict means no repair: a space, a control character, a character RFC 3986
// excludes everywhere, a "%" not followed by two hex digits, a bad scheme or
// port, or a stray "[" "]" makes the whole text not a URL. Bytes above 0x7F
// are taken as written (international text, as in an IRI).

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

struct URLReference {
  std::optional<std::string> scheme;     // as written; absent for a relative reference
  std::optional<std::string> authority;  // after "//", user information and port included
  std::optional<std::string> host;       // of the authority, brackets of an IP literal removed
  std::string path;                      // as written, escapes kept; may be empty
  std::optional<std::string> query;      // after "?", present (maybe empty) when there is a "?"
  std::optional<std::string> fragment;   // after "#"
};

// The components of `text` read as an RFC 3986 URI reference; nothing when
// it is not one.
std::optional<URLReference> parseURLReference(std::string_view text);

// The host of an absolute URL; nothing for a URL that does not parse, has no
// scheme, no authority ("data:...", "about:blank") or an empty host.
std::optional<std::string> urlHost(std::string_view url);

}  // namespace halcyte
