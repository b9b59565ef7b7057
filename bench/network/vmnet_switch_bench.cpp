// Frames per second through the switch (port to uplink, port to port) and
// DHCP exchanges per second, against the raw socketpair loop measured in the
// same run.

#include <cstdlib>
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
constexpr VMNetSwitch::MAC kFirst = 0x020000000001, kSecond = 0x020000000002;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Bench {
  UserDefaults defaults{""};
  std::unique_ptr<DatagramSocketInterface> outside;
  std::unique_ptr<VMNetSwitch> vmSwitch;
  std::unique_ptr<DatagramSocketInterface> first, second;

  explicit Bench(bool bridgePeers) {
    VMNetSwitch::Environment environment;
    environment.makeUplink = [this](const VmnetSubnet&) -> Result<std::unique_ptr<PacketInterface>, std::string> {
      auto pair = createDatagramSocketPair();
      check(pair.ok());
      outside = std::make_unique<DatagramSocketInterface>(std::move(pair->second));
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

}  // namespace

int main() {
  printHeader();
  for (std::size_t size : {kSmallFrame, kFullFrame}) {
    double raw = rawSocketpairLoop(size, kFrames);
    printRow("raw socketpair send/recv", size, raw, raw);
    {
      Bench bench(false);
      // Teach the switch where the outside host lives, then time port -> uplink.
      auto learn = frameTo(kFirst, 0x0200000000F0, 64);
      check(bench.outside->send(learn).ok());
      std::vector<std::uint8_t> buffer(kEthernetMaxFrame);
      check(bench.first->receive(buffer).ok());
      printRow("switch port -> uplink", size, through(*bench.first, *bench.outside, frameTo(0x0200000000F0, kFirst, size)), raw);
    }
    {
      Bench bench(true);
      check(bench.second->send(frameTo(0x0200000000F0, kSecond, 64)).ok());
      std::vector<std::uint8_t> buffer(kEthernetMaxFrame);
      check(bench.outside->receive(buffer).ok());
      printRow("switch port -> port (bridged)", size, through(*bench.first, *bench.second, frameTo(kSecond, kFirst, size)), raw);
    }
  }
  {
    double raw = rawSocketpairLoop(DHCPServer::kReplyFrameSize, kFrames);
    Bench bench(false);
    printRow("DHCP DISCOVER -> OFFER", DHCPServer::kReplyFrameSize, through(*bench.first, *bench.first, discover(kFirst)), raw);
  }
  return 0;
}
