#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/dhcp_server.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "testing/fake_uplink.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;
using MAC = VMNetSwitch::MAC;

constexpr MAC kBroadcast = 0xFFFFFFFFFFFF;
constexpr MAC kOutside = 0x0200000000F0;  // a host beyond the uplink
constexpr MAC kUnknown = 0x020000000077;  // learned nowhere

void putMAC(Bytes& frame, std::size_t at, MAC mac) {
  for (int i = 0; i < 6; ++i) frame[at + i] = static_cast<std::uint8_t>(mac >> (40 - 8 * i));
}

// An Ethernet frame with a payload tag so each test frame can be told apart.
Bytes ethernet(MAC destination, MAC source, std::uint8_t tag, std::size_t size = 64) {
  Bytes frame(size, tag);
  putMAC(frame, 0, destination);
  putMAC(frame, 6, source);
  frame[12] = 0x88;
  frame[13] = 0xb5;
  return frame;
}

// A TCP segment to the DevTools forwarder's port.
Bytes devToolsSegment(MAC destination, MAC source) {
  Bytes frame = ethernet(destination, source, 0, 64);
  frame[12] = 0x08;
  frame[13] = 0x00;
  frame[14] = 0x45;
  frame[23] = 6;
  frame[36] = 9223 >> 8;
  frame[37] = 9223 & 0xFF;
  return frame;
}

