#pragma once

// Reads and writes on a connection's worker with a deadline. Sockets may be
// blocking: every call reads or writes without blocking and polls between,
// so a silent or stalled peer costs at most the time left to the deadline.
// Writes never raise SIGPIPE (MSG_NOSIGNAL).

#include <chrono>
#include <cstddef>
#include <string_view>

namespace halcyte::automation {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// Reads what is there, at most `capacity` bytes, waiting until the deadline
// for something to arrive (a deadline already past still reads what has
// arrived). 0 when the peer closed, failed or stayed silent.
std::size_t receiveSome(int fd, char* buffer, std::size_t capacity, Deadline deadline);

// Reads exactly `size` bytes; false when the peer closes, fails or is late.
bool receiveExactly(int fd, char* buffer, std::size_t size, Deadline deadline);

// Writes all of `bytes`; false when the peer fails, takes nothing, or does
// not take everything before the deadline.
bool sendAll(int fd, std::string_view bytes, Deadline deadline);

}  // namespace halcyte::automation
