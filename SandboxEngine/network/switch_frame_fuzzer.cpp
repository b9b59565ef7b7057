// Feeds arbitrary frames into the switch's frame paths from a VM port and from
// the uplink. The first byte picks the path and whether the frame carries the
// port's own source MAC (so that it gets past the spoofing check).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/net/datagram_socket_interface.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/vmnet_switch.h"

using namespace halcyte;

namespace {

constexpr VMNetSwitch::MAC kPortMACs[2] = {0x020000000001, 0x020000000002};

struct Fixture {
  UserDefaults defaults{""};
  std::unique_ptr<VMNetSwitch> vmSwitch;
  UniqueFd uplinkPeer;

  Fixture() {
    VMNetSwitch::Environment environment;
    environment.makeUplink = [this](const VmnetSubnet&) -> Result<std::unique_ptr<PacketInterface>, std::string> {
      auto pair = createDatagramSocketPair(1 << 16);
      if (!pair) return fail(std::string("socketpair"));
      uplinkPeer = std::move(pair->second);  // never read: sends to it are dropped when full
      return std::unique_ptr<PacketInterface>(new DatagramSocketInterface(std::move(pair->first)));
    };
    environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    vmSwitch->configure(true, true, std::nullopt);
    for (auto mac : kPortMACs) vmSwitch->attachPort(mac);
    vmSwitch->allowCDPPeer("02:00:00:00:00:01", "02:00:00:00:00:02");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> frame(data + 1, data + size);
  const int port = control & 1;
  if ((control & 2) && frame.size() >= 12) {
    for (int i = 0; i < 6; ++i) frame[6 + i] = static_cast<std::uint8_t>(kPortMACs[port] >> (40 - 8 * i));
  }
  if (control & 4) {
    fixture.vmSwitch->handleFromUplink(frame);
  } else {
    fixture.vmSwitch->handleFromVM(port, frame);
  }
  return 0;
}