// A DHCP client frame with the options given (the end option is added).
Bytes dhcpRequest(MAC source, MAC chaddr, std::uint8_t type, bool broadcast = false, std::uint32_t xid = 0x11223344) {
  Bytes frame(14 + 20 + 8 + 240, 0);
  putMAC(frame, 0, kBroadcast);
  putMAC(frame, 6, source);
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[23] = 17;
  frame[34] = 0;
  frame[35] = 68;
  frame[36] = 0;
  frame[37] = 67;
  std::size_t b = 42;
  frame[b] = 1;
  frame[b + 1] = 1;
  frame[b + 2] = 6;
  for (int i = 0; i < 4; ++i) frame[b + 4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  if (broadcast) frame[b + 10] = 0x80;
  putMAC(frame, b + 28, chaddr);
  const std::uint8_t cookie[] = {99, 130, 83, 99};
  std::memcpy(frame.data() + b + 236, cookie, 4);
  frame.insert(frame.end(), {53, 1, type, 255});
  return frame;
}

// A "VM": the far end of a switch port.
struct TestVM {
  MAC mac;
  int handle;
  std::unique_ptr<DatagramSocketInterface> nic;  // a view on the handle; never closes it

  void send(const Bytes& frame) { ASSERT_TRUE(nic->send(frame).ok()); }
};

// Several VMs on one switch with a fake uplink.
class SwitchHarness {
 public:
  explicit SwitchHarness(bool bridgePeers, const std::filesystem::path& leaseDatabase = {}) {
    VMNetSwitch::Environment environment;
    environment.makeUplink = uplink.factory();
    environment.hostClassCOctets = [this] { return hostOctets; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    vmSwitch->configure(true, bridgePeers, std::nullopt);
    if (!leaseDatabase.empty()) vmSwitch->enablePersistentLeases(leaseDatabase);
  }

  TestVM& attach(MAC mac) {
    auto handle = vmSwitch->attachPort(mac);
    EXPECT_TRUE(handle.has_value());
    // The interface must not own the switch's descriptor: dup it.
    vms.push_back(TestVM{mac, *handle, std::make_unique<DatagramSocketInterface>(UniqueFd(::dup(*handle)))});
    return vms.back();
  }

  // Every frame that arrives at `nic` within a short settling time.
  static std::vector<Bytes> drain(DatagramSocketInterface& nic) {
    std::vector<Bytes> frames;
    Bytes buffer(2048);
    for (;;) {
      pollfd fd{nic.fd(), POLLIN, 0};
      if (::poll(&fd, 1, 60) != 1) return frames;
      auto got = nic.receive(buffer);
      if (!got) return frames;
      frames.emplace_back(buffer.begin(), buffer.begin() + *got);
    }
  }

  // The outside end of a VM's own uplink.
  DatagramSocketInterface& outside(const TestVM& vm) { return uplink.peer(vm.mac); }

  // The frames each VM and each VM's uplink received meanwhile.
  struct Seen {
    std::vector<std::vector<Bytes>> atVM;
    std::vector<std::vector<Bytes>> atUplink;
  };
  // Waits on every end at once until none has received anything for a while.
  Seen observe() {
    std::vector<DatagramSocketInterface*> ends;
    for (auto& vm : vms) ends.push_back(vm.nic.get());
    for (auto& vm : vms) ends.push_back(&outside(vm));
    std::vector<std::vector<Bytes>> got(ends.size());
    std::vector<pollfd> fds;
    for (auto* end : ends) fds.push_back(pollfd{end->fd(), POLLIN, 0});
    Bytes buffer(2048);
    for (bool reading = true; reading && ::poll(fds.data(), fds.size(), 60) > 0;) {
      reading = false;  // only hang-ups or errors: nothing more will come
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        reading = true;
        auto size = ends[i]->receive(buffer);
        if (size) got[i].emplace_back(buffer.begin(), buffer.begin() + *size);
      }
    }
    Seen seen;
    seen.atVM.assign(got.begin(), got.begin() + vms.size());
    seen.atUplink.assign(got.begin() + vms.size(), got.end());
    return seen;
  }

  testing::FakeUplink uplink;
  std::set<std::uint8_t> hostOctets;
  UserDefaults defaults{""};
  std::unique_ptr<VMNetSwitch> vmSwitch;
  std::deque<TestVM> vms;
};

// Makes each VM's MAC known to the switch (as its first frame would).
void announce(SwitchHarness& harness) {
  for (auto& vm : harness.vms) vm.send(ethernet(kOutside, vm.mac, 0xAA));
  harness.observe();
}

bool frameContains(const std::vector<Bytes>& frames, const Bytes& frame) {
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

// The forwarding and isolation table: where a frame from VM 0 goes, with
// peers bridged or isolated. Outward it only ever takes VM 0's own uplink.
TEST(VMNetSwitch, ForwardsFramesByTheIsolationTable) {
  struct Case {
    const char* what;
    bool bridgePeers;
    MAC destination;  // 0 / 1 / 2 stand for the VMs' own MACs
    bool toVM1, toVM2, toUplink;
  };
  const Case cases[] = {
      {"broadcast, isolated", false, kBroadcast, false, false, true},
      {"broadcast, bridged", true, kBroadcast, true, true, true},
      {"unicast to a peer, isolated", false, 1, false, false, false},
      {"unicast to a peer, bridged", true, 1, true, false, false},
      {"to its own MAC", true, 0, false, false, false},
      {"to an unlearned MAC, isolated", false, kUnknown, false, false, true},
      {"to an unlearned MAC, bridged", true, kUnknown, true, true, true},
      {"to a MAC learned on the uplink", true, kOutside, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchHarness harness(c.bridgePeers);
    for (MAC mac : {0x020000000001ull, 0x020000000002ull, 0x020000000003ull}) harness.attach(mac);
    announce(harness);
    ASSERT_TRUE(harness.outside(harness.vms[0]).send(ethernet(kBroadcast, kOutside, 0x01)).ok());
    harness.observe();

    MAC destination = c.destination < 3 ? harness.vms[c.destination].mac : c.destination;
    Bytes frame = ethernet(destination, harness.vms[0].mac, 0x42);
    harness.vms[0].send(frame);
    auto seen = harness.observe();
    EXPECT_FALSE(frameContains(seen.atVM[0], frame)) << "the sender got its own frame";
    EXPECT_EQ(frameContains(seen.atVM[1], frame), c.toVM1);
    EXPECT_EQ(frameContains(seen.atVM[2], frame), c.toVM2);
    EXPECT_EQ(frameContains(seen.atUplink[0], frame), c.toUplink);
    EXPECT_FALSE(frameContains(seen.atUplink[1], frame) || frameContains(seen.atUplink[2], frame)) << "a peer's uplink";
  }
}

// Each VM reaches the outside through an uplink of its own: two VMs sending
// the same request out are each seen only on their own uplink, and each
// outside answer reaches only its own VM, whatever its destination MAC.
TEST(VMNetSwitch, GivesEachVMOnlyTheRepliesOfItsOwnUplink) {
  for (bool bridgePeers : {false, true}) {
    SCOPED_TRACE(bridgePeers ? "bridged" : "isolated");
    SwitchHarness harness(bridgePeers);
    TestVM& first = harness.attach(0x020000000001);
    TestVM& second = harness.attach(0x020000000002);
    Bytes fromFirst = ethernet(kOutside, first.mac, 0x11);
    Bytes fromSecond = ethernet(kOutside, second.mac, 0x22);
    first.send(fromFirst);
    second.send(fromSecond);
    auto seen = harness.observe();
    EXPECT_EQ(seen.atUplink[0], std::vector<Bytes>{fromFirst});
    EXPECT_EQ(seen.atUplink[1], std::vector<Bytes>{fromSecond});

    const Bytes replies[] = {ethernet(first.mac, kOutside, 0x31), ethernet(second.mac, kOutside, 0x32),
                             ethernet(kUnknown, kOutside, 0x33), ethernet(kBroadcast, kOutside, 0x34)};
    for (const Bytes& reply : replies) ASSERT_TRUE(harness.outside(first).send(reply).ok());
    seen = harness.observe();
    EXPECT_EQ(seen.atVM[0].size(), std::size(replies));
    EXPECT_TRUE(seen.atVM[1].empty()) << "another VM's uplink reached the second VM";

    Bytes toSecond = ethernet(second.mac, kOutside, 0x41);
    ASSERT_TRUE(harness.outside(second).send(toSecond).ok());
    seen = harness.observe();
    EXPECT_TRUE(seen.atVM[0].empty());
    EXPECT_EQ(seen.atVM[1], std::vector<Bytes>{toSecond});
  }
}

// Readers take frames in batches: bursts of mixed sizes from two VMs at once
// and from an uplink arrive whole, each source's frames in the order sent,
// where the table sends them; a lone frame then arrives with nothing sent
// after it (no batch waits to fill).
TEST(VMNetSwitch, CarriesBurstsWholeAndInOrderPerPortAndALoneFrameAtOnce) {
  const std::size_t sizes[] = {64, kEthernetMaxFrame, 16, 600, 1500, 61};
  // Three full batches and a part of one, numbered in the bytes after the header.
  auto burst = [&](MAC destination, MAC source, std::uint8_t tag) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < 3 * VMNetSwitch::kFrameBatch + 5; ++i) {
      frames.push_back(ethernet(destination, source, tag, sizes[i % std::size(sizes)]));
      frames.back()[14] = static_cast<std::uint8_t>(i >> 8);
      frames.back()[15] = static_cast<std::uint8_t>(i);
    }
    return frames;
  };
  for (bool bridgePeers : {false, true}) {
    SCOPED_TRACE(bridgePeers ? "bridged, the first VM to the second" : "isolated, each VM to its uplink");
    SwitchHarness harness(bridgePeers);
    TestVM& first = harness.attach(0x020000000001);
    TestVM& second = harness.attach(0x020000000002);
    announce(harness);
    for (TestVM* vm : {&first, &second}) ASSERT_TRUE(harness.outside(*vm).send(ethernet(vm->mac, kOutside, 0)).ok());
    harness.observe();

    auto fromFirst = burst(bridgePeers ? second.mac : kOutside, first.mac, 0x11);
    auto fromSecond = burst(kOutside, second.mac, 0x22);
    auto fromOutside = burst(first.mac, kOutside, 0x33);
    auto sendAll = [](DatagramSocketInterface& end, const std::vector<Bytes>& frames) {
      for (const Bytes& frame : frames) EXPECT_TRUE(end.send(frame).ok());
    };
    std::thread a([&] { sendAll(*first.nic, fromFirst); });
    std::thread b([&] { sendAll(*second.nic, fromSecond); });
    sendAll(harness.outside(first), fromOutside);
    a.join();
    b.join();
    auto seen = harness.observe();
    EXPECT_EQ(seen.atVM[0], fromOutside);
    EXPECT_EQ(seen.atUplink[1], fromSecond);
    if (bridgePeers) {
      EXPECT_EQ(seen.atVM[1], fromFirst);
      EXPECT_TRUE(seen.atUplink[0].empty());
    } else {
      EXPECT_EQ(seen.atUplink[0], fromFirst);
      EXPECT_TRUE(seen.atVM[1].empty());
    }

    // One frame each way, and nothing after it; the wait only guards against a hang.
    auto arrives = [](DatagramSocketInterface& end, const Bytes& frame) {
      pollfd fd{end.fd(), POLLIN, 0};
      if (::poll(&fd, 1, 10000) != 1) return false;
      Bytes buffer(2048);
      auto got = end.receive(buffer);
      if (!got.ok()) return false;
      Bytes received(buffer.begin(), buffer.begin() + *got);
      if (received == frame) return true;
      // Named, so that a stray frame can be told from a lost one.
      ADD_FAILURE() << "another frame came first: " << received.size() << " bytes, EtherType "
                    << (received.size() >= 14 ? (received[12] << 8 | received[13]) : -1) << ", bytes 14-15 (a burst frame's number) "
                    << (received.size() >= 16 ? received[14] << 8 | received[15] : -1);
      return false;
    };
    Bytes out = ethernet(kOutside, second.mac, 0x44, 300);
    second.send(out);
    EXPECT_TRUE(arrives(harness.outside(second), out));
    Bytes in = ethernet(second.mac, kOutside, 0x55, 70);
    ASSERT_TRUE(harness.outside(second).send(in).ok());
    EXPECT_TRUE(arrives(*second.nic, in));
  }
}

// An uplink is made when its port attaches, for that port's MAC and leased
// address, and goes away with the port.
TEST(VMNetSwitch, StartsAnUplinkPerPortWithItsAddressAndStopsItAtDetach) {
  SwitchHarness harness(false);
  TestVM& first = harness.attach(0x020000000001);
  TestVM& second = harness.attach(0x020000000002);
  auto requests = harness.uplink.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].guestMAC, first.mac);
  EXPECT_EQ(requests[1].guestMAC, second.mac);
  EXPECT_EQ(VMNetSwitch::ipString(requests[0].guestAddress), "192.168.65.2");
  EXPECT_EQ(VMNetSwitch::ipString(requests[1].guestAddress), "192.168.65.3");
  EXPECT_EQ(harness.vmSwitch->leasedIP("02:00:00:00:00:02"), "192.168.65.3");
  EXPECT_EQ(requests[1].subnet.cidrString(), "192.168.65.0/24");

  harness.vmSwitch->detachPort(first.handle, true);
  // The switch's end of the first uplink is closed; the second still carries.
  EXPECT_FALSE(harness.outside(first).send(ethernet(first.mac, kOutside, 1)).ok());
  Bytes frame = ethernet(kOutside, second.mac, 2);
  second.send(frame);
  EXPECT_EQ(SwitchHarness::drain(harness.outside(second)), std::vector<Bytes>{frame});
}

