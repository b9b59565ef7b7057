#pragma once

// The frame filter between one VM's network device and its way out. The VM's
// device is attached to one end of a datagram socketpair (one Ethernet frame
// per datagram); the filter pumps frames between the other end and its
// uplink: a port of the shared switch normally, or a TAP device of its own
// (bridged onto a host bridge, or a private interface on an isolated subnet
// when no switch port can be had).
//
// A new filter passes every frame. Its owner may switch on LAN isolation
// (activateFiltering) and a port allow-list (activatePortFiltering); only
// frames leaving the VM are judged. While either judgement is on:
//   - only IPv4 and ARP leave the VM; IPv6 and every other EtherType are
//     dropped, so they cannot carry traffic around the rules;
//   - with isolation on, IPv4 broadcast and multicast are dropped, except
//     DHCP to port 67, and ARP may resolve only allowed addresses;
//   - DHCP (UDP to port 67) to the limited broadcast, the VM side's gateway
//     or the host's gateway always passes the allow-list, as DNS does, so
//     that a guest can renew its lease.
// Frames toward the VM are never judged; DHCP replies have their DNS servers
// replaced when override servers are given, and DNS answers are snooped into
// the VM's own cache (dnsSnoop()).
//
// Threads: two pump threads of its own ("vmnet-read" outbound, "vmnet"
// inbound). Creation, the activations and stop() run on the owner's thread;
// packetCount may be read from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/net/datagram_socket_interface.h"
#include "Platform/net/packet_interface.h"
#include "SandboxEngine/network/dhcp_dns_override.h"
#include "SandboxEngine/network/dns_snoop.h"
#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/network/port_allow_list.h"
#include "SandboxEngine/network/vmnet_subnet.h"

namespace halcyte {

class VMNetSwitch;

class NetworkFilter {
 public:
  // A port of the shared switch, as attachPort returned it. Stopping the
  // filter detaches it (and releases its lease).
  struct SwitchPort {
    VMNetSwitch* networkSwitch = nullptr;
    int handle = -1;
  };

  // The VM side's network: where the guest reaches the host.
  struct VMSide {
    std::uint32_t gateway = 0xC0A84001;  // 192.168.64.1
    std::uint32_t subnet = 0xC0A84000;   // 192.168.64.0
    std::uint32_t mask = 0xFFFFFF00;
  };

  // The mode follows from the arguments: a switch port makes it
  // switch-backed (name and subnet ignored); otherwise a bridge name makes it
  // bridged onto that host bridge; otherwise a private TAP interface on
  // `subnet`. Nothing when the socketpair or the TAP device cannot be made
  // (the line says why).
  static std::unique_ptr<NetworkFilter> create(const HostNetworkInfo& networkInfo,
                                               std::vector<std::uint32_t> dnsOverrideServers,
                                               std::optional<std::string> bridgedInterface,
                                               std::optional<VmnetSubnet> subnet,
                                               std::optional<SwitchPort> switchPort);

  // A filter over any packet interface; `onStop` runs after the pumps have
  // ended, to release the uplink's resources. For tests and benchmarks, and
  // the building block of create().
  static std::unique_ptr<NetworkFilter> createWithUplink(const HostNetworkInfo& networkInfo,
                                                         std::vector<std::uint32_t> dnsOverrideServers,
                                                         std::shared_ptr<PacketInterface> uplink, VMSide vmSide,
                                                         std::function<void()> onStop = {});

  ~NetworkFilter();  // stop()
  NetworkFilter(const NetworkFilter&) = delete;
  NetworkFilter& operator=(const NetworkFilter&) = delete;

  // The VM's end of the socketpair, for its network device. Owned by the
  // filter and closed when the filter is destroyed.
  int vmFileHandle() const { return vmFileHandle_.get(); }
  // The VM side's gateway in dotted decimal.
  std::string guestReachableHostIP() const;
  // Frames passed in either direction.
  std::uint64_t packetCount() const { return packetCount_.load(std::memory_order_relaxed); }

  // Switches LAN isolation on for the rest of the filter's life.
  void activateFiltering();
  // Switches the port allow-list on or replaces it. A text without a single
  // valid entry fails closed: every TCP and UDP port is refused but DNS and
  // DHCP, and a line says so.
  void activatePortFiltering(const std::string& text);

  // Ends all frame traffic and releases the uplink; a second call does nothing.
  void stop();

  // This VM's DNS answers, for host-name verdicts on its flows.
  std::shared_ptr<DNSPortSnoop> dnsSnoop() const { return dnsSnoop_; }

  // The judgement of one frame from the VM (the outbound pump calls it).
  bool shouldAllowOutbound(std::span<const std::uint8_t> frame);
  // The DNS rewrite of one frame toward the VM, or none to pass it unchanged.
  std::optional<std::vector<std::uint8_t>> rewriteDHCPDNS(std::span<const std::uint8_t> frame) const {
    return dnsOverride_.rewrite(frame);
  }

  static constexpr std::size_t kSwitchMaxPacketSize = 65536;
  // ALLOW lines printed per filter before they are suppressed.
  static constexpr int kAllowedLogLimit = 20;

 private:
  NetworkFilter(const HostNetworkInfo& networkInfo, std::vector<std::uint32_t> dnsOverrideServers,
                std::shared_ptr<PacketInterface> uplink, VMSide vmSide, std::function<void()> onStop);
  bool start();
  void outboundPump();
  void inboundPump();

  bool isAllowedDestination(std::uint32_t destination, std::optional<std::uint16_t> port) const;
  bool isPortAllowed(std::uint16_t port) const;
  std::string blockReason(std::uint32_t destination, std::optional<std::uint16_t> port, std::uint8_t protocol) const;
  void logAllowed(const char* protocol, std::uint32_t destination, std::optional<std::uint16_t> port);
  void logDropped(std::span<const std::uint8_t> frame);

  UniqueFd vmFileHandle_;
  std::unique_ptr<DatagramSocketInterface> host_;  // the filter's end of the socketpair
  std::shared_ptr<PacketInterface> uplink_;
  std::function<void()> onStop_;
  std::thread outbound_;
  std::thread inbound_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> filteringActive_{false};
  std::atomic<bool> portFilteringActive_{false};
  // The allow-list in force. Lists are immutable once published and kept
  // until the filter dies, so the pump can read one without a lock while the
  // owner publishes the next.
  std::atomic<const PortAllowList*> portAllowList_{nullptr};
  std::vector<std::unique_ptr<const PortAllowList>> allowLists_;  // owner's thread only

  std::atomic<std::uint64_t> packetCount_{0};

  const std::uint32_t lanSubnet_;
  const std::uint32_t lanMask_;
  const std::uint32_t gatewayIP_;
  const std::vector<std::uint32_t> dnsServers_;
  const VMSide vmSide_;
  const DHCPDNSOverride dnsOverride_;
  std::shared_ptr<DNSPortSnoop> dnsSnoop_ = std::make_shared<DNSPortSnoop>();
  int allowedLogCount_ = 0;  // outbound pump only
};

}  // namespace halcyte
