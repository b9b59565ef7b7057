/*
 * Sorts IP addresses and address blocks into blocked and internal classes, then uses those classes
 * to decide whether a connection may go to the addresses a host resolved to. IPv4 tests work on
 * the 32-bit value and IPv6 tests on the raw bytes; an IPv4-mapped IPv6 address is also unwrapped
 * and put through the IPv4 tests, so the mapped spelling gets the same answer. validateDestination
 * combines the address tests with the port list and the caller's authorization, and returns either
 * the usable addresses or a denial with its reason.
 */
#include "SandboxEngine/egress/address_classes.h"

#include <algorithm>
#include <array>

namespace halcyte::vizarovav {
namespace {

bool inV4(uint32_t address, uint32_t net, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return (address & mask) == (net & mask);
}

bool isLoopbackV4(uint32_t a) { return inV4(a, 0x7F000000u, 8); }
bool isLinkLocalV4(uint32_t a) { return inV4(a, 0xA9FE0000u, 16); }

bool isInternalV4(uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu) return true;
  struct Range {
    uint32_t net;
    int prefix;
  };
  static constexpr std::array<Range, 11> ranges{{
      {0x7F000000u, 8},   // 127.0.0.0/8
      {0x0A000000u, 8},   // 10.0.0.0/8
      {0xAC100000u, 12},  // 172.16.0.0/12
      {0xC0A80000u, 16},  // 192.168.0.0/16
      {0xA9FE0000u, 16},  // 169.254.0.0/16
      {0xC0000200u, 24},  // 192.0.2.0/24
      {0xC6336400u, 24},  // 198.51.100.0/24
      {0xCB007100u, 24},  // 203.0.113.0/24
      {0x64400000u, 10},  // 100.64.0.0/10
      {0xC0000000u, 24},  // 192.0.0.0/24
      {0xC6120000u, 15},  // 198.18.0.0/15
  }};
  return std::any_of(ranges.begin(), ranges.end(), [a](const Range& r) { return inV4(a, r.net, r.prefix); });
}

// fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf match. Needs
// at least two bytes.
bool isLinkLocalV6Bytes(const std::vector<uint8_t>& b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }

bool isLoopbackV6(const std::vector<uint8_t>& b) {
  return std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b.back() == 1;
}

bool isUnspecifiedV6(const std::vector<uint8_t>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The parse result is dereferenced unchecked, so pass only literals known to be valid.
IPAddress v6(std::string_view text) { return *IPAddress::parse(text); }

}  // namespace

const std::set<uint16_t>& blockedControlPlanePorts() {
  static const std::set<uint16_t> ports{2379, 2380, 6443, 10250, 10255};
  return ports;
}

bool isLinkLocal(const IPAddress& address) {
  if (address.family() == IPAddress::Family::v4) return isLinkLocalV4(address.v4Value());
  if (isLinkLocalV6Bytes(address.bytes())) return true;
  const auto mapped = address.mappedV4();
  return mapped && isLinkLocalV4(*mapped);
}

bool isAlwaysBlocked(const IPAddress& address) {
  if (address.family() == IPAddress::Family::v4) {
    const uint32_t a = address.v4Value();
    return isLoopbackV4(a) || isLinkLocalV4(a) || a == 0;
  }
  const auto b = address.bytes();
  if (isLoopbackV6(b) || isUnspecifiedV6(b) || isLinkLocal(address)) return true;
  const auto mapped = address.mappedV4();
  // Mapped link-local was already caught by isLinkLocal above.
  return mapped && (*mapped == 0 || isLoopbackV4(*mapped));
}

bool isInternal(const IPAddress& address) {
  if (address.family() == IPAddress::Family::v4) return isInternalV4(address.v4Value());
  const auto b = address.bytes();
  if (isLoopbackV6(b) || isUnspecifiedV6(b) || isLinkLocal(address)) return true;
  // The two first bytes that make up fc00::/7, the unique local range.
  if (b[0] == 0xFC || b[0] == 0xFD) return true;
  const auto mapped = address.mappedV4();
  return mapped && isInternalV4(*mapped);
}

bool isAlwaysBlockedNet(const IPNet& net) {
  if (net.address.family() == IPAddress::Family::v4) {
    static const IPNet loopback{IPAddress::v4(0x7F000000u), 8};
    static const IPNet linkLocal{IPAddress::v4(0xA9FE0000u), 16};
    if (net.intersects(loopback) || net.intersects(linkLocal)) return true;
    const auto network = net.networkAddress();
    return std::all_of(network.begin(), network.end(), [](uint8_t x) { return x == 0; });
  }
  static const IPAddress loopback6 = v6("::1");
  static const IPAddress unspecified6 = v6("::");
  static const IPAddress linkLocal6 = v6("fe80::");
  if (net.contains(loopback6) || net.contains(unspecified6)) return true;
  const auto network = net.networkAddress();
  if (isLinkLocalV6Bytes(network)) return true;
  // Catches wider blocks: fe00::/8 covers link-local space, yet its own first bytes fail the test
  // above.
  if (net.contains(linkLocal6)) return true;
  std::array<uint8_t, 16> networkBytes{};
  std::copy(network.begin(), network.end(), networkBytes.begin());
  if (const auto mapped = IPAddress::v6(networkBytes).mappedV4()) {
    if (*mapped == 0 || isLoopbackV4(*mapped) || isLinkLocalV4(*mapped)) return true;
  }
  static const std::array<IPAddress, 3> mappedBlocked{v6("::ffff:127.0.0.1"), v6("::ffff:169.254.0.0"),
                                                      v6("::ffff:0.0.0.0")};
  return std::any_of(mappedBlocked.begin(), mappedBlocked.end(), [&](const IPAddress& a) { return net.contains(a); });
}

// Only the field that the kind uses is compared, so leftover values in the others don't matter.
bool AddressAuthorization::operator==(const AddressAuthorization& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::explicitAllowedIPs: return nets == other.nets;
    case Kind::implicitIPLiteral: return literal == other.literal;
    default: return true;
  }
}

