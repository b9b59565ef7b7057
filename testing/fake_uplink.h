#pragma once

// Switch uplinks made of datagram socketpairs: for every uplink the switch
// asks for (one per port, and a new one at each restart) the switch gets one
// end and the test keeps the other, playing the outside network as that
// port's guest sees it (reads what the switch sends out, writes what
// "arrives" from outside).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Platform/net/datagram_socket_interface.h"
#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte::testing {

class FakeUplink {
 public:
  // The factory to put in the switch's environment; it records every request.
  VMNetSwitch::UplinkFactory factory() {
    return [this](const VMNetSwitch::UplinkRequest& request) -> Result<std::unique_ptr<PacketInterface>, std::string> {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (failStart) return fail(std::string("refused by the test"));
      auto pair = createDatagramSocketPair();
      if (!pair) return fail(pair.error().description());
      auto outside = std::make_shared<DatagramSocketInterface>(std::move(pair->second));
      peers_[request.guestMAC] = outside;
      made_.push_back(outside);
      return std::unique_ptr<PacketInterface>(new DatagramSocketInterface(std::move(pair->first)));
    };
  }

  // The outside end of the newest uplink made for the port of `guest`.
  DatagramSocketInterface& peer(VMNetSwitch::MAC guest) {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(guest);
    if (found == peers_.end()) throw std::out_of_range("no uplink for this MAC");
    return *found->second;
  }
  // The outside end of the newest uplink made.
  DatagramSocketInterface& peer() {
    std::lock_guard lock(mutex_);
    if (made_.empty()) throw std::out_of_range("no uplink made");
    return *made_.back();
  }

  std::vector<VMNetSwitch::UplinkRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The subnet of the newest request.
  std::optional<VmnetSubnet> subnet() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back().subnet;
  }

  // How many uplinks were made.
  std::size_t madeCount() const {
    std::lock_guard lock(mutex_);
    return made_.size();
  }

  std::atomic<bool> failStart{false};

 private:
  mutable std::mutex mutex_;
  std::vector<VMNetSwitch::UplinkRequest> requests_;
  std::map<VMNetSwitch::MAC, std::shared_ptr<DatagramSocketInterface>> peers_;  // the newest per MAC
  std::vector<std::shared_ptr<DatagramSocketInterface>> made_;  // every outside end, kept for the test
};

}  // namespace halcyte::testing