// A guest that sends with another VM's MAC must not take over its traffic:
// the frame is dropped, and the victim still gets its frames from outside.
TEST(VMNetSwitch, DropsFramesFromAPortSpoofingAnotherMAC) {
  SwitchHarness harness(false);
  TestVM& victim = harness.attach(0x020000000001);
  TestVM& attacker = harness.attach(0x020000000002);
  announce(harness);
  Bytes spoofed = ethernet(kOutside, victim.mac, 0x66);
  attacker.send(spoofed);
  auto seen = harness.observe();
  EXPECT_FALSE(frameContains(seen.atUplink[0], spoofed) || frameContains(seen.atUplink[1], spoofed));
  EXPECT_EQ(harness.vmSwitch->counters().spoofedFrames, 1u);

  // The attacker's uplink claiming the victim's MAC does not move it either.
  ASSERT_TRUE(harness.outside(attacker).send(ethernet(kBroadcast, victim.mac, 0x67)).ok());
  harness.observe();
  Bytes reply = ethernet(victim.mac, kOutside, 0x68);
  ASSERT_TRUE(harness.outside(victim).send(reply).ok());
  seen = harness.observe();
  EXPECT_TRUE(frameContains(seen.atVM[0], reply));
  EXPECT_FALSE(frameContains(seen.atVM[1], reply));
}