Result<std::vector<IPAddress>, DestinationDenial> validateDestination(const AddressAuthorization& authorization,
                                                                      std::string_view host, uint16_t port,
                                                                      const std::vector<IPAddress>& resolved) {
  using Kind = AddressAuthorization::Kind;
  const std::string h(host);
  if (resolved.empty()) {
    // Tidies the name for the message only: "example.com." is reported as "example.com".
    std::string_view normal = host;
    if (normal.size() >= 2 && normal.front() == '[' && normal.back() == ']') normal = normal.substr(1, normal.size() - 2);
    if (!normal.empty() && normal.back() == '.') normal.remove_suffix(1);
    return fail(DestinationDenial{"DNS resolution returned no addresses for " + std::string(normal)});
  }
  if (authorization.kind != Kind::defaultPublicOnly && blockedControlPlanePorts().count(port) != 0) {
    return fail(DestinationDenial{"port " + std::to_string(port) + " is a blocked control-plane port, connection rejected"});
  }
  // One refused address denies the whole destination, even when the others would pass.
  for (const IPAddress& address : resolved) {
    const std::string a = address.description();
    if (authorization.kind == Kind::defaultPublicOnly) {
      // isInternal covers everything isAlwaysBlocked does, so this kind can skip the later checks.
      if (isInternal(address)) return fail(DestinationDenial{h + " resolves to internal address " + a + ", connection rejected"});
      continue;
    }
    if (isAlwaysBlocked(address)) {
      return fail(DestinationDenial{h + " resolves to always-blocked address " + a + ", connection rejected"});
    }
    // Stays true for kinds without a list or literal; an explicit list that is empty admits
    // nothing.
    bool admitted = true;
    if (authorization.kind == Kind::explicitAllowedIPs) {
      admitted = std::any_of(authorization.nets.begin(), authorization.nets.end(),
                             [&](const IPNet& net) { return net.contains(address); });
    } else if (authorization.kind == Kind::implicitIPLiteral) {
      admitted = address == authorization.literal;
    }
    if (!admitted) {
      return fail(DestinationDenial{h + " resolves to " + a + " which is not in allowed_ips, connection rejected"});
    }
  }
  // Drops duplicates but keeps resolver order: A, B, A becomes A, B.
  std::vector<IPAddress> unique;
  for (const IPAddress& address : resolved) {
    if (std::find(unique.begin(), unique.end(), address) == unique.end()) unique.push_back(address);
  }
  return unique;
}

}  // namespace halcyte::vizarovav
