#pragma once

// The host end of the guest's OpenVPN control agent (virtio-socket port 5704).

#include "SandboxEngine/bridges/vpn_agent_bridge.h"

namespace halcyte {

class OpenVPNBridge final : public VPNAgentBridge {
 public:
  static constexpr VsockPort kPort = 5704;

  OpenVPNBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared())
      : VPNAgentBridge({kPort, "OpenVPNBridge", "io.halcyte.openvpn"}, socketDevice, mainExecutor, workers) {}
};

}  // namespace halcyte
