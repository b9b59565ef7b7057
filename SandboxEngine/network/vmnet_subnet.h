#pragma once

// A /24-style network of the virtual network: the gateway (the host side, and
// the first address handed out), the network, the mask and the last address of
// the range.

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyte {

struct VmnetSubnet {
  std::uint32_t gateway = 0;
  std::uint32_t network = 0;  // gateway AND mask
  std::uint32_t mask = 0;
  std::uint32_t poolEnd = 0;

  VmnetSubnet(std::uint32_t gateway, std::uint32_t mask, std::uint32_t poolEnd)
      : gateway(gateway), network(gateway & mask), mask(mask), poolEnd(poolEnd) {}

  // 192.168.N.0/24 with gateway .1 and pool end .254.
  static VmnetSubnet classC(std::uint8_t thirdOctet);

  // True for an address inside the network that is not the gateway, the
  // network address or the broadcast address.
  bool containsGuest(std::string_view text) const;

  std::string startAddressString() const;
  std::string endAddressString() const;
  std::string subnetMaskString() const;
  std::string networkString() const;
  int prefixLength() const;
  std::string cidrString() const;

  bool operator==(const VmnetSubnet&) const = default;
};

}  // namespace halcyte
