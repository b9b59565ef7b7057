#pragma once

// The host end of the guest's WireGuard control agent (virtio-socket port 5701).

#include "SandboxEngine/bridges/vpn_agent_bridge.h"

namespace halcyte {

class WireGuardBridge final : public VPNAgentBridge {
 public:
  static constexpr VsockPort kPort = 5701;

  WireGuardBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared())
      : VPNAgentBridge({kPort, "WireGuardBridge", "io.halcyte.wireguard"}, socketDevice, mainExecutor, workers) {}
};

}  // namespace halcyte
