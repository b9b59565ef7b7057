#pragma once

// The pool's network on this host: a NetworkFilter per VM, in front of a port
// of the shared user-space switch, a private TAP subnet, or a host bridge.

#include "SandboxEngine/vm/vm_network.h"

namespace halcyte {

class VMNetSwitch;

class SwitchNetworkProvider final : public VMNetworkProvider {
 public:
  // Uses `networkSwitch` (the process's shared switch in the application).
  explicit SwitchNetworkProvider(VMNetSwitch& networkSwitch) : switch_(networkSwitch) {}

  bool hostNetworkAvailable() override;
  void prepareSwitch(bool isolatePeers, std::optional<std::uint8_t> pinnedOctet) override;
  std::shared_ptr<VMNetworkAttachment> switchAttachment(const std::string& macAddress) override;
  std::shared_ptr<VMNetworkAttachment> privateAttachment(const std::string& macAddress) override;
  std::shared_ptr<VMNetworkAttachment> bridgedAttachment(const std::string& interfaceName,
                                                         const std::string& macAddress) override;

 private:
  VMNetSwitch& switch_;
};

}  // namespace halcyte
