#pragma once

// The URLs the `mcp` command connects to: "<scheme>://<host>:<port><path>",
// the API base followed by an API path, or a DevTools WebSocket URL. Parsed
// strictly, because parts of the path come from the AI client (session ids)
// or the guest (target ids): any byte outside visible ASCII (blank, control,
// non-ASCII) makes the URL invalid, so that nothing outside can add a line to
// a request head.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

struct EndpointURL {
  std::string scheme;  // as written, e.g. "http", "ws"
  std::string host;    // as written; only dotted IPv4 addresses connect
  std::uint16_t port = 0;
  std::string path;    // "/" when the URL has none
  std::string target;  // path, then "?" and the query when there is one
};

// Absent without a scheme, a host or an explicit port, with a port outside
// 0-65535, with user information, or with a byte outside visible ASCII. A
// fragment is dropped.
std::optional<EndpointURL> parseEndpointURL(std::string_view url);

}  // namespace halcyte
