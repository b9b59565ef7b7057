// Frames per second from a VM through the frame filter and the switch to the
// uplink, against the switch alone, for minimal and full Ethernet frames. The
// filter runs with LAN isolation and an allow-list on, so every frame is
// judged.

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "SandboxEngine/network/network_filter.h"
#include "SandboxEngine/network/network_frames_test_support.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "bench/network/frame_bench.h"
#include "testing/fake_uplink.h"

using namespace halcyte;
using namespace halcyte::test_frames;

namespace {

constexpr int kFrames = 100000;
constexpr std::uint64_t kFilteredMac = 0x02686c630043;

// A TCP frame to port 443 on the internet, padded to `size` bytes.
Bytes frameOfSize(std::size_t size, std::uint64_t sourceMac) {
  Bytes frame = tcp(ip(192, 168, 64, 2), ip(93, 184, 216, 34), 40000, 443);
  frame.resize(size, 0x5a);
  for (int i = 0; i < 6; ++i) frame[6 + i] = static_cast<std::uint8_t>(sourceMac >> (40 - 8 * i));
  return frame;
}

double throughSwitch(int vmEnd, int uplinkEnd, const Bytes& frame) {
  std::vector<std::uint8_t> buffer(70000);
  return bench::framesPerSecond(
      [&] {
        if (::send(vmEnd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) std::abort();
        if (::recv(uplinkEnd, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(frame.size())) std::abort();
      },
      kFrames);
}

}  // namespace

int main() {
  testing::FakeUplink uplink;
  VMNetSwitch::Environment environment;
  environment.makeUplink = uplink.factory();
  environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
  VMNetSwitch networkSwitch(std::move(environment));
  auto plainPort = networkSwitch.attachPort(kVMMac);
  auto filteredPort = networkSwitch.attachPort(kFilteredMac);
  if (!plainPort || !filteredPort) {
    std::fprintf(stderr, "cannot attach switch ports\n");
    return 1;
  }
  HostNetworkInfo host{ip(192, 168, 1, 1), 0xFFFFFF00, ip(192, 168, 1, 0), {ip(192, 168, 1, 1)}};
  auto filter = NetworkFilter::create(host, {}, std::nullopt, std::nullopt,
                                      NetworkFilter::SwitchPort{&networkSwitch, *filteredPort});
  if (!filter) return 1;
  filter->activateFiltering();
  filter->activatePortFiltering("80,443,8000-8100");

  bench::printHeader();
  for (std::size_t size : {bench::kSmallFrame, bench::kFullFrame}) {
    double raw = bench::rawSocketpairLoop(size, kFrames);
    double alone = throughSwitch(*plainPort, uplink.peer(kVMMac).fd(), frameOfSize(size, kVMMac));
    double filtered =
        throughSwitch(filter->vmFileHandle(), uplink.peer(kFilteredMac).fd(), frameOfSize(size, kFilteredMac));
    bench::printRow("raw socketpair", size, raw, raw);
    bench::printRow("switch alone", size, alone, raw);
    bench::printRow("filter + switch", size, filtered, raw);
    std::printf("%-34s %6zu %14s %11.2fx\n", "  filter + switch vs switch alone", size, "", alone / filtered);
  }
  filter->stop();
  return 0;
}
