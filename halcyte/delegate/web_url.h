#pragma once

#include <string>

#include "Platform/http/url.h"

namespace halcyte {

// True for an absolute http or https URL with a host: the only links the
// application opens in a browser window.
inline bool isWebURL(const std::string& text) {
  auto parts = parseURLComponents(text);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

}  // namespace halcyte