TEST(VMNetSwitch, RefusesASecondPortForAnAttachedMAC) {
  SwitchHarness harness(false);
  harness.attach(0x020000000001);
  EXPECT_FALSE(harness.vmSwitch->attachPort(0x020000000001).has_value());
  EXPECT_FALSE(harness.vmSwitch->attachPort(0x030000000001).has_value()) << "a group address";
}

TEST(VMNetSwitch, KeepsDevToolsForwarderFramesToTheAllowedClient) {
  SwitchHarness harness(true);
  TestVM& browser = harness.attach(0x020000000001);
  TestVM& client = harness.attach(0x020000000002);
  TestVM& other = harness.attach(0x020000000003);
  announce(harness);
  harness.vmSwitch->allowCDPPeer("02:00:00:00:00:01", "02:00:00:00:00:02");
  Bytes fromClient = devToolsSegment(browser.mac, client.mac);
  Bytes fromOther = devToolsSegment(browser.mac, other.mac);
  client.send(fromClient);
  other.send(fromOther);
  auto seen = harness.observe();
  EXPECT_TRUE(frameContains(seen.atVM[0], fromClient));
  EXPECT_FALSE(frameContains(seen.atVM[0], fromOther));

  // Never flooded: a forwarder frame to an unlearned MAC reaches the uplink only.
  Bytes flooded = devToolsSegment(kUnknown, other.mac);
  other.send(flooded);
  seen = harness.observe();
  EXPECT_FALSE(frameContains(seen.atVM[0], flooded));
  EXPECT_FALSE(frameContains(seen.atVM[1], flooded));
  EXPECT_TRUE(frameContains(seen.atUplink[2], flooded)) << "the sender's own uplink";
}

