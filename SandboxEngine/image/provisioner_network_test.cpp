/*
 * Tests the fallback chain, the DNS list parser and the NAT backed by a real passt process. The
 * chain runs against a fake provider that logs each call, so the order of attempts is compared as
 * a list without touching a network. The NAT test instead sends a hand-built DHCP discover and
 * decodes the frames that come back, and is skipped where passt is not installed.
 */
#include "SandboxEngine/image/provisioner_network.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/network_frames_test_support.h"
#include "testing/fake_vm_network.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Records the chain's calls; each attachment can be told to fail.
class FakeBuildNetwork final : public BuildNetworkProvider {
 public:
  std::optional<HostNetworkInfo> detectHost() override {
    calls.push_back("detect");
    if (!hostUp) return std::nullopt;
    HostNetworkInfo info;
    info.gateway = 0x0A000001;
    return info;
  }
  void prepareSwitch() override { calls.push_back("prepareSwitch"); }
  std::optional<Attachment> switchAttachment(const HostNetworkInfo&, const std::vector<std::uint32_t>& servers,
                                             const std::string& mac) override {
    calls.push_back("switch");
    // Recorded before the failure check, so a refused attempt still shows what it was given.
    dns = servers;
    switchMAC = mac;
    if (failSwitch) return std::nullopt;
    return Attachment{std::make_shared<testing::FakeVMNetworkAttachment>(), std::nullopt};
  }
  std::optional<Attachment> privateAttachment(const HostNetworkInfo&, const std::vector<std::uint32_t>& servers) override {
    calls.push_back("private");
    dns = servers;
    if (failPrivate) return std::nullopt;
    // The only fake that reports a host address, so a guestProxyHost in the result proves the
    // private attachment was used.
    return Attachment{std::make_shared<testing::FakeVMNetworkAttachment>(), "192.168.77.1"};
  }
  std::optional<Attachment> bridgedAttachment(const HostNetworkInfo&, const std::vector<std::uint32_t>& servers,
                                              const std::string& name) override {
    calls.push_back("bridged:" + name);
    dns = servers;
    if (failBridged) return std::nullopt;
    return Attachment{std::make_shared<testing::FakeVMNetworkAttachment>(), std::nullopt};
  }
  std::shared_ptr<BuiltInNAT> builtInNAT() override {
    calls.push_back("nat");
    return nullptr;  // passt is exercised on its own below
  }

  // By default the host is up and the attachments succeed; a case turns on just the failures it
  // needs.
  bool hostUp = true, failSwitch = false, failPrivate = false, failBridged = false;
  std::vector<std::string> calls;
  std::vector<std::uint32_t> dns;
  std::string switchMAC;
};

