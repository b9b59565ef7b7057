/*
 * Drives the switch's egress stage with hand-built Ethernet frames and checks what leaves at the
 * uplink, what returns to the VM and which events the observer gets. Tests on EgressHarness feed
 * frames in on their own thread and move a fake clock by hand; those that need DNS names put a
 * NetworkFilter between the VM and the switch and poll with a time limit. Sockets and the event
 * list keep what is not fetched, so a test drains them before it counts again, and adds 61 seconds
 * to the clock to get past the reporting window.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/egress/sandbox_policy_test_support.h"
#include "SandboxEngine/network/network_filter.h"
#include "SandboxEngine/network/network_frames_test_support.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "testing/fake_tcp_interceptor.h"
#include "testing/fake_uplink.h"

namespace halcyte {
namespace {

using namespace test_frames;
using std::chrono::seconds;
using Verdict = EgressPolicy::Verdict;

// A second VM on one harness needs its own address, because the fake uplink finds a port's far end
// by MAC.
constexpr VMNetSwitch::MAC kSecondMac = 0x02686c630043;
constexpr std::uint32_t kGuest = ip(192, 168, 64, 5);
// Lies outside the VM's /24, so frames to it reach the egress decision.
constexpr std::uint32_t kRemote = ip(203, 0, 113, 10);
constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

std::uint32_t frameBe32(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

const UUID kProfile = *UUID::parse("6B1B5E0C-3F7A-4C52-9A43-1E1C0D7A2B11");

// A text that does not parse fails the test here but still returns a default policy, so the test
// runs on without a crash.
EgressPolicy rules(std::string_view text) {
  auto parsed = EgressPolicy::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : EgressPolicy();
}

EgressPolicy sandbox(const std::string& networkPolicies, bool enforceBinaries = false) {
  EgressPolicy policy(testing::sandboxPolicy(networkPolicies));
  policy.enforceBinaries = enforceBinaries;
  return policy;
}

// The frames read back from one socket, without waiting: the switch is driven
// synchronously, so what it sent is already queued.
std::vector<Bytes> take(DatagramSocketInterface& socket) {
  // The loop ends when poll() finds nothing ready, so an empty result means that nothing was sent,
  // not that the wait was too short.
  std::vector<Bytes> frames;
  Bytes buffer(2048);
  for (;;) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return frames;
    auto got = socket.receive(buffer);
    if (!got) return frames;
    frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(*got));
  }
}

// One switch whose ports the tests drive through the frame path directly,
// with a fake clock and an observer that keeps every event.
class EgressHarness {
 public:
  struct VM {
    int handle = -1;
    // Must match the number the switch gave the port; attach() counts along.
    VMNetSwitch::PortID port = 0;
    VMNetSwitch::MAC mac = kVMMac;
    std::unique_ptr<DatagramSocketInterface> nic;  // a view on the VM's end
  };

  EgressHarness() {
    VMNetSwitch::Environment environment;
    environment.makeUplink = uplink.factory();
    // Empty host networks keep the choice of the VM subnet independent of the machine that runs
    // the tests.
    environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    // Starts at 1,900,000,000 seconds, so a rule with until=1800000000 has already run out. Time
    // moves only when a test changes elapsed.
    environment.clock = [this] { return VMNetSwitch::TimePoint(seconds(1'900'000'000) + seconds(elapsed.load())); };
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    vmSwitch->configure(true, false, std::nullopt);
    // The mutex guards the list against an observer call from another thread, as can happen when a
    // filter drives the switch.
    vmSwitch->setEgressObserver([this](const EgressEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
  }

  VM& attach(std::optional<EgressPolicy> policy, std::optional<UUID> profile = kProfile, VMNetSwitch::MAC mac = kVMMac) {
    auto handle = vmSwitch->attachPort(mac, profile, std::move(policy));
    EXPECT_TRUE(handle);
    // The port number is counted here, not asked for, so ports must be attached through this
    // function, in order. The handle is duplicated because the view closes its descriptor when it
    // goes.
    VM vm{*handle, nextPort++, mac, std::make_unique<DatagramSocketInterface>(UniqueFd(::dup(*handle)))};
    vms.push_back(std::move(vm));
    return vms.back();
  }

  std::uint32_t gateway() const { return vmSwitch->subnet()->gateway; }

  // Sends a frame from `vm`, with the VM's own source MAC.
  Bytes send(VM& vm, Bytes frame) {
    // Writes the source MAC into bytes 6 to 11, highest byte first. The changed frame is returned
    // so that forwarded() can compare against what was really sent.
    for (int i = 0; i < 6; ++i) frame[6 + i] = static_cast<std::uint8_t>(vm.mac >> (40 - 8 * i));
    vmSwitch->handleFromVM(vm.port, frame);
    return frame;
  }

  // Sends a frame from `vm`; true when it reached the port's uplink unchanged.
  bool forwarded(VM& vm, const Bytes& frame) {
    // Demands exactly one frame at the uplink, equal byte for byte. A frame left over from an
    // earlier step would make this false, so tests that bypass it must drain the uplink first.
    Bytes sent = send(vm, frame);
    auto out = take(uplink.peer(vm.mac));
    return out.size() == 1 && out[0] == sent;
  }

  // Hands over the events and leaves an empty list, so the next call shows just what came after
  // this one.
  std::vector<EgressEvent> takeEvents() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  testing::FakeUplink uplink;
  UserDefaults defaults{""};
  std::atomic<std::int64_t> elapsed{0};
  // Declared after defaults and elapsed, which the switch refers to, so it is destroyed before
  // them.
  std::unique_ptr<VMNetSwitch> vmSwitch;
  // A deque, because tests keep references to earlier VMs while they attach more; push_back() on a
  // vector could move them.
  std::deque<VM> vms;
  VMNetSwitch::PortID nextPort = 0;
  std::mutex mutex;
  std::vector<EgressEvent> events;
};

// Fills the rest with zeros: {0xfd, 0x12} becomes fd12:: and an empty list the unspecified
// address. More than 16 bytes would run past the buffer.
Bytes ipv6To(std::initializer_list<std::uint8_t> address) {
  Bytes destination(16, 0);
  std::copy(address.begin(), address.end(), destination.begin());
  return destination;
}

// --- resets ---

// The reset a guest must get, built here from the segment's fields with the
// test's own checksum routine.
Bytes expectedReset(std::uint32_t guest, std::uint32_t remote, std::uint16_t guestPort, std::uint16_t remotePort,
                    std::uint32_t sequence, std::uint32_t acknowledgement, std::uint8_t flags) {
  // The addresses and ports are swapped against the guest's segment, since the reset must look as
  // if it came from the remote end.
  Bytes packet(40, 0);
  packet[0] = 0x45;
  put16(packet, 2, 40);
  packet[8] = 64;
  packet[9] = 6;
  put32(packet, 12, remote);
  put32(packet, 16, guest);
  put16(packet, 10, static_cast<std::uint16_t>(~onesSum(packet.data(), 20)));
  put16(packet, 20, remotePort);
  put16(packet, 22, guestPort);
  put32(packet, 24, sequence);
  put32(packet, 28, acknowledgement);
  packet[32] = 0x50;
  packet[33] = flags;
  // The pseudo-header is laid out as bytes in front of the TCP part: both addresses, protocol 6
  // and length 20 as 16-bit values. The checksum field is still zero at this point.
  Bytes pseudo;
  append32(pseudo, remote);
  append32(pseudo, guest);
  append16(pseudo, 6);
  append16(pseudo, 20);
  pseudo.insert(pseudo.end(), packet.begin() + 20, packet.end());
  put16(packet, 36, static_cast<std::uint16_t>(~onesSum(pseudo.data(), pseudo.size())));
  Bytes frame = ethernet(0x0800, kVMMac, VMNetSwitch::dhcpServerMAC);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// With IP options the TCP header starts later; the reset must still read it there.
Bytes withIPOptions(Bytes frame) {
  // 0x46 is version 4 with a header of six words, 24 bytes. The four option bytes go in at offset
  // 34, right behind the plain header, and push the TCP header to offset 38.
  frame[14] = 0x46;
  frame.insert(frame.begin() + 34, {1, 1, 1, 0});  // NOP NOP NOP EOL
  // The total length leaves out the 14 bytes of Ethernet. The IP checksum is not renewed; the
  // egress stage does not check it.
  put16(frame, 16, static_cast<std::uint16_t>(frame.size() - 14));
  return frame;
}

// Denies everything and compares each answer byte for byte. A SYN is acknowledged with its
// sequence plus one, a segment with ACK gets a bare RST at its acknowledgement number, and RST, a
// lone FIN and UDP get nothing. The mid-flow mark is independent of the reset: a lone FIN has the
// mark but no answer.
TEST(SwitchEgress, AnswersEachKindOfDeniedSegmentWithTheRightResetOrNone) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<Bytes> reset;
    bool midFlow;
  };
  const std::uint32_t wrap = 0xFFFFFFFF;
  const Case cases[] = {
      {"SYN", tcpSegment(kGuest, kRemote, 40000, 443, SYN, 1000),
       expectedReset(kGuest, kRemote, 40000, 443, 0, 1001, RST | ACK), false},
      {"SYN whose sequence wraps", tcpSegment(kGuest, kRemote, 40001, 443, SYN, wrap),
       expectedReset(kGuest, kRemote, 40001, 443, 0, 0, RST | ACK), false},
      {"SYN after IP options", withIPOptions(tcpSegment(kGuest, kRemote, 40002, 443, SYN, 7)),
       expectedReset(kGuest, kRemote, 40002, 443, 0, 8, RST | ACK), false},
      {"ACK mid-flow", tcpSegment(kGuest, kRemote, 40003, 443, ACK, 5, 0xA1B2C3D4),
       expectedReset(kGuest, kRemote, 40003, 443, 0xA1B2C3D4, 0, RST), true},
      {"data mid-flow", tcpSegment(kGuest, kRemote, 40004, 8080, PSH | ACK, 5, 77, Bytes(100, 0x61)),
       expectedReset(kGuest, kRemote, 40004, 8080, 77, 0, RST), true},
      {"SYN-ACK", tcpSegment(kGuest, kRemote, 40005, 443, SYN | ACK, 9, 12),
       expectedReset(kGuest, kRemote, 40005, 443, 12, 0, RST), true},
      {"FIN without ACK", tcpSegment(kGuest, kRemote, 40006, 443, FIN, 5), std::nullopt, true},
      {"RST", tcpSegment(kGuest, kRemote, 40007, 443, RST, 5), std::nullopt, true},
      {"RST-ACK", tcpSegment(kGuest, kRemote, 40008, 443, RST | ACK, 5, 6), std::nullopt, true},
      {"UDP", udp(kGuest, kRemote, 40009, 5000), std::nullopt, false},
  };
  EgressHarness harness;
  auto& vm = harness.attach(rules("default deny"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(harness.forwarded(vm, c.frame));
    auto replies = take(*vm.nic);
    if (c.reset) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0], *c.reset);
      // The switch's own routines agree with the independent one.
      std::span<const std::uint8_t> packet(replies[0].data() + 14, 40);
      // A checksum taken over a header that already contains its own checksum comes out as 0.
      EXPECT_EQ(VMNetSwitch::ipChecksum(packet.first(20)), 0);
    } else {
      EXPECT_TRUE(replies.empty());
    }
    // Several cases share address, port and flags in the report key, so without the step in time
    // their events would be swallowed as repeats.
    harness.elapsed += 61;  // outside the reporting window of the case before
    auto events = harness.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].denied);
    EXPECT_TRUE(events[0].byPolicy);
    EXPECT_EQ(events[0].midFlow, c.midFlow);
    EXPECT_EQ(events[0].profileID, kProfile);
  }
}

// A reset needs the guest's MAC, which the switch learns from the guest's frames. Until one has
// been seen, and for a port number that is not attached, injection must do nothing.
TEST(SwitchEgress, DeliversNoResetToAPortThatIsGoneOrHasSentNothing) {
  EgressHarness harness;
  auto& vm = harness.attach(rules("default deny"));
  Bytes reset(40, 0);
  harness.vmSwitch->injectIPToPort(vm.port, reset);  // no frame seen from the guest yet
  harness.vmSwitch->injectIPToPort(vm.port + 7, reset);
  EXPECT_TRUE(take(*vm.nic).empty());
  // ARP is enough to make the guest known and is not judged by the egress stage.
  harness.vmSwitch->handleFromVM(vm.port, arpRequest(kGuest, harness.gateway()));
  harness.vmSwitch->injectIPToPort(vm.port, reset);
  auto got = take(*vm.nic);
  ASSERT_EQ(got.size(), 1u);
  // The 40 bytes of IP packet plus the 14 bytes of Ethernet header.
  EXPECT_EQ(got[0].size(), 54u);
}

// --- inspection drops and governance ---

TEST(SwitchEgress, KeepsIPv6FragmentsAndQUICInsideAnInspectedPortOnly) {
  EgressHarness harness;
  // An active policy alone makes a port inspected; no interceptor is set here. The policy allows
  // everything, so the drops below come from inspection and not from a rule.
  auto& inspected = harness.attach(rules("default allow\nallow tcp any"));
  // Has a profile but neither policy nor interceptor, so the same frames must pass.
  auto& plain = harness.attach(std::nullopt, kProfile, kSecondMac);
  struct Case {
    const char* name;
    Bytes frame;
    bool droppedWhenInspected;
    std::uint8_t proto;
    std::uint16_t port = 0;
  };
  Bytes firstFragment = udp(kGuest, kRemote, 40000, 5000);
  firstFragment[20] = 0x20;  // MF, offset 0
  Bytes laterFragment = udp(kGuest, kRemote, 40000, 5000);
  // An offset of 16 units, or 128 bytes, with no more-fragments bit: the last piece of a datagram.
  laterFragment[21] = 0x10;
  Bytes shortV6 = ipv6Udp(ipv6To({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443);
  // One byte short of the Ethernet and IPv6 headers together, so the destination cannot be read
  // whole and the frame passes.
  shortV6.resize(53);
  const Case cases[] = {
      {"IPv6 global", ipv6Udp(ipv6To({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443), true, 41},
      {"IPv6 unique-local", ipv6Udp(ipv6To({0xfd, 0x12}), 443), true, 41},
      {"IPv6 link-local", ipv6Udp(ipv6To({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443), false, 0},
      {"IPv6 multicast", ipv6Udp(ipv6To({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443), false, 0},
      {"IPv6 unspecified", ipv6Udp(ipv6To({}), 443), false, 0},
      {"IPv6 loopback", ipv6Udp(ipv6To({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 443), false, 0},
      {"IPv6 cut short", shortV6, false, 0},
      {"first fragment", firstFragment, true, 17},
      {"later fragment", laterFragment, true, 17},
      {"QUIC", udp(kGuest, kRemote, 40000, 443), true, 17, 443},
      {"TCP 443", tcpSegment(kGuest, kRemote, 40000, 443, SYN), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness.forwarded(inspected, c.frame), !c.droppedWhenInspected);
    auto events = harness.takeEvents();
    if (c.droppedWhenInspected) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].denied);
      // Inspection drops are reported without a policy, even on a port that has one.
      EXPECT_FALSE(events[0].byPolicy);
      EXPECT_EQ(events[0].proto, c.proto);
      // Fragments are reported with port 0, the first one too, although its ports could be read;
      // QUIC keeps its 443.
      EXPECT_EQ(events[0].port, c.port);
      harness.elapsed += 61;  // the next case is reported afresh
    }
    EXPECT_TRUE(harness.forwarded(plain, c.frame));
    harness.takeEvents();
  }
}

// A deny policy without a profile governs nothing: the frame passes and is not counted.
TEST(SwitchEgress, GovernsOnlyPortsWithAProfileAndCountsTheirOutsideBytes) {
  EgressHarness harness;
  auto& ungoverned = harness.attach(rules("default deny"), std::nullopt);
  auto& governed = harness.attach(std::nullopt, kProfile, kSecondMac);
  const Bytes outside = tcpSegment(kGuest, kRemote, 40000, 443, SYN, 0, 0, Bytes(30, 0));
  // An address in the gateway's own /24, which passes before the accounting.
  const Bytes inside = udp(kGuest, harness.gateway() + 6, 40000, 9);

  EXPECT_TRUE(harness.forwarded(ungoverned, outside));
  EXPECT_EQ(harness.vmSwitch->egressByteCount(ungoverned.handle), 0u);
  EXPECT_TRUE(harness.forwarded(governed, outside));
  EXPECT_TRUE(harness.forwarded(governed, outside));
  EXPECT_TRUE(harness.forwarded(governed, inside));
  // Two outside frames at full length with their Ethernet headers; the inside one adds nothing.
  EXPECT_EQ(harness.vmSwitch->egressByteCount(governed.handle), 2 * outside.size());
  EXPECT_EQ(harness.vmSwitch->egressByteCount(12345), 0u);
  // Without a policy, allowed traffic is not reported.
  EXPECT_TRUE(harness.takeEvents().empty());

  // Quarantine drops all IP unicast, the gateway included, but not ARP.
  harness.vmSwitch->setQuarantined(true, governed.handle);
  EXPECT_TRUE(harness.forwarded(governed, arpRequest(kGuest, harness.gateway())));
  // DNS to the gateway normally passes unjudged, but quarantine is tested before that exception.
  EXPECT_FALSE(harness.forwarded(governed, udp(kGuest, harness.gateway(), 40000, 53)));
  EXPECT_FALSE(harness.forwarded(governed, outside));
  harness.vmSwitch->setQuarantined(false, governed.handle);
  EXPECT_TRUE(harness.forwarded(governed, outside));
}

// --- verdicts ---

TEST(SwitchEgress, FollowsThePolicyVerdictInRuleMode) {
  // The rule column is empty where the default decided. The rows try both sides of a limit: port
  // 443 matches where 80 does not, and 5005 lies in 5000-5010 where 5011 does not. A switched-off
  // rule and one that has run out must act as if they were absent.
  struct Case {
    const char* policy;
    Bytes frame;
    bool forwarded;
    std::optional<std::string> rule;
  };
  const Case cases[] = {
      {"default deny\nallow tcp 203.0.113.0/24:443", tcpSegment(kGuest, kRemote, 40000, 443, SYN), true,
       "allow tcp 203.0.113.0/24:443"},
      {"default deny\nallow tcp 203.0.113.0/24:443", tcpSegment(kGuest, kRemote, 40000, 80, SYN), false,
       std::nullopt},
      {"default allow\ndeny udp any:5000-5010", udp(kGuest, kRemote, 40000, 5005), false, "deny udp any:5000-5010"},
      {"default allow\ndeny udp any:5000-5010", udp(kGuest, kRemote, 40000, 5011), true, std::nullopt},
      // A web allow rule gives mitm, which the switch forwards without an interceptor.
      {"default deny\nallow web 203.0.113.10", tcpSegment(kGuest, kRemote, 40000, 8080, SYN), true,
       "allow web 203.0.113.10"},
      // A web deny rule with a method set leaves the flow to request checks; without one it denies.
      {"default allow\ndeny web 203.0.113.10 read-only", tcpSegment(kGuest, kRemote, 40000, 80, SYN), true,
       "deny web 203.0.113.10 read-only"},
      {"default allow\ndeny web 203.0.113.10", tcpSegment(kGuest, kRemote, 40000, 80, SYN), false,
       "deny web 203.0.113.10"},
      {"default deny\n#@off allow tcp any", tcpSegment(kGuest, kRemote, 40000, 80, SYN), false, std::nullopt},
      {"default deny\nallow tcp any #@until=1800000000", tcpSegment(kGuest, kRemote, 40000, 80, SYN), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // A fresh switch for each row, so that no report key from the row before can swallow the
    // event.
    EgressHarness harness;
    auto& vm = harness.attach(rules(c.policy));
    EXPECT_EQ(harness.forwarded(vm, c.frame), c.forwarded);
    auto events = harness.takeEvents();
    // Allowed flows are reported here as well as denied ones, so one event is due either way.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].denied, !c.forwarded);
    EXPECT_EQ(events[0].rule, c.rule);
    EXPECT_EQ(events[0].dstIP, kRemote);
  }
}

// A denial or allow that hinges on a DNS name uses only names this VM's own
// lookups through the gateway's resolver taught.
class EgressWithFilter : public ::testing::Test {
 protected:
  // The VM's frames pass through the filter before they reach the switch. The port starts without
  // a policy; the tests set one through the handle.
  void SetUp() override {
    auto handle = harness.vmSwitch->attachPort(kVMMac, kProfile);
    ASSERT_TRUE(handle);
    filter = NetworkFilter::create(HostNetworkInfo::offline(), {}, std::nullopt, std::nullopt,
                                   NetworkFilter::SwitchPort{harness.vmSwitch.get(), *handle});
    ASSERT_TRUE(filter);
    // Ties the names the filter learns from DNS answers to this port, where the egress decision
    // looks them up.
    harness.vmSwitch->setDNSSnoop(*handle, filter->dnsSnoop());
    this->handle = *handle;
    // The VM's end is the filter's descriptor here, not the port's, and it is duplicated so that
    // the filter keeps its own.
    nic = std::make_unique<DatagramSocketInterface>(UniqueFd(::dup(filter->vmFileHandle())));
  }

  // Asks `server` for `name` and lets the outside answer with `address`.
  void resolve(std::uint32_t server, const std::string& name, std::uint32_t address, std::uint16_t id) {
    // A client port derived from the id keeps the lookups of one test apart: id 3 uses 50003.
    const std::uint16_t clientPort = static_cast<std::uint16_t>(50000 + id);
    ASSERT_TRUE(nic->send(udp(kGuest, server, clientPort, 53, dnsQuery(id, name))).ok());
    auto& outside = harness.uplink.peer(kVMMac);
    Bytes buffer(2048);
    // The query must have left before the answer is sent, as it would with a real resolver.
    ASSERT_TRUE(waitFor([&] { return readable(outside) && outside.receive(buffer).ok(); }));
    Bytes answer = udp(server, kGuest, 53, clientPort, dnsResponse(id, name, {aRecord(name, address)}), kVMMac);
    ASSERT_TRUE(outside.send(answer).ok());
    // Once the VM has the answer, the filter has passed it on, so the caller may rely on whatever
    // was learned from it.
    ASSERT_TRUE(waitFor([&] { return readable(*nic) && nic->receive(buffer).ok(); }));
  }

  // Sends a SYN through the filter and the switch; true when it went out.
  bool connects(std::uint32_t destination, std::uint16_t port) {
    EXPECT_TRUE(nic->send(tcpSegment(kGuest, destination, 40000, port, SYN, 1)).ok());
    auto& outside = harness.uplink.peer(kVMMac);
    Bytes buffer(2048);
    bool refused = false;
    // Waits for whichever comes first, the SYN at the uplink or a frame back to the VM, so a
    // refusal need not wait for the time limit. Any frame still waiting for the VM would be taken
    // for the reset, so earlier answers must have been read.
    bool out = waitFor([&] {
      if (readable(outside) && outside.receive(buffer).ok()) return true;
      refused = readable(*nic) && nic->receive(buffer).ok();  // the reset
      return refused;
    });
    return out && !refused;
  }

  static bool readable(DatagramSocketInterface& socket) {
    pollfd ready{socket.fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

  static bool waitFor(const std::function<bool()>& done) {
    // At most 400 rounds of 5 ms, about two seconds; a condition that never comes true ends as
    // false and does not hang the test.
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  EgressHarness harness;
  // Declared after the harness, so the filter is destroyed before the switch it points to.
  std::unique_ptr<NetworkFilter> filter;
  std::unique_ptr<DatagramSocketInterface> nic;
  int handle = -1;
};

// The policy names a host, not an address, so the same connection fails before the lookup and
// succeeds after it. The neighbouring address, which no answer named, stays denied.
TEST_F(EgressWithFilter, JudgesSandboxFlowsByNamesThePortsOwnResolverTaught) {
  const std::uint32_t allowed = ip(198, 51, 100, 20);
  harness.vmSwitch->setEgressPolicy(sandbox(R"(  api:
    endpoints:
      - host: api.example.com
        port: 443
)"),
                                    handle);
  harness.takeEvents();
  EXPECT_FALSE(connects(allowed, 443));  // no name known yet
  resolve(harness.gateway(), "api.example.com", allowed, 1);
  EXPECT_TRUE(connects(allowed, 443));
  auto events = harness.takeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().hostnames, std::vector<std::string>{"api.example.com"});
  EXPECT_FALSE(connects(ip(198, 51, 100, 21), 443));
}

// A resolver the guest reaches (here one the policy even allows) teaches nothing.
TEST_F(EgressWithFilter, BelievesOnlyTheGatewaysResolverAndJudgesOtherDNS) {
  const std::uint32_t other = ip(198, 51, 100, 66);
  harness.vmSwitch->setEgressPolicy(rules("default deny\nallow udp 203.0.113.53:53\nallow tcp api.example.com:443"),
                                    handle);
  // The policy lets this query out and the answer reaches the VM, but it comes from a resolver
  // other than the gateway, so the name is not tied to the address.
  resolve(ip(203, 0, 113, 53), "api.example.com", other, 3);
  EXPECT_FALSE(connects(other, 443));
  // The gateway's resolver is reached whatever the policy, and is believed.
  resolve(harness.gateway(), "api.example.com", other, 4);
  EXPECT_TRUE(connects(other, 443));
  // DNS elsewhere is an ordinary flow: default deny drops it.
  ASSERT_TRUE(nic->send(udp(kGuest, ip(8, 8, 8, 8), 50000, 53, dnsQuery(9, "api.example.com"))).ok());
  ASSERT_TRUE(nic->send(udp(kGuest, harness.gateway(), 50001, 53, dnsQuery(10, "api.example.com"))).ok());
  Bytes buffer(2048);
  auto& outside = harness.uplink.peer(kVMMac);
  ASSERT_TRUE(waitFor([&] { return readable(outside) && outside.receive(buffer).ok(); }));
  EXPECT_EQ(frameBe32(buffer, 30), harness.gateway());  // only the query to the gateway went out
}


// --- interception, the advisor and the identity gate ---

const char* kHostEndpoint443 = R"(  api:
    endpoints:
      - host: api.example.com
        port: 443
)";

TEST(SwitchEgress, DefersDenialsOnHostNamedPortsToTheInterceptorButNotToAlwaysBlockedAddresses) {
  struct Case {
    std::uint32_t destination;
    bool deferred;
  };
  const Case cases[] = {{kRemote, true}, {ip(127, 0, 0, 1), false}, {ip(169, 254, 1, 1), false}, {0, false}};
  EgressHarness harness;
  auto interceptor = std::make_shared<testing::RecordingInterceptor>();
  harness.vmSwitch->setInterceptor(interceptor, {443});
  auto& vm = harness.attach(sandbox(kHostEndpoint443));
  std::size_t handed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    // False in every row, since the frame is either handed to the interceptor or denied; the reset
    // and the count of handed packets tell the two apart.
    EXPECT_FALSE(harness.forwarded(vm, tcpSegment(kGuest, c.destination, 40000, 443, SYN, 1)));
    EXPECT_EQ(take(*vm.nic).size(), c.deferred ? 0u : 1u);  // the reset
    if (c.deferred) ++handed;
    ASSERT_EQ(interceptor->intercepted().size(), handed);
  }
  EXPECT_EQ(interceptor->intercepted().back().port, vm.port);
  EXPECT_EQ(interceptor->intercepted().back().profileID, kProfile);
  // The interceptor gets the IP packet without Ethernet: 20 bytes of IP and 20 of TCP.
  EXPECT_EQ(interceptor->intercepted().back().bytes.size(), 40u);
  // Port 80 is not covered by a host endpoint: denied outright.
  EXPECT_FALSE(harness.forwarded(vm, tcpSegment(kGuest, kRemote, 40000, 80, SYN, 1)));
  EXPECT_EQ(take(*vm.nic).size(), 1u);

  // A denied mid-flow segment of an intercepted port: reset, then flowDenied.
  auto& rulePort = harness.attach(rules("default deny"), kProfile, kSecondMac);
  // A plain rule policy does not defer its denials, so this segment is denied although its port is
  // intercepted.
  EXPECT_FALSE(harness.forwarded(rulePort, tcpSegment(kGuest, kRemote, 40000, 443, ACK, 1, 2)));
  EXPECT_EQ(take(*rulePort.nic).size(), 1u);
  ASSERT_EQ(interceptor->denied().size(), 1u);
  EXPECT_EQ(interceptor->denied()[0].port, rulePort.port);

  // A port that opted out is never handed to the interceptor; detaching tells it.
  harness.vmSwitch->setInterceptDisabled(true, rulePort.handle);
  // With everything allowed, only the opt-out can explain why the SYN goes to the uplink and not
  // to the interceptor.
  harness.vmSwitch->setEgressPolicy(rules("default allow"), rulePort.handle);
  EXPECT_TRUE(harness.forwarded(rulePort, tcpSegment(kGuest, kRemote, 40001, 443, SYN, 1)));
  harness.vmSwitch->detachPort(rulePort.handle, true);
  EXPECT_EQ(interceptor->closed(), std::vector<int>{rulePort.port});
}

// Changes one condition at a time. Without an interceptor the policy denies; with one on port 443
// the SYN goes out; with port 80 covered too, the interceptor gets it.
TEST(SwitchEgress, LetsTheAdvisorThroughOnlyWithAnInterceptor) {
  const Bytes toAdvisor = tcpSegment(kGuest, EgressPolicy::advisorAddress, 40000, 80, SYN, 1);
  EgressHarness harness;
  auto& vm = harness.attach(sandbox(kHostEndpoint443));
  EXPECT_FALSE(harness.forwarded(vm, toAdvisor));  // no interceptor: the policy decides

  auto interceptor = std::make_shared<testing::RecordingInterceptor>();
  harness.vmSwitch->setInterceptor(interceptor, {443});
  EXPECT_TRUE(harness.forwarded(vm, toAdvisor));
  harness.vmSwitch->setInterceptor(interceptor, {80, 443});
  EXPECT_FALSE(harness.forwarded(vm, toAdvisor));
  EXPECT_EQ(interceptor->intercepted().size(), 1u);
  // Without an interceptor the port set is dropped with it.
  harness.vmSwitch->setInterceptor(nullptr, {80, 443});
  // Had the port set survived the removal, the frame would count as intercepted with no
  // interceptor to take it.
  EXPECT_FALSE(harness.forwarded(vm, toAdvisor));
  EXPECT_EQ(interceptor->intercepted().size(), 1u);
}

// Follows one flow through the states of an attestation: refused without a gate, allowed and
// attested, stale after a policy change, denied, then attested again. The running count of gate
// calls shows when the switch relied on its table.
TEST(SwitchEgress, PutsNewConnectionsAndStaleFlowsToTheIdentityGate) {
  EgressHarness harness;
  EgressPolicy policy = rules("default allow");
  policy.enforceBinaries = true;
  auto& vm = harness.attach(policy);
  const Bytes syn = tcpSegment(kGuest, kRemote, 40000, 443, SYN, 5000);
  const Bytes data = tcpSegment(kGuest, kRemote, 40000, 443, PSH | ACK, 5001, 9);

  // No gate: every SYN is refused, unattested later segments keep the rules' verdict.
  EXPECT_FALSE(harness.forwarded(vm, syn));
  EXPECT_EQ(take(*vm.nic).size(), 1u);
  EXPECT_TRUE(harness.forwarded(vm, data));

  testing::FakeIdentityGate gate;
  harness.vmSwitch->setIdentityGate(gate.gate());
  EXPECT_TRUE(harness.forwarded(vm, syn));
  ASSERT_EQ(gate.calls().size(), 1u);
  EXPECT_EQ(gate.calls()[0].isn, 5000u);
  EXPECT_EQ(gate.calls()[0].sourcePort, 40000);
  EXPECT_EQ(gate.calls()[0].profileID, kProfile);
  EXPECT_TRUE(harness.forwarded(vm, data));
  EXPECT_EQ(gate.calls().size(), 1u);  // attested

  // A policy change makes the flow stale: the next segment goes to the gate with the ISN.
  EgressPolicy denying = rules("default deny");
  denying.enforceBinaries = true;
  harness.vmSwitch->setEgressPolicy(denying, vm.handle);
  gate.answer(VMNetSwitch::IdentityGateResult{Verdict::deny, "/usr/bin/nc"});
  harness.takeEvents();
  EXPECT_FALSE(harness.forwarded(vm, data));
  ASSERT_EQ(gate.calls().size(), 2u);
  // The number of the first SYN, taken from the stale entry; the segment itself carries 5001.
  EXPECT_EQ(gate.calls()[1].isn, 5000u);
  EXPECT_EQ(take(*vm.nic).size(), 1u);
  auto events = harness.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].exe, "/usr/bin/nc");
  EXPECT_TRUE(events[0].midFlow);
  // The stale entry stays: an allowing answer attests it under the new generation.
  gate.answer(VMNetSwitch::IdentityGateResult{Verdict::allow, std::nullopt});
  // The first send asks the gate and renews the attestation, the second relies on it, so two sends
  // add one call. Both pass although the rules now deny by default.
  EXPECT_TRUE(harness.forwarded(vm, data));
  EXPECT_TRUE(harness.forwarded(vm, data));
  EXPECT_EQ(gate.calls().size(), 3u);

  // No answer: dropped without reset or event.
  gate.answer(std::nullopt);
  harness.takeEvents();
  EXPECT_FALSE(harness.forwarded(vm, tcpSegment(kGuest, kRemote, 40002, 443, SYN, 1)));
  EXPECT_TRUE(take(*vm.nic).empty());
  EXPECT_TRUE(harness.takeEvents().empty());

  // The interceptor owns the flows of its ports: no gate there.
  auto interceptor = std::make_shared<testing::RecordingInterceptor>();
  harness.vmSwitch->setInterceptor(interceptor, {443});
  EXPECT_FALSE(harness.forwarded(vm, tcpSegment(kGuest, kRemote, 40003, 443, SYN, 1)));
  // The call that got no answer was the fourth; this SYN must not add a fifth.
  EXPECT_EQ(gate.calls().size(), 4u);
  EXPECT_EQ(take(*vm.nic).size(), 1u);  // default deny, not deferred in rule mode
}

// --- events ---

TEST(SwitchEgress, ReportsEachDestinationOnceAMinuteWithRepeatsForNewAllowedConnections) {
  EgressHarness harness;
  auto& vm = harness.attach(rules("default deny\nallow tcp any:443\nallow udp any:53"));
  auto& other = harness.attach(rules("default deny"), kProfile, kSecondMac);
  // Empties both sockets after each frame so that resets and forwarded frames do not pile up.
  auto run = [&](EgressHarness::VM& port, const Bytes& frame) {
    harness.send(port, frame);
    take(*port.nic);
    take(harness.uplink.peer(port.mac));
  };
  const Bytes denied = tcpSegment(kGuest, kRemote, 40000, 80, SYN, 1);
  const Bytes deniedMid = tcpSegment(kGuest, kRemote, 40000, 80, ACK, 1, 1);
  const Bytes opened = tcpSegment(kGuest, kRemote, 40001, 443, SYN, 1);
  const Bytes datagram = udp(kGuest, kRemote, 40002, 53);

  run(vm, denied);
  harness.elapsed += 10;
  run(vm, denied);
  run(vm, deniedMid);
  auto events = harness.takeEvents();
  // The second SYN ten seconds later is swallowed. The ACK has a key of its own, because the
  // mid-flow mark is part of it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].midFlow);
  EXPECT_TRUE(events[1].midFlow);
  // Now 71 seconds after the first report, so the window is over.
  harness.elapsed += 61;
  run(vm, denied);
  ASSERT_EQ(harness.takeEvents().size(), 1u);

  for (int i = 0; i < 3; ++i) run(vm, opened);
  for (int i = 0; i < 3; ++i) run(vm, datagram);
  events = harness.takeEvents();
  // Three SYNs give one first report and two repeats. Three datagrams give a single event, since
  // UDP has no mark of a new connection.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].isRepeat);
  EXPECT_TRUE(events[1].isRepeat);
  EXPECT_TRUE(events[2].isRepeat);
  EXPECT_EQ(events[1].rule, "allow tcp any:443");
  EXPECT_EQ(events[3].proto, 17);

  // A policy change forgets only that port's keys; a new observer forgets all.
  run(other, denied);
  harness.takeEvents();
  harness.vmSwitch->setEgressPolicy(rules("default deny\nallow tcp any:443\nallow udp any:53"), vm.handle);
  run(vm, denied);
  run(other, denied);
  // The first VM's denial is reported again, while the other VM's key is still held and keeps it
  // silent.
  EXPECT_EQ(harness.takeEvents().size(), 1u);
  harness.vmSwitch->setEgressObserver([&](const EgressEvent& event) {
    std::lock_guard lock(harness.mutex);
    harness.events.push_back(event);
  });
  run(other, denied);
  EXPECT_EQ(harness.takeEvents().size(), 1u);
}

// Sends 100,000 SYNs to as many addresses, each adding a report key and an attestation. The clock
// stands still, so no key grows old enough to be pruned and the hard limits must hold by
// themselves.
TEST(SwitchEgress, KeepsBothTablesBoundedWhenAGuestOpensFlowsEverywhere) {
  EgressHarness harness;
  EgressPolicy policy = rules("default allow\ndeny tcp any:9");
  policy.enforceBinaries = true;
  auto& vm = harness.attach(policy);
  harness.vmSwitch->setIdentityGate([](auto&&...) {
    return std::optional<VMNetSwitch::IdentityGateResult>({Verdict::allow, std::nullopt});
  });
  std::atomic<std::size_t> reports{0};
  harness.vmSwitch->setEgressObserver([&](const EgressEvent&) { ++reports; });
  std::size_t peakReported = 0, peakAttested = 0;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    harness.vmSwitch->handleFromVM(vm.port, tcpSegment(kGuest, ip(100, 64, 0, 0) + i, 40000, 443, SYN, i));
    auto sizes = harness.vmSwitch->egressTableSizes();
    peakReported = std::max(peakReported, sizes.reported);
    peakAttested = std::max(peakAttested, sizes.attested);
    // Reads the forwarded frames from time to time so that the uplink socket does not fill up.
    if (i % 4096 == 0) take(harness.uplink.peer(kVMMac));
  }
  EXPECT_EQ(reports.load(), 100000u);
  // The table is cleared before an insert that finds it above the limit, so it can stand one above
  // for a moment.
  EXPECT_LE(peakReported, VMNetSwitch::kEgressSeenLimit + 1);
  // The lower bounds show that the tables really filled; a table that stayed empty would pass the
  // upper ones.
  EXPECT_GT(peakReported, VMNetSwitch::kEgressSeenLimit / 2);
  EXPECT_LE(peakAttested, VMNetSwitch::kAttestedFlowLimit);
  EXPECT_GT(peakAttested, VMNetSwitch::kAttestedFlowLimit / 2);
}

TEST(SwitchEgress, HalvesTheAttestationsToTheMostRecentlyConfirmed) {
  EgressHarness harness;
  // With default deny an attestation is the only thing that lets a later segment through, so
  // forwarding shows whether the entry survived.
  EgressPolicy policy = rules("default deny");
  policy.enforceBinaries = true;
  auto& vm = harness.attach(policy);
  testing::FakeIdentityGate gate;
  harness.vmSwitch->setIdentityGate(gate.gate());
  auto flow = [](std::uint32_t i, std::uint8_t flags) {
    return tcpSegment(kGuest, ip(100, 64, 0, 0) + i, 40000, 443, flags, i, 1);
  };
  for (std::uint32_t i = 0; i < VMNetSwitch::kAttestedFlowLimit; ++i) {
    harness.vmSwitch->handleFromVM(vm.port, flow(i, SYN));
    // One second per flow gives the entries distinct times, so the order of age is clear.
    ++harness.elapsed;
    if (i % 1024 == 0) take(harness.uplink.peer(kVMMac));
  }
  // forwarded() accepts exactly one frame, so the SYNs still queued must go first.
  take(harness.uplink.peer(kVMMac));
  EXPECT_TRUE(harness.forwarded(vm, flow(0, ACK)));  // confirmed: now the most recent
  ++harness.elapsed;
  harness.vmSwitch->handleFromVM(vm.port, flow(VMNetSwitch::kAttestedFlowLimit, SYN));  // the 8193rd
  // Of 8193 entries the median is the 4097th oldest. It and the 4096 before it go, and 4096 stay.
  EXPECT_EQ(harness.vmSwitch->egressTableSizes().attested, VMNetSwitch::kAttestedFlowLimit / 2);
  take(harness.uplink.peer(kVMMac));
  EXPECT_TRUE(harness.forwarded(vm, flow(0, ACK)));
  // The last flow of the filling loop, still among the newest. Flow 0 was the oldest and stays
  // only because its ACK confirmed it.
  EXPECT_TRUE(harness.forwarded(vm, flow(VMNetSwitch::kAttestedFlowLimit - 1, ACK)));
  // Dropped from the table: unattested, so default deny holds.
  EXPECT_FALSE(harness.forwarded(vm, flow(1, ACK)));
}

TEST(SwitchEgress, PrunesReportedKeysOlderThanTheWindowAboveTheThreshold) {
  EgressHarness harness;
  auto& vm = harness.attach(rules("default deny"));
  auto deny = [&](std::uint32_t destination) {
    // Denied UDP gets no reset, so thousands of frames can be sent without reading the VM's
    // socket.
    harness.vmSwitch->handleFromVM(vm.port, udp(kGuest, destination, 40000, 9));
  };
  for (std::uint32_t i = 0; i < 4000; ++i) deny(ip(100, 64, 0, 0) + i);
  harness.elapsed += 61;
  for (std::uint32_t i = 4000; i <= VMNetSwitch::kEgressSeenPruneThreshold; ++i) deny(ip(100, 64, 0, 0) + i);
  // The last insert found exactly the threshold, which is not above it, so no pruning has happened
  // yet.
  EXPECT_EQ(harness.vmSwitch->egressTableSizes().reported, VMNetSwitch::kEgressSeenPruneThreshold + 1);
  deny(ip(100, 65, 0, 0));  // the 8194th key: the 4000 older ones go first
  // 8194 keys less the 4000 that are older than the window leave 4194.
  EXPECT_EQ(harness.vmSwitch->egressTableSizes().reported, VMNetSwitch::kEgressSeenPruneThreshold + 2 - 4000);
  harness.takeEvents();
  deny(ip(100, 64, 0, 0));  // forgotten, so reported again
  EXPECT_EQ(harness.takeEvents().size(), 1u);
}

// --- deny covers all traffic of a port with an active policy ---

TEST(SwitchEgress, DeniesEveryKindOfTrafficThePolicyDoesNotAllow) {
  // The frames below need the gateway's address before the real switches exist, so a spare one is
  // asked for it.
  EgressHarness probe;
  probe.attach(std::nullopt);
  const std::uint32_t gateway = probe.gateway();
  const std::uint32_t peer = gateway + 6;

  // The MAC is broadcast but the IP destination is a remote host; under an active policy the frame
  // must be judged by that address.
  Bytes broadcastSYN = tcpSegment(kGuest, kRemote, 40000, 443, SYN, 1, 0, {}, kBroadcastMac);
  Bytes multicastToRemote = udp(kGuest, kRemote, 40000, 5000, {}, 0x01005e000001);
  // The last address of the gateway's /24, which passes like any other inside it.
  Bytes subnetBroadcast = udp(kGuest, gateway | 0xFF, 40000, 5000, {}, kBroadcastMac);
  struct Case {
    const char* name;
    Bytes frame;
    bool denyAll;     // default deny
    bool allowUDP;    // default deny with "allow udp 203.0.113.0/24"
    bool sandboxed;   // sandbox policy
    bool noPolicy;    // governed, no policy
  };
  const Case cases[] = {
      {"ICMP", icmp(kGuest, kRemote), false, true, false, true},
      {"GRE", ipv4(kGuest, kRemote, 47, Bytes(8, 0)), false, true, false, true},
      {"ESP", ipv4(kGuest, kRemote, 50, Bytes(8, 0)), false, true, false, true},
      {"IP-in-IP", ipv4(kGuest, kRemote, 4, Bytes(20, 0)), false, true, false, true},
      {"broadcast MAC, remote TCP", broadcastSYN, false, false, false, true},
      {"multicast MAC, remote UDP", multicastToRemote, false, true, false, true},
      {"subnet broadcast", subnetBroadcast, true, true, true, true},
      {"gateway DNS over UDP", udp(kGuest, gateway, 40000, 53), true, true, true, true},
      {"gateway DNS over TCP", tcpSegment(kGuest, gateway, 40000, 53, SYN), true, true, true, true},
      {"gateway, other TCP", tcpSegment(kGuest, gateway, 40000, 8080, SYN), false, false, false, true},
      {"gateway, ICMP", icmp(kGuest, gateway), false, false, false, true},
      {"peer VM", tcpSegment(kGuest, peer, 40000, 8080, SYN), true, true, true, true},
  };
  struct Mode {
    const char* name;
    std::optional<EgressPolicy> policy;
    bool Case::*expected;
  };
  // Other protocols are judged as UDP to port 0, so the UDP rule without a port lets ICMP and GRE
  // to the remote network pass. It does not cover the gateway, so ICMP there stays denied.
  const Mode modes[] = {
      {"default deny", rules("default deny"), &Case::denyAll},
      {"allow udp", rules("default deny\nallow udp 203.0.113.0/24"), &Case::allowUDP},
      {"sandbox", sandbox(kHostEndpoint443), &Case::sandboxed},
      {"no policy", std::nullopt, &Case::noPolicy},
  };
  for (const auto& mode : modes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      EgressHarness harness;
      auto& vm = harness.attach(mode.policy);
      // The frames were built for the spare switch's gateway; if this one chose another subnet,
      // the table would not apply.
      ASSERT_EQ(harness.gateway(), gateway);
      // The mode's member pointer picks the column of the row.
      const bool expected = c.*(mode.expected);
      EXPECT_EQ(harness.forwarded(vm, c.frame), expected);
      auto events = harness.takeEvents();
      if (!expected) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].denied);
        // Byte 23 is the protocol in the IP header: the event names the real one, even where the
        // rules judged it as UDP.
        EXPECT_EQ(events[0].proto, c.frame[23]);
      }
    }
  }
  // DHCP client broadcasts still reach the switch's own server.
  EgressHarness harness;
  auto& vm = harness.attach(rules("default deny"));
  // The 236 fixed bytes of a BOOTP message and the four-byte DHCP cookie. The client's MAC goes to
  // offset 28, and the options appended below make it a DISCOVER.
  Bytes bootp(240, 0);
  bootp[0] = 1, bootp[1] = 1, bootp[2] = 6;
  for (int i = 0; i < 6; ++i) bootp[28 + i] = static_cast<std::uint8_t>(kVMMac >> (40 - 8 * i));
  bootp[236] = 99, bootp[237] = 130, bootp[238] = 83, bootp[239] = 99;
  bootp.insert(bootp.end(), {53, 1, 1, 255});
  // False because the switch answers the broadcast itself and does not send it out.
  EXPECT_FALSE(harness.forwarded(vm, udp(0, 0xFFFFFFFF, 68, 67, bootp, kBroadcastMac)));
  EXPECT_EQ(take(*vm.nic).size(), 1u);  // the offer
  EXPECT_TRUE(harness.takeEvents().empty());
}

// --- bad input ---

TEST(SwitchEgress, PassesOrDropsMalformedHeadersWithoutReadingPastThem) {
  // Each row breaks the frame just short of a length the code needs. Too little header to find the
  // ports means that the frame passes unjudged; with the ports readable, default deny applies.
  EgressHarness harness;
  auto& vm = harness.attach(rules("default deny"));
  Bytes base = tcpSegment(kGuest, kRemote, 40000, 443, SYN, 1);
  struct Case {
    const char* name;
    Bytes frame;
    bool forwarded;
  };
  // Cut to 36 bytes the ports are incomplete, as they end at 38. Cut to 40 they can be read, but
  // the flags byte at 47 cannot.
  auto cut = [](Bytes frame, std::size_t size) {
    frame.resize(size);
    return frame;
  };
  // Four words give 16 bytes, less than the smallest IP header. Fifteen give 60, which with
  // Ethernet needs 74 bytes where the frame has 54.
  auto ihl = [](Bytes frame, std::uint8_t words) {
    frame[14] = static_cast<std::uint8_t>(0x40 | words);
    return frame;
  };
  const Case cases[] = {
      {"IPv4 header cut", cut(base, 30), true},
      {"IHL below 20", ihl(base, 4), true},
      {"IHL past the frame", ihl(base, 15), true},
      {"ports cut", cut(base, 36), true},
      {"TCP header cut after the ports", cut(base, 40), false},  // judged; no reset without flags
      {"IPv6 header cut", cut(ipv6Udp(ipv6To({0x20, 0x01}), 443), 40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness.forwarded(vm, c.frame), c.forwarded);
    // Nothing may come back to the VM, not even for the denied row: without the flags no form of
    // reset can be chosen.
    EXPECT_TRUE(take(*vm.nic).empty());
  }
}

}  // namespace
}  // namespace halcyte
