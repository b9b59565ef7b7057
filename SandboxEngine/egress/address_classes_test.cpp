/*
 * Pins down how addresses and networks are parsed, how they are sorted into classes and how a
 * destination is admitted or refused. Two helpers turn text into values, so the tests can hold
 * their cases as tables of strings and name the failing row. The tests build on each other: the
 * classes rest on parsing, and the destination verdicts rest on both. Expected refusals are
 * compared as whole strings, so a change to the wording of a reason fails here too.
 */
#include "SandboxEngine/egress/address_classes.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using namespace vizarovav;

IPAddress ip(const std::string& text) {
  auto a = IPAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IPAddress::v4(0);
}

IPNet net(const std::string& text) {
  auto n = IPNet::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : IPNet{IPAddress::v4(0), 0};
}

TEST(AddressClassesTest, ReadsAddressesAndNetworks) {
  EXPECT_EQ(ip(" 10.0.0.1 "), IPAddress::v4(0x0A000001));
  EXPECT_EQ(ip("[10.0.0.1]"), IPAddress::v4(0x0A000001));
  // A no-break space and a tab are trimmed like plain spaces.
  EXPECT_EQ(ip("\u00a010.0.0.1\t"), IPAddress::v4(0x0A000001));
  EXPECT_EQ(ip("[::1]").family(), IPAddress::Family::v6);
  EXPECT_EQ(ip("::ffff:1.2.3.4").mappedV4(), 0x01020304u);
  EXPECT_EQ(ip("::ffff:1.2.3.4").description(), "::ffff:1.2.3.4");
  EXPECT_EQ(ip("2001:DB8::1").description(), "2001:db8::1");
  EXPECT_FALSE(ip("1.2.3.4").mappedV4());
  // An IPv4-mapped IPv6 address stays IPv6 and differs from its plain IPv4 form, although mappedV4
  // gives the embedded value.
  EXPECT_FALSE(ip("::ffff:1.2.3.4") == ip("1.2.3.4"));
  // Short forms, zone suffixes and octets with a leading zero are refused rather than interpreted.
  for (const char* bad : {"10.1", "fe80::1%en0", "010.0.0.1", "", "[]", "10.0.0.1 x", "host"}) {
    EXPECT_FALSE(IPAddress::parse(bad)) << bad;
  }
  // The explicit length of 13 keeps the NUL and the four characters after it; parsing that stopped
  // at the NUL would accept 10.0.0.1.
  EXPECT_FALSE(IPAddress::parse(std::string("10.0.0.1\0junk", 13)));

  EXPECT_EQ(net("10.0.0.0/8"), (IPNet{IPAddress::v4(0x0A000000), 8}));
  EXPECT_EQ(net("10.1.2.3/8"), (IPNet{IPAddress::v4(0x0A010203), 8}));
  // Unlike an octet, a prefix length may have a leading zero.
  EXPECT_EQ(net("10.0.0.0/08").prefix, 8);
  EXPECT_EQ(net("::/0").prefix, 0);
  // A bare address becomes a network of one address: prefix 32 for IPv4 and 128 for IPv6.
  EXPECT_EQ(net("10.0.0.7").prefix, 32);
  EXPECT_EQ(net("::1").prefix, 128);
  for (const char* bad : {"10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "/8", "10.0.0.0/8/9", "10.0.0.0/ 8",
                          "10.0.0.0/99999999999999999999"}) {
    EXPECT_FALSE(IPNet::parse(bad)) << bad;
  }
  EXPECT_TRUE(net("10.1.2.3/8").contains(ip("10.200.0.1")));
  EXPECT_FALSE(net("10.0.0.0/8").contains(ip("::ffff:10.0.0.1")));
  EXPECT_EQ(net("10.1.2.3/8").broadcast(), (std::vector<uint8_t>{10, 255, 255, 255}));
  // A /12 keeps the high four bits of the second octet; 1 has none of them set, so it becomes 0.
  EXPECT_EQ(net("10.1.2.3/12").networkAddress(), (std::vector<uint8_t>{10, 0, 0, 0}));
  // 126 and 127 differ only in the eighth bit, so a /7 on 126 also takes in 127.0.0.1.
  EXPECT_TRUE(net("126.0.0.0/7").intersects(net("127.0.0.1")));
  EXPECT_FALSE(net("10.0.0.0/8").intersects(net("11.0.0.0/8")));
  // Networks of different families don't intersect, even when both have prefix 0.
  EXPECT_FALSE(net("0.0.0.0/0").intersects(net("::/0")));
}

