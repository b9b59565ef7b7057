/*
 * Checks how the subnets for VM networks are chosen and remembered: the switch's octet search, its
 * stored 172.x base, the address rules of a /24, and the seed-based fallback network. The cases
 * concentrate on boundaries, such as pins at the edge of the allowed range, seeds one byte off and
 * the wrap at the end of the octet range.
 */
#include <gtest/gtest.h>

#include "Platform/core/paths.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/network_identity.h"
#include "SandboxEngine/network/vmnet_subnet.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// Pins 1 and 255 are refused while 2 and 254 are accepted, and a pin already in use falls back to
// the search. With 65 to 126 all taken, the ascending search still answers 65.
TEST(SelectOctet, SearchesTheFixedRangesAndHonoursAUsablePin) {
  struct Case {
    bool ascending;
    std::optional<std::uint8_t> pinned;
    std::set<std::uint8_t> used;
    std::uint8_t expected;
  };
  std::set<std::uint8_t> all65to126;
  for (int o = 65; o <= 126; ++o) all65to126.insert(static_cast<std::uint8_t>(o));
  const Case cases[] = {
      {true, std::nullopt, {}, 65},
      {true, std::nullopt, {65}, 66},
      {true, std::nullopt, all65to126, 65},
      {false, std::nullopt, {64, 63}, 62},
      {true, 1, {}, 65},
      {true, 255, {}, 65},
      {true, 2, {}, 2},
      {true, 254, {}, 254},
      {true, 100, {100}, 65},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VMNetSwitch::selectOctet(c.ascending, c.pinned, c.used), c.expected)
        << "pinned " << (c.pinned ? int(*c.pinned) : -1);
  }
}

TEST(Random172, ReplacesARememberedBaseThatIsNoLongerEligible) {
  UserDefaults defaults("");
  const std::uint32_t base17 = (172u << 24) | (17u << 16) | (4u << 8);
  defaults.set(VMNetSwitch::subnetBase172DefaultsKey, static_cast<std::int64_t>(base17));
  std::uint32_t chosen = VMNetSwitch::persistedRandom172Base({}, defaults);
  EXPECT_NE(chosen, base17);
  EXPECT_TRUE(VMNetSwitch::isEligible172(chosen, {}));
  EXPECT_EQ(defaults.integerValue(VMNetSwitch::subnetBase172DefaultsKey), chosen);
  EXPECT_EQ(VMNetSwitch::persistedRandom172Base({}, defaults), chosen) << "an eligible base is kept";
  EXPECT_NE(VMNetSwitch::persistedRandom172Base({chosen}, defaults), chosen) << "unless the host now uses it";
  EXPECT_FALSE(VMNetSwitch::isEligible172((172u << 24) | (21u << 16) | 5u, {})) << "last octet not 0";
}

TEST(VmnetSubnet, TellsGuestAddressesApartFromTheReservedOnes) {
  auto subnet = VmnetSubnet::classC(65);
  EXPECT_EQ(subnet.cidrString(), "192.168.65.0/24");
  EXPECT_EQ(subnet.endAddressString(), "192.168.65.254");
  EXPECT_TRUE(subnet.containsGuest("192.168.65.2"));
  for (const char* text : {"192.168.65.1", "192.168.65.0", "192.168.65.255", "192.168.66.2", "gateway"}) {
    EXPECT_FALSE(subnet.containsGuest(text)) << text;
  }
}

TEST(NetworkIdentity, ReplacesASeedOfTheWrongSizeAndKeepsAGoodOne) {
  testing::TempDir dir;
  auto file = dir / "network-identity";
  // One byte too few and one too many, to show that only the exact size is accepted.
  for (std::size_t size : {15u, 17u}) {
    ASSERT_TRUE(writeFileAtomically(file, std::string(size, 'x')).ok());
    auto seed = NetworkIdentity::loadOrCreateSeed(file);
    EXPECT_EQ(seed.size(), 16u);
    EXPECT_EQ(*readFile(file), seed);
    // A second load returning the same bytes shows that the new seed was stored and not generated
    // again.
    EXPECT_EQ(NetworkIdentity::loadOrCreateSeed(file), seed);
  }
}

TEST(NetworkIdentity, HashesTheSeedWithFNV1aAndStepsPastTheHostsSubnet) {
  EXPECT_EQ(NetworkIdentity::fnv1a(""), 2166136261u);
  EXPECT_EQ(NetworkIdentity::fnv1a("a"), 0xe40c292cu);  // the published FNV-1a test vector
  // Find seeds whose hashed octet is 100 and 126.
  auto seedFor = [](int octet) {
    // Tries counter values in the seed's first four bytes until one hashes to the wanted octet;
    // about one in 62 should match.
    for (std::uint32_t i = 0;; ++i) {
      std::string seed(16, '\0');
      std::memcpy(seed.data(), &i, sizeof i);
      if (NetworkIdentity::fnv1a(seed) % 62 + 65 == static_cast<std::uint32_t>(octet)) return seed;
    }
  };
  auto host = [](int third) { return HostNetworkInfo{0xC0A80001u | (third << 8), 0xFFFFFF00, 0xC0A80000u | (third << 8), {}}; };
  EXPECT_EQ(NetworkIdentity::chooseOctet(seedFor(100), std::nullopt), 100);
  EXPECT_EQ(NetworkIdentity::chooseOctet(seedFor(100), host(100)), 101);
  EXPECT_EQ(NetworkIdentity::chooseOctet(seedFor(126), host(126)), 65);
  EXPECT_EQ(NetworkIdentity::chooseOctet(seedFor(100), HostNetworkInfo{0x0A000001, 0xFF000000, 0x0A000000, {}}), 100);
}

}  // namespace
}  // namespace halcyte