TEST(VMNetSwitch, CountsAndDropsRuntsAndFramesLargerThanTheUplinkCarries) {
  SwitchHarness harness(true);
  TestVM& vm = harness.attach(0x020000000001);
  vm.send(Bytes(13, 0xFF));
  // Write a jumbo datagram directly: the NIC interface refuses to send it.
  Bytes jumbo = ethernet(kBroadcast, vm.mac, 1, 9000);
  ASSERT_EQ(::send(vm.handle, jumbo.data(), jumbo.size(), 0), 9000);
  Bytes normal = ethernet(kBroadcast, vm.mac, 2);
  vm.send(normal);
  auto seen = harness.observe();
  ASSERT_EQ(seen.atUplink[0].size(), 1u) << "only the whole, carried frame goes out";
  EXPECT_EQ(seen.atUplink[0][0], normal);
  EXPECT_EQ(harness.vmSwitch->counters().runtFrames, 1u);
  EXPECT_EQ(harness.vmSwitch->counters().truncatedFrames, 1u);
}

TEST(VMNetSwitch, FallsBackWhenTheUplinkCannotStartAndTriesAgainLater) {
  SwitchHarness harness(false);
  harness.uplink.failStart = true;
  EXPECT_FALSE(harness.vmSwitch->attachPort(0x020000000001).has_value());
  EXPECT_FALSE(harness.vmSwitch->subnet().has_value());
  harness.uplink.failStart = false;
  EXPECT_TRUE(harness.vmSwitch->attachPort(0x020000000001).has_value());
  EXPECT_TRUE(harness.vmSwitch->subnet().has_value());
}

TEST(VMNetSwitch, GivesPortIDsUpwardAndDetachesEachHandleOnce) {
  SwitchHarness harness(false);
  int first = *harness.vmSwitch->attachPort(0x020000000001);
  harness.vmSwitch->detachPort(first, true);
  harness.vmSwitch->detachPort(first, true);
  harness.vmSwitch->detachPort(12345, true);
  EXPECT_EQ(harness.vmSwitch->portCount(), 0u);
  // The MAC is free again once its port is gone.
  EXPECT_TRUE(harness.vmSwitch->attachPort(0x020000000001).has_value());
}

TEST(VMNetSwitch, ChoosesItsSubnetFromTheHostsAddressesAndIgnoresLateConfiguration) {
  SwitchHarness harness(false);
  harness.hostOctets = {65, 66};
  ASSERT_TRUE(harness.vmSwitch->startIfNeeded());
  harness.vmSwitch->configure(false, true, 200);
  EXPECT_EQ(harness.vmSwitch->subnet()->cidrString(), "192.168.67.0/24");
  harness.attach(0x020000000001);
  EXPECT_EQ(harness.uplink.subnet()->startAddressString(), "192.168.67.1");
}

// --- DHCP through the switch ---

struct DHCPHarness : SwitchHarness {
  using SwitchHarness::SwitchHarness;

  // The reply the VM gets to one request, if any.
  std::optional<Bytes> ask(TestVM& vm, std::uint8_t type, MAC chaddr = 0, bool broadcast = false) {
    vm.send(dhcpRequest(vm.mac, chaddr ? chaddr : vm.mac, type, broadcast));
    auto frames = drain(*vm.nic);
    if (frames.empty()) return std::nullopt;
    return frames.front();
  }
  static std::string yourIP(const Bytes& reply) {
    return VMNetSwitch::ipString((std::uint32_t{reply[58]} << 24) | (reply[59] << 16) | (reply[60] << 8) | reply[61]);
  }
};

TEST(VMNetSwitchDHCP, OffersAndAcknowledgesTheFirstFreeAddressAndNeverForwardsRequests) {
  DHCPHarness harness(true);
  TestVM& vm = harness.attach(0x020000000001);
  TestVM& peer = harness.attach(0x020000000002);
  auto offer = harness.ask(vm, 1);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)[284], 2);  // option 53 value: OFFER
  EXPECT_EQ(DHCPHarness::yourIP(*offer), "192.168.65.2");
  auto ack = harness.ask(vm, 3);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)[284], 5);
  EXPECT_EQ(DHCPHarness::yourIP(*ack), "192.168.65.2");
  EXPECT_EQ(harness.vmSwitch->leasedIP("02:00:00:00:00:01"), "192.168.65.2");
  auto seen = harness.observe();
  EXPECT_TRUE(seen.atUplink[0].empty());
  EXPECT_TRUE(seen.atUplink[1].empty());
  EXPECT_TRUE(seen.atVM[1].empty());
  (void)peer;
}