TEST(AddressClassesTest, ClassifiesAddresses) {
  struct Case {
    const char* address;
    bool internal, alwaysBlocked, linkLocal;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, false},       {"169.254.169.254", true, true, true},
      {"0.0.0.0", true, true, false},         {"255.255.255.255", true, false, false},
      {"10.1.2.3", true, false, false},       {"172.31.255.255", true, false, false},
      {"172.32.0.0", false, false, false},    {"100.64.0.1", true, false, false},
      {"198.19.255.255", true, false, false}, {"198.20.0.0", false, false, false},
      {"192.0.2.254", true, false, false},    {"93.184.216.34", false, false, false},
      {"::1", true, true, false},             {"::", true, true, false},
      {"fe80::1", true, true, true},          {"febf::1", true, true, true},
      {"fec0::1", false, false, false},       {"fd00::1", true, false, false},
      {"::ffff:10.0.0.1", true, false, false}, {"::ffff:127.0.0.1", true, true, false},
      {"::ffff:169.254.0.1", true, true, true}, {"::ffff:0.0.0.0", true, true, false},
      {"::ffff:1.2.3.4", false, false, false}, {"2001:db8::1", false, false, false},
  };
  for (const auto& c : cases) {
    const IPAddress a = ip(c.address);
    EXPECT_EQ(isInternal(a), c.internal) << c.address;
    EXPECT_EQ(isAlwaysBlocked(a), c.alwaysBlocked) << c.address;
    EXPECT_EQ(isLinkLocal(a), c.linkLocal) << c.address;
  }
  for (const char* blocked : {"0.0.0.0/0", "0.0.0.0/8", "0.1.2.3/8", "127.0.0.1/32", "126.0.0.0/7", "169.254.0.0/20",
                              "::/0", "::1", "fe80::/10", "fe80::/9", "::ffff:127.0.0.0/104", "::ffff:0.0.0.0/96",
                              "::ffff:169.254.1.0/120"}) {
    EXPECT_TRUE(isAlwaysBlockedNet(net(blocked))) << blocked;
  }
  for (const char* open : {"10.0.0.0/8", "2001:db8::/32", "192.0.0.0/2", "::ffff:10.0.0.0/104", "fd00::/8"}) {
    EXPECT_FALSE(isAlwaysBlockedNet(net(open))) << open;
  }
}

TEST(AddressClassesTest, ValidatesDestinations) {
  using A = AddressAuthorization;
  const A tenNet = A::explicitAllowedIPs({net("10.0.0.0/8")});
  struct Case {
    A authorization;
    std::string host;
    uint16_t port;
    std::vector<std::string> resolved;
    std::string expected;  // the reason, or the admitted addresses joined by ","
  };
  // The rows also fix the order of checks. An empty resolution is reported even on port 6443, so
  // it comes before the port rule; the always-blocked reason wins over the allowed_ips one. A
  // single refused address rejects the whole list, and the first in resolved order is the one
  // reported.
  const Case cases[] = {
      {A::defaultPublicOnly(), "k8s", 6443, {"93.184.216.34"}, "93.184.216.34"},
      {A::exactDeclaredHost(), "k8s", 6443, {"93.184.216.34"}, "port 6443 is a blocked control-plane port, connection rejected"},
      {A::implicitIPLiteral(ip("10.0.0.1")), "10.0.0.1", 10250, {"10.0.0.1"},
       "port 10250 is a blocked control-plane port, connection rejected"},
      {tenNet, "db", 2379, {"10.0.0.5"}, "port 2379 is a blocked control-plane port, connection rejected"},
      {tenNet, "db", 5432, {"10.0.0.5", "10.0.0.5"}, "10.0.0.5"},
      {tenNet, "db", 5432, {"10.0.0.5", "127.0.0.1"}, "db resolves to always-blocked address 127.0.0.1, connection rejected"},
      {tenNet, "db", 5432, {"::ffff:10.0.0.5"}, "db resolves to ::ffff:10.0.0.5 which is not in allowed_ips, connection rejected"},
      {A::explicitAllowedIPs({}), "db", 5432, {"8.8.8.8"}, "db resolves to 8.8.8.8 which is not in allowed_ips, connection rejected"},
      {A::explicitAllowedIPs({}), "db", 5432, {"169.254.169.254"},
       "db resolves to always-blocked address 169.254.169.254, connection rejected"},
      {A::implicitIPLiteral(ip("192.168.1.10")), "192.168.1.10", 80, {"192.168.1.10"}, "192.168.1.10"},
      {A::implicitIPLiteral(ip("192.168.1.10")), "192.168.1.10", 80, {"192.168.1.11"},
       "192.168.1.10 resolves to 192.168.1.11 which is not in allowed_ips, connection rejected"},
      {A::exactDeclaredHost(), "intranet", 80, {"10.9.9.9", "::1"}, "intranet resolves to always-blocked address ::1, connection rejected"},
      {A::exactDeclaredHost(), "intranet", 80, {"10.9.9.9"}, "10.9.9.9"},
      {A::defaultPublicOnly(), "x", 80, {"1.1.1.1", "10.0.0.1", "127.0.0.1"}, "x resolves to internal address 10.0.0.1, connection rejected"},
      {A::defaultPublicOnly(), "x", 80, {"1.1.1.1", "2606:4700::1111", "1.1.1.1"}, "1.1.1.1,2606:4700::1111"},
      {A::exactDeclaredHost(), "api.", 6443, {}, "DNS resolution returned no addresses for api"},
      {A::exactDeclaredHost(), "[::1]", 80, {}, "DNS resolution returned no addresses for ::1"},
      {A::exactDeclaredHost(), "[::1]", 80, {"::1"}, "[::1] resolves to always-blocked address ::1, connection rejected"},
  };
  for (const auto& c : cases) {
    std::vector<IPAddress> resolved;
    for (const auto& r : c.resolved) resolved.push_back(ip(r));
    auto result = validateDestination(c.authorization, c.host, c.port, resolved);
    // Both outcomes are flattened to one string, so a single comparison covers the admitted
    // addresses with their order as well as the reason.
    std::string got;
    if (result) {
      for (const auto& a : result.value()) got += (got.empty() ? "" : ",") + a.description();
    } else {
      got = result.error().reason;
    }
    EXPECT_EQ(got, c.expected) << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace halcyte
