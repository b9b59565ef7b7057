#pragma once

// A TCP connection to a dotted IPv4 address (no name resolution), made
// within a deadline. The socket is non-blocking; read and write it with the
// deadline helpers of halcyte/automation/socket_io.h.

#include <chrono>
#include <cstdint>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {

enum class TCPConnectError {
  socketFailed,   // no socket could be created
  connectFailed,  // not an IPv4 address, refused, unreachable, or late
};

Result<UniqueFd, TCPConnectError> connectTCP(const std::string& host, std::uint16_t port,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace halcyte