// Leases are bound to the port's own MAC: a guest cannot lease, release or
// exhaust addresses under other client MACs.
TEST(VMNetSwitchDHCP, ServesAPortOnlyForItsOwnMAC) {
  DHCPHarness harness(false);
  TestVM& victim = harness.attach(0x020000000001);
  TestVM& attacker = harness.attach(0x020000000002);
  ASSERT_TRUE(harness.ask(victim, 3));
  for (MAC invented = 0x0200000000A0; invented < 0x0200000000B0; ++invented) {
    EXPECT_FALSE(harness.ask(attacker, 1, invented));
  }
  EXPECT_FALSE(harness.ask(attacker, 7, victim.mac));  // RELEASE of the victim's lease
  EXPECT_EQ(harness.vmSwitch->leasedIP("02:00:00:00:00:01"), "192.168.65.2");
  EXPECT_EQ(harness.vmSwitch->counters().malformedDHCP, 17u);
  auto own = harness.ask(attacker, 1);
  ASSERT_TRUE(own);
  EXPECT_EQ(DHCPHarness::yourIP(*own), "192.168.65.3");
}

TEST(VMNetSwitchDHCP, SendsNothingWhenThePoolIsExhausted) {
  DHCPHarness harness(false);
  std::set<std::uint32_t> reserved;
  for (std::uint32_t last = 2; last <= 253; ++last) reserved.insert(0xC0A84100 | last);
  harness.vmSwitch->reserveIPs(reserved);
  TestVM& first = harness.attach(0x020000000001);
  TestVM& second = harness.attach(0x020000000002);  // attached, but without an address
  auto offer = harness.ask(first, 1);
  ASSERT_TRUE(offer);
  EXPECT_EQ(DHCPHarness::yourIP(*offer), "192.168.65.254");
  EXPECT_FALSE(harness.ask(second, 1));
  EXPECT_EQ(harness.vmSwitch->counters().dhcpPoolExhausted, 1u);
}

TEST(VMNetSwitchDHCP, DetachingAPortFreesItsLeaseAndTheDatabaseRemembersIt) {
  testing::TempDir dir;
  auto database = dir / "leases.sqlite";
  {
    DHCPHarness harness(false, database);
    TestVM& first = harness.attach(0x020000000001);
    TestVM& second = harness.attach(0x020000000002);
    ASSERT_TRUE(harness.ask(first, 1));
    auto offer = harness.ask(second, 1);
    ASSERT_EQ(DHCPHarness::yourIP(*offer), "192.168.65.3");
    harness.vmSwitch->detachPort(first.handle, true);
    EXPECT_FALSE(harness.vmSwitch->leasedIP("02:00:00:00:00:01"));
  }
  // A new switch on the same database: the second MAC gets its address back,
  // although the lowest free address is lower.
  DHCPHarness harness(false, database);
  TestVM& second = harness.attach(0x020000000002);
  auto offer = harness.ask(second, 1);
  ASSERT_TRUE(offer);
  EXPECT_EQ(DHCPHarness::yourIP(*offer), "192.168.65.3");
}

// A guest told an MTU above what the uplink carries would send frames the
// switch must drop; the advertised MTU never exceeds it.
TEST(VMNetSwitchDHCP, AdvertisesTheMTUClampedToWhatTheUplinkCarries) {
  struct Case {
    std::optional<int> setting;
    int advertised;
  };
  for (const Case& c : {Case{std::nullopt, 1280}, Case{100, 576}, Case{1400, 1400}, Case{16000, 1500}}) {
    DHCPHarness harness(false);
    if (c.setting) harness.defaults.set("vm.mtu", *c.setting);
    TestVM& vm = harness.attach(0x020000000001);
    auto offer = harness.ask(vm, 1);
    ASSERT_TRUE(offer);
    // Option 26 is the seventh option: 53(3) 54(6) 51(6) 1(6) 3(6) 6(6) bytes in.
    std::size_t at = 14 + 20 + 8 + 240 + 33;
    ASSERT_EQ((*offer)[at], 26);
    EXPECT_EQ(((*offer)[at + 2] << 8) | (*offer)[at + 3], c.advertised);
  }
}

// --- repair ---

