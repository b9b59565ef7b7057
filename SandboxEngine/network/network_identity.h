#pragma once

// The fallback network of VMs that cannot use the switch: 192.168.N.0/24 with
// N derived from a 16-byte seed stored once per installation, so that the
// network stays the same from run to run and differs between installations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/network/vmnet_subnet.h"

namespace halcyte {

class NetworkIdentity {
 public:
  static constexpr std::size_t kSeedSize = 16;
  // Third octets never chosen: 64 is the switch's first descending choice.
  static constexpr std::uint8_t kReservedOctet = 64;

  NetworkIdentity() = delete;

  // `network-identity` in the storage root.
  static std::filesystem::path seedFile();

  // The seed in `file`; a missing file or one of any other size is replaced
  // by a new random seed (written atomically; a failed write is not
  // reported, and the new seed is used either way).
  static std::string loadOrCreateSeed(const std::filesystem::path& file);

  // 32-bit FNV-1a.
  static std::uint32_t fnv1a(std::string_view bytes);

  // An octet from 65 to 126 from the seed, stepping past 64 and the host's
  // primary subnet when that lies in 192.168.0.0/16.
  static std::uint8_t chooseOctet(std::string_view seed, const std::optional<HostNetworkInfo>& avoiding);

  // The fallback network: computed once per process (with the host network of
  // that moment) from the seed file, then reused.
  static VmnetSubnet stableSubnet(const std::optional<HostNetworkInfo>& avoiding);
};

}  // namespace halcyte
