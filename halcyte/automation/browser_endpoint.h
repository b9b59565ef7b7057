#pragma once

// Finds the guest browser's browser-level DevTools endpoint, so that a new
// session's answer can point a client straight at it through the proxy.
// Blocking: runs on a thread of its own, never on the main sequence.

#include <chrono>
#include <string>
#include <string_view>

#include "halcyte/automation/socket_io.h"

namespace halcyte::automation {

// The whole lookup of one new session's endpoint: a guest that takes the
// request and never answers cannot hold the creation longer than this.
inline constexpr std::chrono::milliseconds kEndpointLookupLimit{3000};
// Reads of the answer: at most this many, of at most this many bytes each.
inline constexpr int kEndpointMaxReads = 20;
inline constexpr std::size_t kEndpointReadSize = 4096;

// Sends "GET /json/version" on the guest DevTools stream `fd` and returns
// `baseURL` followed by the path of the answer's "webSocketDebuggerUrl". The
// answer is read while each read fills kEndpointReadSize bytes; on any
// failure (a write or read that fails, the deadline, no head, a body that is
// not that JSON object, a URL that does not parse) `baseURL` unchanged. Does
// not close `fd`.
std::string resolveBrowserWSEndpoint(int fd, const std::string& baseURL, Deadline deadline);

// The endpoint of a whole /json/version `answer` (head and body): `baseURL`
// and the path of its "webSocketDebuggerUrl", else `baseURL` unchanged.
std::string browserWSEndpointOf(std::string_view answer, const std::string& baseURL);

}  // namespace halcyte::automation
