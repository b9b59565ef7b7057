/*
 * Derives a 192.168.N.0/24 network from a random seed kept on disk. The seed is read or created,
 * hashed and reduced to a third octet, which moves on when it is reserved. The finished subnet is
 * held in a static, so the host network passed to the first call decides the result and later
 * arguments have no effect.
 */
#include "SandboxEngine/network/network_identity.h"

#include <mutex>
#include <set>

#include "Platform/core/paths.h"
#include "Platform/core/uuid.h"

namespace halcyte {

namespace {

constexpr std::uint8_t kFirstOctet = 65;
constexpr std::uint8_t kOctetCount = 62;  // 65 to 126

}  // namespace

std::filesystem::path NetworkIdentity::seedFile() { return storageRoot() / "network-identity"; }

std::string NetworkIdentity::loadOrCreateSeed(const std::filesystem::path& file) {
  if (auto stored = readFile(file); stored.ok() && stored->size() == kSeedSize) return *stored;
  const UUID fresh = UUID::random();
  const auto& bytes = fresh.bytes();
  std::string seed(bytes.begin(), bytes.end());
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  (void)writeFileAtomically(file, seed, 0600);
  return seed;
}

std::uint32_t NetworkIdentity::fnv1a(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (char byte : bytes) {
    hash ^= static_cast<std::uint8_t>(byte);
    hash *= 16777619u;
  }
  return hash;
}

std::uint8_t NetworkIdentity::chooseOctet(std::string_view seed, const std::optional<HostNetworkInfo>& avoiding) {
  std::set<std::uint8_t> reserved = {kReservedOctet};
  // Top bits of 0xC0A8 mean 192.168, and the cast keeps the third octet: 0xC0A86400 reserves 100.
  if (avoiding && (avoiding->subnet >> 16) == 0xC0A8) reserved.insert(static_cast<std::uint8_t>(avoiding->subnet >> 8));
  auto hashed = static_cast<std::uint8_t>(fnv1a(seed) % kOctetCount + kFirstOctet);
  std::uint8_t octet = hashed;
  for (int step = 0; step < kOctetCount && reserved.count(octet); ++step) {
    // Wraps from 126 to 65, so a reserved 126 yields 65.
    octet = octet == kFirstOctet + kOctetCount - 1 ? kFirstOctet : octet + 1;
  }
  return reserved.count(octet) ? hashed : octet;
}

VmnetSubnet NetworkIdentity::stableSubnet(const std::optional<HostNetworkInfo>& avoiding) {
  static std::mutex lock;
  static std::optional<VmnetSubnet> cached;
  // Held across seed creation too, so concurrent first callers get one seed and one subnet.
  std::lock_guard guard(lock);
  if (!cached) cached = VmnetSubnet::classC(chooseOctet(loadOrCreateSeed(seedFile()), avoiding));
  return *cached;
}

}  // namespace halcyte
