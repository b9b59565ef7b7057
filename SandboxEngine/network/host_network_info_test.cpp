/*
 * Feeds hand-built addresses, routes and resolver text to the pure functions, then compares the
 * live readers with each other. Expected addresses are mostly written as dotted text and converted
 * by parsedIP, so a parser fault would show in several tests at once. The parsing test breaks that
 * circle by comparing against plain hexadecimal numbers.
 */
#include <gtest/gtest.h>

#include "SandboxEngine/network/host_network_info.h"

namespace halcyte {
namespace {

// The literal must parse: dereferencing an empty optional is undefined.
std::uint32_t parsedIP(const char* text) { return *HostNetworkInfo::parseIPv4(text); }

TEST(HostNetworkInfo, DetectsGatewayMaskSubnetAndIPv4DNSServers) {
  HostNetworkFacts facts;
  facts.defaultRoute = DefaultRoute{parsedIP("192.168.1.1"), "eth0"};
  // The first eth0 entry carries no address, so the lookup must go on to the next entry with that
  // name.
  facts.addresses = std::vector<InterfaceAddress>{{"lo", parsedIP("127.0.0.1"), parsedIP("255.0.0.0")},
                                                  {"eth0", std::nullopt, std::nullopt},
                                                  {"eth0", parsedIP("192.168.1.20"), parsedIP("255.255.255.0")}};
  // The second server is IPv6 and must be left out of the numeric list.
  facts.dnsServerTexts = {"192.168.1.1", "fe80::1%eth0"};
  auto info = HostNetworkInfo::detect(facts);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (HostNetworkInfo{parsedIP("192.168.1.1"), parsedIP("255.255.255.0"), parsedIP("192.168.1.0"), {parsedIP("192.168.1.1")}}));

  // No IPv4 address on the primary interface: a /24 from the gateway.
  facts.defaultRoute = DefaultRoute{parsedIP("10.1.2.3"), "wlan0"};
  facts.dnsServerTexts.clear();
  // The address list still holds just lo and eth0, so nothing matches wlan0.
  info = HostNetworkInfo::detect(facts);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subnetMask, parsedIP("255.255.255.0"));
  EXPECT_EQ(info->subnet, parsedIP("10.1.2.0"));
  EXPECT_TRUE(info->dnsServers.empty());

  facts.defaultRoute.reset();
  EXPECT_FALSE(HostNetworkInfo::detect(facts));
}

TEST(HostNetworkInfo, FindsTheHostsPrivateNetworks) {
  std::vector<InterfaceAddress> addresses = {{"eth0", parsedIP("192.168.1.5"), {}},   {"br0", parsedIP("192.168.64.1"), {}},
                                             {"eth1", parsedIP("10.0.0.1"), {}},      {"d0", parsedIP("172.20.3.7"), {}},
                                             {"d1", parsedIP("172.15.0.1"), {}},      {"d2", parsedIP("172.32.0.1"), {}},
                                             {"ipv6", std::nullopt, std::nullopt}};
  EXPECT_EQ(HostNetworkInfo::localPrivateClassCOctets(addresses), (std::set<std::uint8_t>{1, 64}));
  EXPECT_EQ(HostNetworkInfo::localPrivate172Slash24s(addresses), (std::set<std::uint32_t>{parsedIP("172.20.3.0")}));
}

TEST(HostNetworkInfo, ParsesAndFormatsDottedAddresses) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // Leading zeros stay decimal: 010 is 10, not octal 8. Dropping the empty or non-numeric piece
  // leaves four numbers in "1..2.3.4" and "1.2.3.4.x", while "1.2.3.4.5" still has five and fails.
  const Case cases[] = {
      {"10.0.0.1", 0x0A000001},  {"010.000.000.001", 0x0A000001}, {"1..2.3.4", 0x01020304},
      {"1.2.3.4.x", 0x01020304}, {"1.2.3", std::nullopt},         {"256.1.1.1", std::nullopt},
      {"fe80::1", std::nullopt}, {"1.2.3.4.5", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HostNetworkInfo::parseIPv4(c.text), c.value) << c.text;
  EXPECT_EQ(HostNetworkInfo::formatIPv4(0), "0.0.0.0");
  EXPECT_EQ(HostNetworkInfo::formatIPv4(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(HostNetworkInfo::formatIPv4(0x0A000001), "10.0.0.1");
}

TEST(HostNetworkInfo, ReadsNameserverLinesOfResolvConf) {
  // Covers indentation, a tab separator, a trailing comment and a keyword that merely begins with
  // "nameserver".
  auto servers = HostNetworkInfo::nameservers(
      "# comment\nsearch lan\nnameserver 192.168.1.1\n  nameserver\t9.9.9.9 # quad9\nnameserver ::1\nnameserverx 1.1.1.1\n");
  EXPECT_EQ(servers, (std::vector<std::string>{"192.168.1.1", "9.9.9.9", "::1"}));
}

// The real readers must agree with each other on this machine.
TEST(HostNetworkInfo, DetectsThisHostsDefaultRouteThroughRtnetlink) {
  auto route = HostNetworkInfo::readDefaultRoute();
  if (!route) GTEST_SKIP() << "this host has no IPv4 default route";
  EXPECT_FALSE(route->interfaceName.empty());
  // This reads the system again, so the default route must not change between the two calls.
  auto info = HostNetworkInfo::detect();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->gateway, route->gateway);
}

}  // namespace
}  // namespace halcyte
