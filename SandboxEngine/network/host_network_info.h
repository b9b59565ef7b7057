#pragma once

// The host's current IPv4 network as the virtual network needs it: default
// gateway, the primary interface's netmask and subnet, the DNS servers, and
// which private /24 networks the host's own interfaces occupy. Addresses are
// 32-bit numbers with the first dotted octet in the most significant byte.
//
// Every operation is stateless and may run on any thread; detect() reads the
// system afresh on each call (rtnetlink for the default route, the interface
// address list, resolv.conf or systemd-resolved's upstream list).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

// One entry of the interface address list.
struct InterfaceAddress {
  std::string interfaceName;
  std::optional<std::uint32_t> address;  // IPv4 only; absent for other families
  std::optional<std::uint32_t> netmask;
};

struct DefaultRoute {
  std::uint32_t gateway = 0;
  std::string interfaceName;  // the primary interface
};

// What detect() reads from the system, so that the decision can be tested.
struct HostNetworkFacts {
  std::optional<DefaultRoute> defaultRoute;
  std::optional<std::vector<InterfaceAddress>> addresses;  // absent when the list cannot be read
  std::vector<std::string> dnsServerTexts;                 // in the system's order, any family
};

struct HostNetworkInfo {
  std::uint32_t gateway = 0;
  std::uint32_t subnetMask = 0;
  std::uint32_t subnet = 0;
  std::vector<std::uint32_t> dnsServers;

  bool operator==(const HostNetworkInfo&) const = default;

  // Nothing when the host has no IPv4 default route.
  static std::optional<HostNetworkInfo> detect();
  static std::optional<HostNetworkInfo> detect(const HostNetworkFacts& facts);

  // No host network: gateway 0.0.0.0, mask and subnet all ones, no DNS.
  static HostNetworkInfo offline();

  // Third octets x of every 192.168.x.y address on any interface.
  static std::set<std::uint8_t> localPrivateClassCOctets();
  static std::set<std::uint8_t> localPrivateClassCOctets(const std::vector<InterfaceAddress>& addresses);
  // The /24 network of every interface address inside 172.16.0.0/12.
  static std::set<std::uint32_t> localPrivate172Slash24s();
  static std::set<std::uint32_t> localPrivate172Slash24s(const std::vector<InterfaceAddress>& addresses);

  // Dotted text to number. Empty pieces and pieces that are not decimal
  // numbers are dropped; exactly four numbers of at most 255 must remain.
  static std::optional<std::uint32_t> parseIPv4(std::string_view text);
  static std::string formatIPv4(std::uint32_t value);

  // --- the system readers behind detect() ---

  // The main table's IPv4 default route with the lowest metric (rtnetlink).
  static std::optional<DefaultRoute> readDefaultRoute();
  static std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses();
  // The "nameserver" entries of resolv.conf text, in order.
  static std::vector<std::string> nameservers(std::string_view resolvConf);
  // /etc/resolv.conf; when it names only systemd-resolved's local stub
  // (127.0.0.53), the upstream servers from /run/systemd/resolve/resolv.conf.
  static std::vector<std::string> systemDNSServerTexts();
};

}  // namespace halcyte
