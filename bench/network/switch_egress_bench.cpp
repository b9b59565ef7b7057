// Frames per second through the switch's egress stage, port to uplink, for
// mid-flow TCP segments to an allowed destination whose name the port's DNS
// cache holds: under a 100-rule rule-mode policy (the allowing rule last) and
// under a sandbox policy, against a port of the same switch with no policy,
// measured in the same run.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"
#include "Platform/net/datagram_socket_interface.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/dns_snoop.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "bench/network/frame_bench.h"

using namespace halcyte;
using namespace halcyte::bench;

namespace {

constexpr int kStreamedFrames = 200000;
// Both addresses are plain integers with the first octet in the top byte; segment() splits them
// from the top down.
constexpr std::uint32_t kGuest = 0xC0A84005;        // 192.168.64.5
constexpr std::uint32_t kDestination = 0xCB00710A;  // 203.0.113.10
const char* kDestinationName = "api.example.com";

void check(bool ok) {
  if (!ok) std::abort();
}

EgressPolicy hundredRules() {
  std::string text = "default deny\n";
  for (int i = 0; i < 50; ++i) text += "deny tcp host" + std::to_string(i) + ".example.net:443\n";
  for (int i = 0; i < 49; ++i) text += "deny tcp 10." + std::to_string(i) + ".0.0/16\n";
  text += "allow tcp api.example.com:443\n";
  auto policy = EgressPolicy::parse(text);
  check(policy.ok() && policy.value().rules.size() == 100);
  return policy.value();
}

EgressPolicy sandboxPolicy() {
  // The api entry fits the frames that segment() builds, by host and by port 443; the wildcard and
  // the updates entry do not.
  auto parsed = VizaRovavPolicy::parse(
      "version: 1\n"
      "network_policies:\n"
      "  api:\n"
      "    endpoints:\n"
      "      - host: api.example.com\n"
      "        port: 443\n"
      "      - host: \"*.cdn.example.org\"\n"
      "        port: 443\n"
      "  updates:\n"
      "    endpoints:\n"
      "      - host: updates.example.com\n"
      "        port: 80\n");
  check(parsed.ok());
  return EgressPolicy(std::move(parsed).value());
}

struct Bench {
  // Declared before vmSwitch because the switch is given a pointer to it. Members are destroyed in
  // reverse order, so the switch goes first.
  UserDefaults defaults{""};
  std::map<VMNetSwitch::MAC, std::unique_ptr<DatagramSocketInterface>> outside;  // each port's uplink peer
  std::unique_ptr<VMNetSwitch> vmSwitch;

  Bench() {
    VMNetSwitch::Environment environment;
    // Captures this, so a Bench must stay at its address while the switch can still call it. The
    // switch gets one end of the pair, and the other is kept under the guest's MAC for main() to
    // drain.
    environment.makeUplink = [this](const VMNetSwitch::UplinkRequest& request)
        -> Result<std::unique_ptr<PacketInterface>, std::string> {
      auto pair = createDatagramSocketPair();
      check(pair.ok());
      outside[request.guestMAC] = std::make_unique<DatagramSocketInterface>(std::move(pair->second));
      return std::unique_ptr<PacketInterface>(new DatagramSocketInterface(std::move(pair->first)));
    };
    // Both lookups answer with empty sets, so the networks of the machine running the benchmark do
    // not enter the result.
    environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    vmSwitch->configure(true, false, std::nullopt);
  }

