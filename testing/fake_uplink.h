#pragma once

// A switch uplink made of a datagram socketpair: the switch gets one end as
// its uplink, the test keeps the other and plays the outside network (reads
// what the switch sends out, writes what "arrives" from outside).

#include <memory>
#include <optional>

#include "Platform/net/datagram_socket_interface.h"
#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte::testing {

class FakeUplink {
 public:
  FakeUplink() {
    auto pair = createDatagramSocketPair();
    if (pair.ok()) {
      switchEnd_ = std::move(pair->first);
      peer_ = std::make_shared<DatagramSocketInterface>(std::move(pair->second));
    }
  }

  // The factory to put in the switch's environment; it records the subnet.
  VMNetSwitch::UplinkFactory factory() {
    return [this](const VmnetSubnet& subnet) -> Result<std::unique_ptr<PacketInterface>, std::string> {
      subnet_ = subnet;
      if (failStart) return fail(std::string("refused by the test"));
      if (!switchEnd_) return fail(std::string("used twice"));
      return std::unique_ptr<PacketInterface>(new DatagramSocketInterface(std::move(switchEnd_)));
    };
  }

  // The outside network's end of the link.
  DatagramSocketInterface& peer() { return *peer_; }
  const std::optional<VmnetSubnet>& subnet() const { return subnet_; }

  bool failStart = false;

 private:
  UniqueFd switchEnd_;
  std::shared_ptr<DatagramSocketInterface> peer_;
  std::optional<VmnetSubnet> subnet_;
};

}  // namespace halcyte::testing
