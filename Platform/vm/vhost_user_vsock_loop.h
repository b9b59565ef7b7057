#pragma once

// The device's event loop: one thread serving the front end's control
// connection and the guest's transmit kicks for a VhostUserVsockBackend.

#include <functional>

#include "Platform/core/result.h"
#include "Platform/vm/vhost_user_vsock_backend.h"

namespace halcyte {

// Runs until the front end closes `controlFd` (success), `stopFd` becomes
// readable (success), or the connection or a ring fails (the error).
// `receiveBuffersOffered` runs when the guest kicks rx: host data waiting for
// guest buffers can move on.
Result<void, VsockBackendError> runVhostUserVsock(VhostUserVsockBackend& backend, int controlFd, int stopFd,
                                                  const std::function<void()>& receiveBuffersOffered = {});

}  // namespace halcyte
