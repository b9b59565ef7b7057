#pragma once

// The network of a build VM (the installer, post-install and provisioner
// VMs): a working Internet connection and nothing more. The user's network
// settings apply as they do to browser VMs: bridged mode on
// "vm.bridgedInterface", otherwise a port of the shared switch, then a
// private TAP subnet, and finally the built-in NAT (a passt of the VM's own).
// Override DNS servers from "vm.dnsServers" are written into the DHCP
// replies of every filter; filtering itself is never switched on.
//
// `guestProxyHost` is where the guest reaches a host service made for it
// (the package proxy). Only the private TAP subnet has such a path: its
// gateway is an address of the host's own. Switch ports and the built-in
// NAT go out through passt with --no-map-gw, whose gateway is not the host,
// and a bridged VM sits on the LAN; there the guest fetches directly.
//
// Every network device gets a random locally administered MAC: switch ports
// are bound to their MAC, and QEMU would give every VM the same default.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/vm/virtual_machine_configuration.h"
#include "SandboxEngine/network/built_in_nat.h"
#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/vm/vm_network.h"

namespace halcyte {

class UserDefaults;

// The attachments the fallback chain tries. The default implementation uses
// the process's shared switch and the network filter; tests fake it.
class BuildNetworkProvider {
 public:
  struct Attachment {
    std::shared_ptr<VMNetworkAttachment> filter;
    std::optional<std::string> hostAddress;  // the host's own address on the VM's network, if any
  };

  virtual ~BuildNetworkProvider() = default;
  virtual std::optional<HostNetworkInfo> detectHost() = 0;
  // Ascending subnet search, peers isolated; no effect once the switch runs.
  virtual void prepareSwitch() = 0;
  // Each returns nothing when it cannot be made (and leaves nothing behind).
  virtual std::optional<Attachment> switchAttachment(const HostNetworkInfo& host, const std::vector<std::uint32_t>& dns,
                                                     const std::string& macAddress) = 0;
  virtual std::optional<Attachment> privateAttachment(const HostNetworkInfo& host,
                                                      const std::vector<std::uint32_t>& dns) = 0;
  virtual std::optional<Attachment> bridgedAttachment(const HostNetworkInfo& host,
                                                      const std::vector<std::uint32_t>& dns,
                                                      const std::string& interfaceName) = 0;
  virtual std::shared_ptr<BuiltInNAT> builtInNAT() = 0;

  // The process's shared switch, network filters and passt.
  static BuildNetworkProvider& standard();
};

struct ProvisionerNetwork {
  // Absent only when not even the built-in NAT could start (the VM then has
  // no network; the NAT's failure is logged).
  std::optional<VirtualMachineConfiguration::NetworkDevice> device;
  std::shared_ptr<VMNetworkAttachment> filter;  // when attached to a filter
  std::shared_ptr<BuiltInNAT> nat;              // when on the built-in NAT
  std::optional<std::string> guestProxyHost;

  // Ends the filter or the NAT, after the VM has stopped. Idempotent.
  void stop();
};

// The fallback chain. Never fails; reads the user defaults on every call.
ProvisionerNetwork makeProvisionerNetwork(BuildNetworkProvider& provider, const UserDefaults& defaults);

// "vm.dnsServers": comma-separated IPv4 addresses, white space around each
// ignored, pieces that do not parse skipped, order and duplicates kept; at
// most 63 (what one DHCP option can carry).
std::vector<std::uint32_t> parseDNSOverrideServers(std::string_view text);

}  // namespace halcyte
