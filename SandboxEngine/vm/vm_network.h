#pragma once

// What the VM pool needs of the host network: a packet filter in front of
// each VM (on a port of the shared switch, on a private subnet, or bridged
// onto a host interface). The network subsystem implements it; tests fake it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace halcyte {

// One VM's network filter. Main sequence.
class VMNetworkAttachment {
 public:
  virtual ~VMNetworkAttachment() = default;
  // The datagram socket the VM's network device is attached to (borrowed).
  virtual int vmDescriptor() const = 0;
  // LAN isolation: the VM's gateways stay reachable, the LAN and private ranges do not.
  virtual void activateFiltering() = 0;
  // TCP and UDP only to the listed ports and ranges ("80,443,8000-8080"), DNS excepted.
  virtual void activatePortFiltering(const std::string& ports) = 0;
  // Frames the filter has passed, in either direction.
  virtual std::uint64_t packetCount() const = 0;
  // Ends the filter: its port leaves the switch and its DHCP lease is freed. Idempotent.
  virtual void stop() = 0;
};

class VMNetworkProvider {
 public:
  virtual ~VMNetworkProvider() = default;

  // Whether the host has a usable network right now.
  virtual bool hostNetworkAvailable() = 0;
  // Sets the shared switch's peer policy before it starts (ignored once it runs).
  virtual void prepareSwitch(bool isolatePeers, std::optional<std::uint8_t> pinnedOctet) = 0;
  // Each attachment is for the VM whose network device carries `macAddress`
  // (the switch drops frames from that port with any other source address).

  // A filter on a new port of the shared switch; none when the switch cannot
  // start or the filter cannot be made (the port is then detached again).
  virtual std::shared_ptr<VMNetworkAttachment> switchAttachment(const std::string& macAddress) = 0;
  // A filter on this process's private subnet, when no switch port is available.
  virtual std::shared_ptr<VMNetworkAttachment> privateAttachment(const std::string& macAddress) = 0;
  // A filter bridged onto host interface `interfaceName`.
  virtual std::shared_ptr<VMNetworkAttachment> bridgedAttachment(const std::string& interfaceName,
                                                                 const std::string& macAddress) = 0;
};

}  // namespace halcyte
