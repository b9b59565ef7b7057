#pragma once

// The host end of the guest's WARP control agent (virtio-socket port 5700):
// the engine's VPN agent bridge on the WARP channel.

#include "SandboxEngine/bridges/vpn_agent_bridge.h"

namespace halcyte {

class WarpBridge final : public VPNAgentBridge {
 public:
  static constexpr VsockPort kPort = 5700;

  WarpBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared());
};

}  // namespace halcyte
