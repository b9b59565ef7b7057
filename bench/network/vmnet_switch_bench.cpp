// Frames per second through the switch (port to uplink, port to port) and
// DHCP exchanges per second, against the raw socketpair loop measured in the
// same run; the streamed rows also against a bare relay over the same two
// hops, which shows what the switch's own per-frame work costs. Throughput streams frames from one thread to another; latency
// sends one frame and waits for it, so it is dominated by thread wake-ups.
// The streamed switch rows keep three threads busy (the sender, the port's
// reader, the drain) where the raw stream keeps two: on fewer than three free
// cores they measure how the scheduler shares them as much as the switch.

#include <cstdlib>
#include <map>
#include <vector>

#include "Platform/net/datagram_socket_interface.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/dhcp_server.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "bench/network/frame_bench.h"

using namespace halcyte;
using namespace halcyte::bench;

namespace {

constexpr int kFrames = 100000;
constexpr int kStreamedFrames = 300000;
constexpr VMNetSwitch::MAC kFirst = 0x020000000001, kSecond = 0x020000000002;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Bench {
  UserDefaults defaults{""};
  std::map<VMNetSwitch::MAC, std::unique_ptr<DatagramSocketInterface>> outside;  // each port's uplink peer
  std::unique_ptr<VMNetSwitch> vmSwitch;
  std::unique_ptr<DatagramSocketInterface> first, second;

  explicit Bench(bool bridgePeers) {
    VMNetSwitch::Environment environment;
    environment.makeUplink = [this](const VMNetSwitch::UplinkRequest& request)
        -> Result<std::unique_ptr<PacketInterface>, std::string> {
      auto pair = createDatagramSocketPair();
      check(pair.ok());
      outside[request.guestMAC] = std::make_unique<DatagramSocketInterface>(std::move(pair->second));
      return std::unique_ptr<PacketInterface>(new DatagramSocketInterface(std::move(pair->first)));
    };
    environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    vmSwitch->configure(true, bridgePeers, std::nullopt);
    first = std::make_unique<DatagramSocketInterface>(UniqueFd(::dup(*vmSwitch->attachPort(kFirst))));
    second = std::make_unique<DatagramSocketInterface>(UniqueFd(::dup(*vmSwitch->attachPort(kSecond))));
  }
};

std::vector<std::uint8_t> frameTo(VMNetSwitch::MAC destination, VMNetSwitch::MAC source, std::size_t size) {
  std::vector<std::uint8_t> frame(size, 0x5a);
  for (int i = 0; i < 6; ++i) {
    frame[i] = static_cast<std::uint8_t>(destination >> (40 - 8 * i));
    frame[6 + i] = static_cast<std::uint8_t>(source >> (40 - 8 * i));
  }
  frame[12] = 0x88;
  frame[13] = 0xb5;
  return frame;
}

// A stream of frames into a port, drained where it is forwarded.
double streamed(DatagramSocketInterface& from, DatagramSocketInterface& to, const std::vector<std::uint8_t>& frame) {
  return streamedFramesPerSecond(from.fd(), to.fd(), frame, kStreamedFrames);
}

// Send one frame into a port and wait for it where it is forwarded.
double through(DatagramSocketInterface& from, DatagramSocketInterface& to, const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> buffer(kEthernetMaxFrame);
  return framesPerSecond(
      [&] {
        check(from.send(frame).ok());
        check(to.receive(buffer).ok());
      },
      kFrames);
}

std::vector<std::uint8_t> discover(VMNetSwitch::MAC client) {
  std::vector<std::uint8_t> frame(14 + 20 + 8 + 244, 0);
  for (int i = 0; i < 6; ++i) {
    frame[i] = 0xFF;
    frame[6 + i] = frame[42 + 28 + i] = static_cast<std::uint8_t>(client >> (40 - 8 * i));
  }
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[23] = 17;
  frame[37] = 67;
  frame[42] = 1;
  const std::uint8_t tail[] = {99, 130, 83, 99, 53, 1, 1, 255};
  std::copy(std::begin(tail), std::end(tail), frame.begin() + 42 + 236);
  return frame;
}


// The outside host the port -> uplink frames go to.
constexpr VMNetSwitch::MAC kOutside = 0x0200000000F0;

// A switch whose first port has learned where the outside host lives.
std::unique_ptr<Bench> uplinkBench() {
  auto bench = std::make_unique<Bench>(false);
  check(bench->outside[kFirst]->send(frameTo(kFirst, kOutside, 64)).ok());
  std::vector<std::uint8_t> buffer(kEthernetMaxFrame);
  check(bench->first->receive(buffer).ok());
  return bench;
}

// A bridged switch that has learned both ports.
std::unique_ptr<Bench> bridgedBench() {
  auto bench = std::make_unique<Bench>(true);
  check(bench->second->send(frameTo(kOutside, kSecond, 64)).ok());
  std::vector<std::uint8_t> buffer(kEthernetMaxFrame);
  check(bench->outside[kSecond]->receive(buffer).ok());
  return bench;
}

}  // namespace

int main() {
  std::printf("throughput (a stream of frames, drained by another thread)\n");
  printHeaderWithRelay();
  for (std::size_t size : {kSmallFrame, kFullFrame}) {
    double raw = rawSocketpairStream(size, kStreamedFrames);
    double relay = relayedStream(size, kStreamedFrames);
    printRowWithRelay("raw socketpair stream", size, raw, raw, relay);
    printRowWithRelay("bare relay over two socketpairs", size, relay, raw, relay);
    {
      auto bench = uplinkBench();
      printRowWithRelay("switch port -> uplink", size,
                        streamed(*bench->first, *bench->outside[kFirst], frameTo(kOutside, kFirst, size)), raw, relay);
    }
    {
      auto bench = bridgedBench();
      printRowWithRelay("switch port -> port (bridged)", size,
                        streamed(*bench->first, *bench->second, frameTo(kSecond, kFirst, size)), raw, relay);
    }
  }
  std::printf("\nlatency (one frame at a time, waited for; against a socketpair echoed by another thread)\n");
  printHeader();
  for (std::size_t size : {kSmallFrame, kFullFrame}) {
    double raw = rawRelayLoop(size, kFrames);
    printRow("raw socketpair echo thread", size, raw, raw);
    {
      auto bench = uplinkBench();
      printRow("switch port -> uplink", size, through(*bench->first, *bench->outside[kFirst], frameTo(kOutside, kFirst, size)),
               raw);
    }
    {
      auto bench = bridgedBench();
      printRow("switch port -> port (bridged)", size, through(*bench->first, *bench->second, frameTo(kSecond, kFirst, size)),
               raw);
    }
  }
  {
    double raw = rawRelayLoop(DHCPServer::kReplyFrameSize, kFrames);
    Bench bench(false);
    printRow("DHCP DISCOVER -> OFFER", DHCPServer::kReplyFrameSize, through(*bench.first, *bench.first, discover(kFirst)), raw);
  }
  return 0;
}