TEST(VMNetSwitchRepair, RestartsEveryUplinkAndKeepsThePorts) {
  SwitchHarness harness(false);
  TestVM& first = harness.attach(0x020000000001);
  TestVM& second = harness.attach(0x020000000002);
  DatagramSocketInterface& oldOutside = harness.outside(first);
  ASSERT_TRUE(harness.vmSwitch->restartUplinks().ok());

  EXPECT_EQ(harness.vmSwitch->portCount(), 2u);
  auto requests = harness.uplink.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(requests[2 + i].guestMAC, requests[i].guestMAC);
    EXPECT_EQ(requests[2 + i].guestAddress, requests[i].guestAddress);
  }
  EXPECT_FALSE(oldOutside.send(ethernet(first.mac, kOutside, 1)).ok()) << "the old uplink is still open";
  for (TestVM* vm : {&first, &second}) {
    Bytes out = ethernet(kOutside, vm->mac, 2);
    vm->send(out);
    EXPECT_EQ(SwitchHarness::drain(harness.outside(*vm)), std::vector<Bytes>{out});
    Bytes in = ethernet(vm->mac, kOutside, 3);
    ASSERT_TRUE(harness.outside(*vm).send(in).ok());
    EXPECT_EQ(SwitchHarness::drain(*vm->nic), std::vector<Bytes>{in});
  }
}

TEST(VMNetSwitchRepair, KeepsTheOldUplinksWhenARestartFails) {
  SwitchHarness harness(false);
  TestVM& first = harness.attach(0x020000000001);
  harness.attach(0x020000000002);
  harness.uplink.failStart = true;
  auto restarted = harness.vmSwitch->restartUplinks();
  ASSERT_FALSE(restarted.ok());
  EXPECT_NE(restarted.error().find("port 0: refused by the test"), std::string::npos) << restarted.error();
  EXPECT_NE(restarted.error().find("port 1: "), std::string::npos) << restarted.error();
  Bytes out = ethernet(kOutside, first.mac, 4);
  first.send(out);
  EXPECT_EQ(SwitchHarness::drain(harness.outside(first)), std::vector<Bytes>{out});
}

TEST(VMNetSwitchRepair, RestartingAnEmptySwitchSucceeds) {
  SwitchHarness harness(false);
  EXPECT_TRUE(harness.vmSwitch->restartUplinks().ok());
  EXPECT_EQ(harness.uplink.madeCount(), 0u);
}

// After a DHCP reset the guests' next requests are leased afresh; a guest
// whose address changes gets an uplink told the new one before its reply.
// A reset keeps the address of every attached port: guests that ask again in
// another order each get their own address back, and only the leases of
// detached guests are forgotten.
TEST(VMNetSwitchRepair, ResetDHCPKeepsEveryAttachedPortsAddress) {
  DHCPHarness harness(false);
  TestVM& first = harness.attach(0x020000000001);   // 192.168.65.2
  TestVM& second = harness.attach(0x020000000002);  // 192.168.65.3
  TestVM& third = harness.attach(0x020000000003);   // 192.168.65.4
  TestVM& gone = harness.attach(0x020000000004);    // 192.168.65.5, detached keeping its lease
  for (TestVM* vm : {&first, &second, &third, &gone}) ASSERT_TRUE(harness.ask(*vm, 3));
  harness.vmSwitch->detachPort(gone.handle, /*releaseLease=*/false);
  harness.vms.pop_back();
  EXPECT_EQ(harness.vmSwitch->leasedIP("02:00:00:00:00:04"), "192.168.65.5");
  std::size_t uplinks = harness.uplink.madeCount();

  harness.vmSwitch->resetDHCP();
  EXPECT_FALSE(harness.vmSwitch->leasedIP("02:00:00:00:00:04"));
  std::set<std::string> given;
  for (TestVM* vm : {&third, &second, &first}) {
    auto offer = harness.ask(*vm, 1);
    auto ack = harness.ask(*vm, 3);
    ASSERT_TRUE(offer && ack);
    EXPECT_EQ(DHCPHarness::yourIP(*offer), DHCPHarness::yourIP(*ack));
    given.insert(DHCPHarness::yourIP(*ack));
  }
  EXPECT_EQ(given, (std::set<std::string>{"192.168.65.2", "192.168.65.3", "192.168.65.4"}));
  EXPECT_EQ(harness.vmSwitch->leasedIP("02:00:00:00:00:01"), "192.168.65.2");
  EXPECT_EQ(harness.vmSwitch->leasedIP("02:00:00:00:00:03"), "192.168.65.4");
  EXPECT_EQ(harness.uplink.madeCount(), uplinks) << "an unchanged address restarted an uplink";
  // The detached guest's address is free again.
  TestVM& next = harness.attach(0x020000000005);
  EXPECT_EQ(DHCPHarness::yourIP(*harness.ask(next, 1)), "192.168.65.5");
}

