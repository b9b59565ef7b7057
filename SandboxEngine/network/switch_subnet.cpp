// The switch's subnet choice: a 192.168.N.0/24 network searched from a fixed
// range of third octets, or a random 172.S.T.0/24 network remembered in the
// user defaults.

#include <random>
#include <vector>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/host_network_info.h"
#include "SandboxEngine/network/vmnet_switch.h"

namespace halcyte {

namespace {

// Second octets of the random 172 network: 16 and 21 to 31. 17 to 20 are
// left out because container and VM tools commonly take them.
const std::vector<std::uint8_t>& allowed172SecondOctets() {
  static const std::vector<std::uint8_t> octets = {16, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  return octets;
}

// There are 12 * 256 = 3072 candidate networks, but draws can repeat, so running out of attempts
// does not prove that all are taken.
constexpr int kRandom172Attempts = 4096;
constexpr VMNetSwitch::IPv4 kFallback172Base = 0xAC100000;  // 172.16.0.0

}  // namespace

// A pinned octet wins if it is within 2 to 254 and unused; otherwise it is silently ignored and
// the search runs, upwards from 65 or downwards from 64. Ascending with 65 and 66 used gives 67.
std::uint8_t VMNetSwitch::selectOctet(bool ascending, std::optional<std::uint8_t> pinned,
                                      const std::set<std::uint8_t>& used) {
  if (pinned && *pinned >= 2 && *pinned <= 254 && !used.count(*pinned)) return *pinned;
  if (ascending) {
    for (int octet = 65; octet <= 126; ++octet) {
      if (!used.count(static_cast<std::uint8_t>(octet))) return static_cast<std::uint8_t>(octet);
    }
    // The caller gets an octet even when the whole range is used, so the result is not proof of a
    // free network.
    return 65;
  }
  for (int octet = 64; octet >= 2; --octet) {
    if (!used.count(static_cast<std::uint8_t>(octet))) return static_cast<std::uint8_t>(octet);
  }
  return 64;
}

bool VMNetSwitch::isEligible172(IPv4 base, const std::set<IPv4>& hostUsed) {
  auto first = base >> 24, second = (base >> 16) & 0xFF;
  if (first != 172 || second < 16 || second > 31 || (base & 0xFF) != 0) return false;
  const auto& allowed = allowed172SecondOctets();
  if (std::find(allowed.begin(), allowed.end(), second) == allowed.end()) return false;
  return !hostUsed.count(base);
}

VMNetSwitch::IPv4 VMNetSwitch::randomEligible172(const std::set<IPv4>& hostUsed) {
  std::random_device generator;
  const auto& allowed = allowed172SecondOctets();
  std::uniform_int_distribution<std::size_t> pickSecond(0, allowed.size() - 1);
  std::uniform_int_distribution<unsigned> pickThird(0, 255);
  for (int attempt = 0; attempt < kRandom172Attempts; ++attempt) {
    // Second octet 21 and third octet 7 give 0xAC150700; the low byte stays zero, as isEligible172
    // requires.
    IPv4 base = (IPv4{172} << 24) | (IPv4{allowed[pickSecond(generator)]} << 16) | (pickThird(generator) << 8);
    if (!hostUsed.count(base)) return base;
  }
  return kFallback172Base;
}

// Keeps the subnet stable between starts: the stored base is reused while it is eligible, and is
// redrawn and overwritten once the host uses that network.
VMNetSwitch::IPv4 VMNetSwitch::persistedRandom172Base(const std::set<IPv4>& hostUsed, UserDefaults& defaults) {
  if (auto stored = defaults.integerValue(subnetBase172DefaultsKey)) {
    auto base = static_cast<IPv4>(*stored & 0xFFFFFFFF);
    if (isEligible172(base, hostUsed)) return base;
  }
  IPv4 base = randomEligible172(hostUsed);
  defaults.set(subnetBase172DefaultsKey, static_cast<std::int64_t>(base));
  return base;
}

VMNetSwitch::IPv4 VMNetSwitch::ensureRandom172Base(UserDefaults& defaults) {
  return persistedRandom172Base(HostNetworkInfo::localPrivate172Slash24s(), defaults);
}

// Draws without looking at the stored base. A switch that has started keeps its subnet, because it
// chooses the base only when starting.
VMNetSwitch::IPv4 VMNetSwitch::rerollRandom172Base(UserDefaults& defaults) {
  IPv4 base = randomEligible172(HostNetworkInfo::localPrivate172Slash24s());
  defaults.set(subnetBase172DefaultsKey, static_cast<std::int64_t>(base));
  return base;
}

// Shows the stored value without an eligibility check, so the next start may still replace it.
std::optional<std::string> VMNetSwitch::savedRandom172BaseString(const UserDefaults& defaults) {
  auto stored = defaults.integerValue(subnetBase172DefaultsKey);
  if (!stored) return std::nullopt;
  return ipString(static_cast<IPv4>(*stored & 0xFFFFFFFF));
}

}  // namespace halcyte
