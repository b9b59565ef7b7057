#pragma once

// The host part of an absolute URL, the way a standard URL-components parser
// reads it: "https://user:pw@Example.com:8443/p" gives "Example.com",
// "http://[::1]:80/" gives "::1". Nothing for a URL that does not parse or has
// no authority ("data:...", "about:blank") or an empty host.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

std::optional<std::string> urlHost(std::string_view url);

}  // namespace halcyte
