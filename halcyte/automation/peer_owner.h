#pragma once

// The user that owns the other end of a local TCP connection, asked of the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG): a peer on a loopback
// address is a socket of this machine, and the kernel knows who made it.

#include <sys/types.h>

#include <optional>

#include "Platform/core/unique_fd.h"

namespace halcyte {

// A socket of the kernel's socket diagnostics, in the calling thread's
// network namespace (the one whose connections it can name); invalid when
// the kernel offers none.
UniqueFd openSocketDiagnostics();

// The owner of the socket at the other end of the connected TCP socket `fd`
// when that socket is on this machine, asked through `socketDiagnostics` (of
// `fd`'s network namespace); absent when the kernel does not know it (a
// remote peer, a connection already gone, no socket diagnostics). Only an
// established socket that a process holds (it has an inode) names an owner:
// a peer that has closed leaves a time-wait entry or an orphan, whose uid is
// not its process's. Safe to call from one thread at a time per diagnostics
// socket.
std::optional<uid_t> localPeerOwner(int fd, int socketDiagnostics);

}  // namespace halcyte