// A guest that released its address and finds it taken gets another one, and
// its uplink follows before the reply.
TEST(VMNetSwitchRepair, TheUplinkFollowsANewAddress) {
  DHCPHarness harness(false);
  TestVM& first = harness.attach(0x020000000001);   // 192.168.65.2
  TestVM& second = harness.attach(0x020000000002);  // 192.168.65.3
  ASSERT_EQ(DHCPHarness::yourIP(*harness.ask(second, 1)), "192.168.65.3");
  EXPECT_EQ(harness.uplink.madeCount(), 2u) << "an unchanged address restarted the uplink";

  EXPECT_FALSE(harness.ask(first, 7));  // RELEASE
  TestVM& third = harness.attach(0x020000000003);  // takes 192.168.65.2
  EXPECT_EQ(DHCPHarness::yourIP(*harness.ask(third, 1)), "192.168.65.2");
  auto offer = harness.ask(first, 1);
  ASSERT_TRUE(offer);
  EXPECT_EQ(DHCPHarness::yourIP(*offer), "192.168.65.4");
  auto requests = harness.uplink.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.back().guestMAC, first.mac);
  EXPECT_EQ(VMNetSwitch::ipString(requests.back().guestAddress), "192.168.65.4");

  Bytes out = ethernet(kOutside, first.mac, 5);
  first.send(out);
  EXPECT_EQ(SwitchHarness::drain(harness.outside(first)), std::vector<Bytes>{out});
}

// --- with real passt uplinks ---

// An ARP request from `senderIP` for `targetIP` (sender 0.0.0.0 makes it a
// duplicate-address probe).
Bytes arpRequest(MAC source, std::uint32_t senderIP, std::uint32_t targetIP) {
  Bytes frame = ethernet(kBroadcast, source, 0, 42);
  const std::uint8_t header[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::memcpy(frame.data() + 12, header, sizeof header);
  putMAC(frame, 22, source);
  for (int i = 0; i < 4; ++i) {
    frame[28 + i] = static_cast<std::uint8_t>(senderIP >> (24 - 8 * i));
    frame[32 + i] = 0;
    frame[38 + i] = static_cast<std::uint8_t>(targetIP >> (24 - 8 * i));
  }
  putMAC(frame, 32, 0);
  return frame;
}

// Two guests behind one switch each get a passt of their own: each one's ARP
// for the gateway is answered to it alone, and neither passt claims its
// guest's own address when the guest probes for it.
TEST(VMNetSwitchWithPasst, AnswersEachGuestThroughItsOwnUplink) {
  UserDefaults defaults{""};
  VMNetSwitch::Environment environment;
  environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
  environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
  environment.defaults = &defaults;
  VMNetSwitch vmSwitch(std::move(environment));
  vmSwitch.configure(true, false, std::nullopt);
  const MAC macs[2] = {0x020000000001, 0x020000000002};
  auto first = vmSwitch.attachPort(macs[0]);
  if (!first) GTEST_SKIP() << "passt cannot run here";
  auto second = vmSwitch.attachPort(macs[1]);
  ASSERT_TRUE(second);
  DatagramSocketInterface nics[2] = {DatagramSocketInterface(UniqueFd(::dup(*first))),
                                     DatagramSocketInterface(UniqueFd(::dup(*second)))};
  const std::uint32_t gateway = vmSwitch.subnet()->gateway;

  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const std::uint32_t own = *VMNetSwitch::parseIPv4(*vmSwitch.leasedIP(i ? "02:00:00:00:00:02" : "02:00:00:00:00:01"));
    ASSERT_TRUE(nics[i].send(arpRequest(macs[i], own, gateway)).ok());
    ASSERT_TRUE(testing::waitUntil([&] {
      pollfd fd{nics[i].fd(), POLLIN, 0};
      return ::poll(&fd, 1, 0) == 1;
    }));
    auto answers = SwitchHarness::drain(nics[i]);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][21], 2) << "an ARP reply";
    Bytes toGuest(6);
    putMAC(toGuest, 0, macs[i]);
    EXPECT_TRUE(std::equal(toGuest.begin(), toGuest.end(), answers[0].begin())) << "to the asking guest";
    EXPECT_TRUE(SwitchHarness::drain(nics[1 - i]).empty()) << "the other guest got the answer";

    ASSERT_TRUE(nics[i].send(arpRequest(macs[i], 0, own)).ok());
    EXPECT_TRUE(SwitchHarness::drain(nics[i]).empty()) << "the uplink claimed its guest's address";
  }
}

}  // namespace
}  // namespace halcyte