  // A governed port with `policy` whose DNS cache knows the destination's name.
  std::unique_ptr<DatagramSocketInterface> port(VMNetSwitch::MAC mac, std::optional<EgressPolicy> policy) {
    auto handle = vmSwitch->attachPort(mac, UUID::random(), std::move(policy));
    check(handle.has_value());
    auto snoop = std::make_shared<DNSPortSnoop>();
    vmSwitch->setDNSSnoop(*handle, snoop);  // the policy makes it forget what it knew
    // Has to follow setDNSSnoop, which clears the cache; a name recorded earlier would be lost and
    // the policies could not tie the address to it.
    snoop->cache().record(kDestination, kDestinationName, 3600, true, DNSSnoopCache::Clock::now());
    // The interface owns a duplicate, so closing it leaves the descriptor behind the handle open.
    return std::make_unique<DatagramSocketInterface>(UniqueFd(::dup(*handle)));
  }
};

// A mid-flow TCP segment (ACK with data) of `size` bytes from the guest.
std::vector<std::uint8_t> segment(VMNetSwitch::MAC source, std::size_t size) {
  // Bytes not set below keep the 0x5a filler, the IP and TCP checksums among them. The size must
  // be at least 48, as index 47 is written.
  std::vector<std::uint8_t> frame(size, 0x5a);
  for (int i = 0; i < 6; ++i) {
    // Writes the top byte first: shift 40 gives 0x02 for i = 0, and shift 0 gives 0xF0 for i = 5.
    frame[i] = static_cast<std::uint8_t>(0x0200000000F0 >> (40 - 8 * i));
    frame[6 + i] = static_cast<std::uint8_t>(source >> (40 - 8 * i));
  }
  // EtherType 0x0800 is IPv4, and 0x45 means version 4 with a 20-byte header, so TCP starts at 14
  // + 20 = 34.
  frame[12] = 0x08;
  frame[13] = 0x00;
  frame[14] = 0x45;
  frame[15] = 0;
  // The IP total length leaves out the 14-byte Ethernet header: a 1514-byte frame gives 1500,
  // stored as 0x05 0xDC.
  frame[16] = static_cast<std::uint8_t>((size - 14) >> 8);
  frame[17] = static_cast<std::uint8_t>(size - 14);
  // Clears the fragment flags and offset. The filler would read as a nonzero offset, making this a
  // later fragment, which carries no port numbers.
  frame[20] = frame[21] = 0;
  frame[22] = 64;
  frame[23] = 6;
  for (int i = 0; i < 4; ++i) {
    frame[26 + i] = static_cast<std::uint8_t>(kGuest >> (24 - 8 * i));
    frame[30 + i] = static_cast<std::uint8_t>(kDestination >> (24 - 8 * i));
  }
  frame[34] = 40000 >> 8;
  frame[35] = 40000 & 0xFF;
  frame[36] = 443 >> 8;
  frame[37] = 443 & 0xFF;
  // A data offset of five words, a 20-byte TCP header without options. With SYN clear in the next
  // byte, the segment does not open a connection.
  frame[46] = 0x50;
  frame[47] = 0x18;  // PSH ACK
  return frame;
}

}  // namespace

int main() {
  // Line buffering shows each row as soon as it is measured, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("port -> uplink, mid-flow TCP to an allowed destination (a stream, drained by another thread)\n");
  std::printf("%-34s %6s %14s %12s\n", "policy", "bytes", "frames/s", "vs no policy");
  constexpr VMNetSwitch::MAC kPlain = 0x020000000001, kRules = 0x020000000002, kSandbox = 0x020000000003;
  Bench bench;
  // The ports are attached before the loop because outside[mac] yields an empty pointer for a MAC
  // without an uplink, and the loop dereferences it.
  auto plain = bench.port(kPlain, std::nullopt);
  auto ruled = bench.port(kRules, hundredRules());
  auto sandboxed = bench.port(kSandbox, sandboxPolicy());
  for (std::size_t size : {kSmallFrame, kFullFrame}) {
    // This rate divides the two policy rates of the same size, so a ratio below 1 is the slowdown:
    // 600000 against 800000 frames/s prints 0.75x.
    double none = streamedFramesPerSecond(plain->fd(), bench.outside[kPlain]->fd(), segment(kPlain, size),
                                          kStreamedFrames);
    std::printf("%-34s %6zu %14.0f %11.2fx\n", "no policy", size, none, 1.0);
    double rules = streamedFramesPerSecond(ruled->fd(), bench.outside[kRules]->fd(), segment(kRules, size),
                                           kStreamedFrames);
    std::printf("%-34s %6zu %14.0f %11.2fx\n", "rule mode, 100 rules", size, rules, rules / none);
    double sandbox = streamedFramesPerSecond(sandboxed->fd(), bench.outside[kSandbox]->fd(), segment(kSandbox, size),
                                             kStreamedFrames);
    std::printf("%-34s %6zu %14.0f %11.2fx\n", "sandbox policy", size, sandbox, sandbox / none);
  }
  return 0;
}
