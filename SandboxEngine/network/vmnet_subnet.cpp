/*
 * Builds the 192.168.N.0/24 form of a subnet, tests whether an address text can be a guest's, and
 * renders the stored numbers as text.
 */
#include "SandboxEngine/network/vmnet_subnet.h"

#include <bit>

#include "SandboxEngine/network/host_network_info.h"

namespace halcyte {

VmnetSubnet VmnetSubnet::classC(std::uint8_t thirdOctet) {
  std::uint32_t base = 0xC0A80000 | (std::uint32_t{thirdOctet} << 8);
  return VmnetSubnet(base + 1, 0xFFFFFF00, base + 254);
}

bool VmnetSubnet::containsGuest(std::string_view text) const {
  auto address = HostNetworkInfo::parseIPv4(text);
  if (!address || (*address & mask) != network) return false;
  return *address != gateway && *address != network && *address != (network | ~mask);
}

std::string VmnetSubnet::startAddressString() const { return HostNetworkInfo::formatIPv4(gateway); }
std::string VmnetSubnet::endAddressString() const { return HostNetworkInfo::formatIPv4(poolEnd); }
std::string VmnetSubnet::subnetMaskString() const { return HostNetworkInfo::formatIPv4(mask); }
std::string VmnetSubnet::networkString() const { return HostNetworkInfo::formatIPv4(network); }
// Counting set bits gives the prefix length only for a contiguous mask: 0xFFFFFF00 gives 24.
int VmnetSubnet::prefixLength() const { return std::popcount(mask); }
std::string VmnetSubnet::cidrString() const { return networkString() + "/" + std::to_string(prefixLength()); }

}  // namespace halcyte
