#pragma once

// The user-space vsock device's loop: one thread serving the front end's
// control connection, the guest's kicks and the host-side sockets of a
// VsockStreamBridge.

#include "Platform/core/result.h"
#include "Platform/vm/vhost_user_vsock_backend.h"
#include "Platform/vm/vsock_stream_bridge.h"

namespace halcyte {

// Runs until the front end closes `controlFd` (success), `stopFd` becomes
// readable (success), or the connection or a ring fails (the error). When
// the guest's rings stop (a reset or the driver going away), every
// connection closes. The bridge must be the backend's packet handler.
Result<void, VsockBackendError> serveVsockDevice(VhostUserVsockBackend& backend, VsockStreamBridge& bridge,
                                                 int controlFd, int stopFd);

}  // namespace halcyte
