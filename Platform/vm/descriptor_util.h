#pragma once

// Small descriptor helpers shared by the VM backends.

#include <fcntl.h>

#include "Platform/core/unique_fd.h"

namespace halcyte::descriptor {

// Clears O_NONBLOCK: connections handed to bridges are plain blocking streams.
inline bool setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

inline bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline bool setCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// A close-on-exec duplicate numbered at least `minimum`. Descriptors handed to
// a child are first moved above the numbers they take in the child, so that
// one dup2 in the spawn can never overwrite the source of another.
inline UniqueFd duplicateAbove(int fd, int minimum = 100) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, minimum)); }

}  // namespace halcyte::descriptor