TEST(ProvisionerNetwork, FallbackChain) {
  // The rows are positional: after the two settings come hostUp, failSwitch, failPrivate and
  // failBridged, in that order.
  struct Case {
    const char* name;
    std::optional<std::string> mode, interface;
    bool hostUp, failSwitch, failPrivate, failBridged;
    std::vector<std::string> calls;
    const char* attached;  // "filter", "nat"
    std::optional<std::string> proxyHost;
  } cases[] = {
      {"no default route", "bridged", "eth0", false, false, false, false, {"detect", "nat"}, "nat", std::nullopt},
      {"NAT mode, switch", std::nullopt, std::nullopt, true, false, false, false,
       {"detect", "prepareSwitch", "switch"}, "filter", std::nullopt},
      {"other capitalisation is NAT", "Bridged", "eth0", true, false, false, false,
       {"detect", "prepareSwitch", "switch"}, "filter", std::nullopt},
      {"bridged without interface", "bridged", std::nullopt, true, false, false, false,
       {"detect", "prepareSwitch", "switch"}, "filter", std::nullopt},
      {"bridged", "bridged", "eth0", true, false, false, false, {"detect", "bridged:eth0"}, "filter", std::nullopt},
      {"bridged filter fails", "bridged", "eth0", true, false, false, true, {"detect", "bridged:eth0", "nat"}, "nat",
       std::nullopt},
      {"switch fails: private subnet", "nat", std::nullopt, true, true, false, false,
       {"detect", "prepareSwitch", "switch", "private"}, "filter", "192.168.77.1"},
      {"everything fails", "nat", std::nullopt, true, true, true, false,
       {"detect", "prepareSwitch", "switch", "private", "nat"}, "nat", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps settings from leaking into the next one.
    testing::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    // An absent setting is left unset rather than stored empty, since the chain tells the two
    // apart.
    if (c.mode) defaults.set("vm.networkMode", *c.mode);
    if (c.interface) defaults.set("vm.bridgedInterface", *c.interface);
    FakeBuildNetwork provider;
    provider.hostUp = c.hostUp;
    provider.failSwitch = c.failSwitch;
    provider.failPrivate = c.failPrivate;
    provider.failBridged = c.failBridged;
    auto network = makeProvisionerNetwork(provider, defaults);
    // Comparing the whole list catches an extra attempt or a wrong order as well as a missing one.
    EXPECT_EQ(provider.calls, c.calls) << c.name;
    EXPECT_EQ(network.guestProxyHost, c.proxyHost) << c.name;
    if (std::string(c.attached) == "filter") {
      ASSERT_TRUE(network.filter) << c.name;
      ASSERT_TRUE(network.device) << c.name;
      auto* file = std::get_if<VirtualMachineConfiguration::FileHandleNetworkAttachment>(&network.device->attachment);
      ASSERT_NE(file, nullptr) << c.name;
      EXPECT_EQ(file->descriptor, network.filter->vmDescriptor());
      ASSERT_TRUE(network.device->macAddress);
      // In the first MAC byte bit 0 marks multicast and bit 1 a locally administered address. So
      // 0x52 & 3 gives 2 and passes, while 0x53 & 3 gives 3 and fails.
      unsigned first = std::stoul(network.device->macAddress->substr(0, 2), nullptr, 16);
      EXPECT_EQ(first & 3, 2u) << "unicast, locally administered: " << *network.device->macAddress;
      // Also holds when the switch refused and the private subnet took over: the MAC is drawn once
      // per call.
      if (!provider.switchMAC.empty()) {
        EXPECT_EQ(provider.switchMAC, *network.device->macAddress);
      }
    } else {
      EXPECT_FALSE(network.filter) << c.name;
    }
    // Called in the NAT cases too, where the fake leaves both pointers null and stop() has nothing
    // to do.
    network.stop();
    if (network.filter) {
      EXPECT_TRUE(static_cast<testing::FakeVMNetworkAttachment&>(*network.filter).stopped);
    }
  }
}

// The first row splits into five pieces; the empty one and "bogus" drop out and three servers
// remain in order. The repeated address shows that duplicates are kept.
TEST(ProvisionerNetwork, DNSOverrideList) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> servers;
  } cases[] = {
      {" 1.1.1.1 ,, 8.8.8.8 ,bogus, 9.9.9.9\t", {0x01010101, 0x08080808, 0x09090909}},
      {"   ", {}},
      {"", {}},
      {"1.1.1.1,1.1.1.1", {0x01010101, 0x01010101}},
      {"1.2.3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDNSOverrideServers(c.text), c.servers) << c.text;
  std::string many;
  // Seventy valid addresses and a trailing comma, of which the first 63 are kept.
  for (int i = 0; i < 70; ++i) many += "10.0.0." + std::to_string(i + 1) + ",";
  EXPECT_EQ(parseDNSOverrideServers(many).size(), 63u);

  // The rest checks that the setting travels through the chain: with no mode set, the switch
  // attachment receives the parsed list.
  testing::TempDir dir;
  UserDefaults defaults(dir / "defaults.json");
  defaults.set("vm.dnsServers", " 9.9.9.9, x");
  FakeBuildNetwork provider;
  makeProvisionerNetwork(provider, defaults).stop();
  EXPECT_EQ(provider.dns, (std::vector<std::uint32_t>{0x09090909}));
}

// The built-in NAT is a passt of the VM's own: its DHCP hands the guest
// 192.168.64.2 with the gateway 192.168.64.1, over the stream framing QEMU's
// stream netdev speaks.
TEST(BuiltInNAT, PasstServesDHCPOn192_168_64) {
  if (::access("/usr/bin/passt", X_OK) != 0) GTEST_SKIP() << "passt is not installed";
  auto started = BuiltInNAT::start(1500);
  ASSERT_TRUE(started) << started.error();
  auto nat = std::move(started).value();
  using namespace test_frames;
  // The fixed BOOTP header takes 236 bytes and the DHCP magic cookie 4; options are appended after
  // them.
  Bytes bootp(240, 0);
  bootp[0] = 1;  // request
  bootp[1] = 1;
  bootp[2] = 6;
  put32(bootp, 4, 0x12345678);
  // Writes the client hardware address high byte first: the shift runs from 40 for i = 0 down to 0
  // for i = 5.
  for (int i = 0; i < 6; ++i) bootp[28 + i] = static_cast<std::uint8_t>(kVMMac >> (40 - 8 * i));
  put32(bootp, 236, 0x63825363);
  // Option 53 of length 1 with value 1 is DHCPDISCOVER; 255 ends the options.
  for (std::uint8_t byte : {53, 1, 1, 255}) bootp.push_back(byte);
  // A client without a lease sends from address zero to the broadcast address, from port 68 to the
  // server's port 67.
  Bytes frame = udp(0, 0xFFFFFFFF, 68, 67, bootp, 0xFFFFFFFFFFFF);
  Bytes framed;
  // A stream keeps no frame boundaries, so each frame travels behind a 4-byte length.
  append32(framed, static_cast<std::uint32_t>(frame.size()));
  framed.insert(framed.end(), frame.begin(), frame.end());
  // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that kills the
  // test run.
  ASSERT_EQ(::send(nat->vmDescriptor(), framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));

  std::optional<std::uint32_t> offered, router;
  Bytes received;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!offered && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{nat->vmDescriptor(), POLLIN, 0};
    // The short poll brings the loop back to its deadline check even when nothing arrives.
    if (::poll(&ready, 1, 100) <= 0) continue;
    std::uint8_t buffer[65536];
    ssize_t n = ::recv(nat->vmDescriptor(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    // One read may hold part of a frame or several, so bytes gather here and whole frames are cut
    // off the front.
    received.insert(received.end(), buffer, buffer + n);
    while (received.size() >= 4) {
      std::uint32_t length = (received[0] << 24) | (received[1] << 16) | (received[2] << 8) | received[3];
      // A 300-byte frame needs 304 bytes in the buffer; until then the outer loop reads on.
      if (received.size() < 4 + length) break;
      Bytes reply(received.begin() + 4, received.begin() + 4 + length);
      received.erase(received.begin(), received.begin() + 4 + length);
      // Keeps only IPv4 frames carrying UDP that are long enough for all fixed headers: 14 + 20 +
      // 8 + 240 = 282 bytes. Shorter or other traffic, such as ARP, is passed over.
      if (reply.size() < 14 + 20 + 8 + 240 || reply[12] != 0x08 || reply[13] != 0x00 || reply[23] != 17) continue;
      // The low four bits count the IPv4 header in 32-bit words: 5 gives 20 bytes, so UDP starts
      // at 34.
      std::size_t udpAt = 14 + (reply[14] & 15) * 4;
      if (((reply[udpAt] << 8) | reply[udpAt + 1]) != 67) continue;
      std::size_t bootpAt = udpAt + 8;
      auto at32 = [&](std::size_t i) {
        return std::uint32_t(reply[i]) << 24 | std::uint32_t(reply[i + 1]) << 16 | std::uint32_t(reply[i + 2]) << 8 |
               reply[i + 3];
      };
      // The address offered to the client sits 16 bytes into the BOOTP header.
      offered = at32(bootpAt + 16);
      // Options are code, length, data. The i + 1 bound keeps the length byte readable, and code 0
      // is a single padding byte without one.
      for (std::size_t i = bootpAt + 240; i + 1 < reply.size() && reply[i] != 255;) {
        if (reply[i] == 0) {
          ++i;
          continue;
        }
        // Option 3 lists routers, of which the first is taken. With one router its length is 4, so
        // the step below moves on by 6.
        if (reply[i] == 3 && reply[i + 1] >= 4) router = at32(i + 2);
        i += 2 + reply[i + 1];
      }
    }
  }
  ASSERT_TRUE(offered) << "no DHCP offer from passt";
  // The expected addresses differ in their last byte only: 2 for the guest, 1 for the gateway.
  EXPECT_EQ(*offered, 0xC0A84002u);
  EXPECT_EQ(router, std::optional<std::uint32_t>(0xC0A84001u));
  nat->stop();
}

}  // namespace
}  // namespace halcyte
