#include "SandboxEngine/network/network_filter.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "SandboxEngine/network/network_frames_test_support.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "testing/fake_uplink.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace test_frames;
using namespace std::chrono_literals;

constexpr std::uint32_t kGuest = ip(192, 168, 64, 2);
constexpr std::uint32_t kVMGateway = ip(192, 168, 64, 1);
constexpr std::uint32_t kHostGateway = ip(192, 168, 1, 1);
constexpr std::uint32_t kHostDNS = ip(192, 168, 1, 53);
constexpr std::uint32_t kLANHost = ip(192, 168, 1, 20);
constexpr std::uint32_t kInternet = ip(93, 184, 216, 34);

HostNetworkInfo hostNetwork() {
  return HostNetworkInfo{kHostGateway, 0xFFFFFF00, ip(192, 168, 1, 0), {kHostGateway, kHostDNS}};
}

// The next datagram at `fd` within a short wait, or none.
std::optional<Bytes> receiveAt(int fd, std::chrono::milliseconds wait = 2000ms) {
  Bytes buffer(70000);
  std::optional<Bytes> frame;
  testing::waitUntil(
      [&] {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) frame = Bytes(buffer.begin(), buffer.begin() + n);
        return frame.has_value();
      },
      wait);
  return frame;
}

// A filter whose uplink is one end of a socketpair; the test holds the other
// end ("the switch") and the VM's end.
class NetworkFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { makeFilter({}); }

  void makeFilter(std::vector<std::uint32_t> overrides, HostNetworkInfo network = hostNetwork()) {
    filter.reset();
    auto pair = createDatagramSocketPair();
    ASSERT_TRUE(pair.ok());
    uplinkPeer = std::make_unique<DatagramSocketInterface>(std::move(pair->second), 65536);
    auto uplink = std::make_shared<DatagramSocketInterface>(std::move(pair->first), 65536);
    filter = NetworkFilter::createWithUplink(network, std::move(overrides), uplink, NetworkFilter::VMSide{},
                                             [this] { released = true; });
    ASSERT_TRUE(filter);
  }

  bool allowed(const Bytes& frame) { return filter->shouldAllowOutbound(frame); }

  void sendFromVM(const Bytes& frame) {
    ASSERT_EQ(::send(filter->vmFileHandle(), frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  std::optional<Bytes> receiveAtUplink(std::chrono::milliseconds wait = 2000ms) { return receiveAt(uplinkPeer->fd(), wait); }

  std::unique_ptr<DatagramSocketInterface> uplinkPeer;
  std::unique_ptr<NetworkFilter> filter;
  bool released = false;
};

struct JudgeCase {
  const char* what;
  Bytes frame;
  bool allowed;
};

void expectJudgements(NetworkFilter& filter, const std::vector<JudgeCase>& cases) {
  for (const JudgeCase& c : cases) EXPECT_EQ(filter.shouldAllowOutbound(c.frame), c.allowed) << c.what;
}

TEST_F(NetworkFilterTest, PassesEverythingUntilAJudgementIsSwitchedOn) {
  expectJudgements(*filter, {
                                {"LAN host", tcp(kGuest, kLANHost, 40000, 22), true},
                                {"IPv6", ipv6Udp(Bytes(16, 0xfd), 5353), true},
                                {"runt", Bytes(10, 0), true},
                            });
  filter->activateFiltering();
  EXPECT_FALSE(allowed(tcp(kGuest, kLANHost, 40000, 22)));
}

// LAN isolation: gateways pass, DNS servers only on port 53, the VM side,
// the host's LAN and private ranges are refused, the internet passes; IPv6,
// other EtherTypes, broadcast and multicast cannot go around the rules, while
// DHCP still reaches its server.
TEST_F(NetworkFilterTest, LANIsolationTable) {
  filter->activateFiltering();
  Bytes vlanTagged = tcp(kGuest, kLANHost, 40000, 22);
  vlanTagged[12] = 0x81, vlanTagged[13] = 0x00;
  Bytes cutShort = tcp(kGuest, kInternet, 40000, 443);
  cutShort.resize(30);
  expectJudgements(
      *filter,
      {
          {"VM gateway, any port", tcp(kGuest, kVMGateway, 40000, 8080), true},
          {"VM gateway, ICMP", icmp(kGuest, kVMGateway), true},
          {"host gateway that is also a DNS server, any port", tcp(kGuest, kHostGateway, 40000, 8080), true},
          {"DNS server, UDP 53", udp(kGuest, kHostDNS, 40000, 53), true},
          {"DNS server, TCP 53", tcp(kGuest, kHostDNS, 40000, 53), true},
          {"DNS server, UDP 123", udp(kGuest, kHostDNS, 40000, 123), false},
          {"DNS server, ICMP", icmp(kGuest, kHostDNS), false},
          {"VM side's other hosts", tcp(kGuest, ip(192, 168, 64, 7), 40000, 80), false},
          {"VM side's directed broadcast", udp(kGuest, ip(192, 168, 64, 255), 40000, 9), false},
          {"detected LAN", tcp(kGuest, kLANHost, 40000, 443), false},
          {"10/8", tcp(kGuest, ip(10, 1, 2, 3), 40000, 443), false},
          {"172.16/12", tcp(kGuest, ip(172, 20, 0, 1), 40000, 443), false},
          {"192.168/16", tcp(kGuest, ip(192, 168, 200, 7), 40000, 443), false},
          {"link-local", tcp(kGuest, ip(169, 254, 1, 1), 40000, 443), false},
          {"internet", tcp(kGuest, kInternet, 40000, 443), true},
          {"limited broadcast", udp(kGuest, ip(255, 255, 255, 255), 40000, 5000, {}, kBroadcastMac), false},
          {"mDNS multicast", udp(kGuest, ip(224, 0, 0, 251), 5353, 5353), false},
          {"SSDP multicast", udp(kGuest, ip(239, 255, 255, 250), 40000, 1900), false},
          {"DHCP discovery", udp(0, ip(255, 255, 255, 255), 68, 67, {}, kBroadcastMac), true},
          {"DHCP renewal to the VM gateway", udp(kGuest, kVMGateway, 68, 67), true},
          {"IPv6 to a ULA host", ipv6Udp(Bytes(16, 0xfd), 80), false},
          {"IPv6 link-local multicast", ipv6Udp({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}, 5353), false},
          {"VLAN-tagged", vlanTagged, false},
          {"ARP for the VM gateway", arpRequest(kGuest, kVMGateway), true},
          {"ARP for a VM-side host", arpRequest(kGuest, ip(192, 168, 64, 7)), false},
          {"ARP for a LAN host", arpRequest(kGuest, kLANHost), false},
          {"runt", Bytes(13, 0), false},
          {"IPv4 cut short", cutShort, false},
      });
}

// Without a host network (offline) the detected-network rule covers exactly
// the limited broadcast.
TEST_F(NetworkFilterTest, OfflineHostNetworkStillIsolates) {
  makeFilter({}, HostNetworkInfo::offline());
  filter->activateFiltering();
  EXPECT_FALSE(allowed(tcp(kGuest, ip(10, 0, 0, 1), 40000, 443)));
  EXPECT_TRUE(allowed(tcp(kGuest, kInternet, 40000, 443)));
}

// The port allow-list: listed ports pass, DNS over UDP and DHCP always pass,
// ICMP is not port-checked, ARP is not judged, IPv6 cannot go around it.
TEST_F(NetworkFilterTest, PortAllowListTable) {
  filter->activatePortFiltering("80,443,8000-8100");
  expectJudgements(*filter, {
                                {"TCP 8050", tcp(kGuest, kInternet, 40000, 8050), true},
                                {"TCP 443", tcp(kGuest, kInternet, 40000, 443), true},
                                {"TCP 22", tcp(kGuest, kInternet, 40000, 22), false},
                                {"UDP 53", udp(kGuest, kInternet, 40000, 53), true},
                                {"UDP 123", udp(kGuest, kInternet, 40000, 123), false},
                                {"TCP 53", tcp(kGuest, kInternet, 40000, 53), false},
                                {"ICMP", icmp(kGuest, kInternet), true},
                                {"DHCP discovery", udp(0, ip(255, 255, 255, 255), 68, 67, {}, kBroadcastMac), true},
                                {"DHCP renewal to the VM gateway", udp(kGuest, kVMGateway, 68, 67), true},
                                {"UDP 67 elsewhere", udp(kGuest, kInternet, 68, 67), false},
                                {"ARP for a LAN host", arpRequest(kGuest, kLANHost), true},
                                {"a LAN host on an allowed port", tcp(kGuest, kLANHost, 40000, 80), true},
                                {"IPv6", ipv6Udp(Bytes(16, 0x20), 443), false},
                            });
}

// A list without one valid entry fails closed (only DNS and DHCP), and says
// so; a later valid list replaces it, and one with a bad entry among good
// ones keeps the good ones and names the bad.
TEST_F(NetworkFilterTest, UnreadableAllowListFailsClosed) {
  LogCapture log;
  filter->activatePortFiltering("http, 5-3, 70000");
  EXPECT_TRUE(log.contains("[NetworkFilter] Port filtering: no valid ports parsed from 'http, 5-3, 70000'"));
  EXPECT_FALSE(allowed(tcp(kGuest, kInternet, 40000, 80)));
  EXPECT_FALSE(allowed(tcp(kGuest, kInternet, 40000, 443)));
  EXPECT_TRUE(allowed(udp(kGuest, kInternet, 40000, 53)));
  EXPECT_TRUE(allowed(udp(kGuest, kVMGateway, 68, 67)));

  filter->activatePortFiltering("443");
  EXPECT_TRUE(allowed(tcp(kGuest, kInternet, 40000, 443)));
  EXPECT_FALSE(allowed(tcp(kGuest, kInternet, 40000, 80)));

  // One bad entry among good ones is dropped, and the log says which.
  EXPECT_FALSE(log.contains("skipped unreadable entries"));
  filter->activatePortFiltering("443,https, 8000-80 ,,80");
  EXPECT_TRUE(log.contains("[NetworkFilter] Port filtering: skipped unreadable entries 'https', '8000-80' of "
                           "'443,https, 8000-80 ,,80'"));
  EXPECT_TRUE(allowed(tcp(kGuest, kInternet, 40000, 80)));
}

// The pumps: allowed frames reach the uplink, refused ones do not; frames
// toward the VM always arrive, even from the LAN; both directions count.
TEST_F(NetworkFilterTest, PumpsFramesBothWaysAndCountsThem) {
  filter->activateFiltering();
  sendFromVM(tcp(kGuest, kLANHost, 40000, 443));
  Bytes out = tcp(kGuest, kInternet, 40000, 443);
  sendFromVM(out);
  EXPECT_EQ(receiveAtUplink(), out);

  Bytes in = tcp(kLANHost, kGuest, 22, 40000);
  ASSERT_TRUE(uplinkPeer->send(in).ok());
  EXPECT_EQ(receiveAt(filter->vmFileHandle()), in);
  EXPECT_TRUE(testing::waitUntil([&] { return filter->packetCount() == 2; }));
  EXPECT_FALSE(receiveAtUplink(50ms)) << "the LAN frame was dropped";
}

// With override servers, a DHCP reply reaches the VM rewritten and other
// frames unchanged.
TEST_F(NetworkFilterTest, RewritesDHCPRepliesTowardTheVM) {
  makeFilter({ip(1, 1, 1, 1)});
  Bytes message(240);
  message[0] = 2;
  message[236] = 99, message[237] = 130, message[238] = 83, message[239] = 99;
  message.insert(message.end(), {53, 1, 5, 6, 4, 192, 168, 64, 1, 255});
  ASSERT_TRUE(uplinkPeer->send(udp(kVMGateway, kGuest, 67, 68, message)).ok());
  auto reply = receiveAt(filter->vmFileHandle());
  ASSERT_TRUE(reply);
  std::size_t option = 14 + 20 + 8 + 240 + 3;
  EXPECT_EQ(Bytes(reply->begin() + static_cast<long>(option), reply->begin() + static_cast<long>(option) + 6),
            (Bytes{6, 4, 1, 1, 1, 1}));

  Bytes other = udp(kInternet, kGuest, 443, 40000, Bytes(300, 7));
  ASSERT_TRUE(uplinkPeer->send(other).ok());
  EXPECT_EQ(receiveAt(filter->vmFileHandle()), other);
}

// The VM's own lookups are snooped into its cache as they pass.
TEST_F(NetworkFilterTest, SnoopsTheVMsOwnDNSAnswers) {
  sendFromVM(udp(kGuest, kVMGateway, 40000, 53, dnsQuery(9, "example.com")));
  ASSERT_TRUE(receiveAtUplink());
  ASSERT_TRUE(uplinkPeer->send(udp(kVMGateway, kGuest, 53, 40000,
                                   dnsResponse(9, "example.com", {aRecord("example.com", kInternet)}))).ok());
  ASSERT_TRUE(receiveAt(filter->vmFileHandle()));
  EXPECT_EQ(filter->dnsSnoop()->cache().names(kInternet, DNSSnoopCache::Clock::now()),
            std::vector<std::string>{"example.com"});
}

// stop() ends traffic, releases the uplink once, and a second call does nothing.
TEST_F(NetworkFilterTest, StopReleasesTheUplinkOnce) {
  int vm = filter->vmFileHandle();
  filter->stop();
  EXPECT_TRUE(released);
  released = false;
  filter->stop();
  EXPECT_FALSE(released);
  ::send(vm, "x", 1, MSG_DONTWAIT);
  EXPECT_FALSE(receiveAtUplink(50ms));
}

// Switch-backed: frames go through a real switch port to the switch's
// uplink, and stopping the filter detaches the port.
TEST(NetworkFilterOnSwitch, CarriesFramesThroughASwitchPortAndDetachesIt) {
  testing::FakeUplink uplink;
  VMNetSwitch::Environment environment;
  environment.makeUplink = uplink.factory();
  environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
  VMNetSwitch networkSwitch(std::move(environment));
  auto handle = networkSwitch.attachPort(kVMMac);
  ASSERT_TRUE(handle);

  auto filter = NetworkFilter::create(hostNetwork(), {}, std::nullopt, std::nullopt,
                                      NetworkFilter::SwitchPort{&networkSwitch, *handle});
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->guestReachableHostIP(), VMNetSwitch::ipString(networkSwitch.subnet()->gateway));
  filter->activateFiltering();

  Bytes out = tcp(kGuest, kInternet, 40000, 443);
  ASSERT_EQ(::send(filter->vmFileHandle(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  EXPECT_EQ(receiveAt(uplink.peer().fd()), out);

  filter->stop();
  EXPECT_EQ(networkSwitch.portCount(), 0u);
}

}  // namespace
}  // namespace halcyte
