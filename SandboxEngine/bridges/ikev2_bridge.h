#pragma once

// The host end of the guest's IKEv2 control agent (virtio-socket port 5702).

#include "SandboxEngine/bridges/vpn_agent_bridge.h"

namespace halcyte {

class IKEv2Bridge final : public VPNAgentBridge {
 public:
  static constexpr VsockPort kPort = 5702;

  IKEv2Bridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared())
      : VPNAgentBridge({kPort, "IKEv2Bridge", "io.halcyte.ikev2"}, socketDevice, mainExecutor, workers) {}
};

}  // namespace halcyte
