#pragma once

// The network repair's steps, performed on the switch: the DHCP reset makes
// the switch forget its leases, and the uplink restart replaces every port's
// NAT uplink while the ports stay attached.

#include <string>

#include "SandboxEngine/network/network_healer.h"

namespace halcyte {

class VMNetSwitch;

class SwitchRepairRunner final : public NetworkRepairRunner {
 public:
  // The switch must outlive the runner.
  explicit SwitchRepairRunner(VMNetSwitch& networkSwitch) : switch_(networkSwitch) {}

  Result<void, std::string> run(Step step) override;

 private:
  VMNetSwitch& switch_;
};

}  // namespace halcyte
