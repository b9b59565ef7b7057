// Feeds arbitrary frames into the switch's frame paths from a VM port and from
// that port's uplink. The first byte picks the port (bits 0 and 3: two
// ungoverned, one under a rule-mode policy, one under a strict sandbox
// policy), whether the frame carries the port's own source MAC (bit 1, to get
// past the spoofing check), the path (bit 2) and how many seconds the switch's
// clock moves on (bits 5-7). An interceptor, an identity
// gate and an egress observer are installed; each reads everything it is given.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/net/datagram_socket_interface.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/network/vmnet_switch.h"

using namespace halcyte;

namespace {

constexpr VMNetSwitch::MAC kPortMACs[4] = {0x020000000001, 0x020000000002, 0x020000000003, 0x020000000004};

std::uint8_t sum(std::span<const std::uint8_t> bytes) {
  std::uint8_t total = 0;
  for (std::uint8_t byte : bytes) total = static_cast<std::uint8_t>(total + byte);
  return total;
}

// Reads every byte it is handed, so that a packet cut wrong shows.
class ReadingInterceptor final : public VMNetTCPInterceptor {
 public:
  void interceptPacket(int, const std::optional<UUID>&, std::span<const std::uint8_t> ipPacket) override {
    checksum += sum(ipPacket);
  }
  void portClosed(int) override {}
  void flowDenied(int, std::span<const std::uint8_t> ipPacket) override { checksum += sum(ipPacket); }
  std::atomic<std::uint8_t> checksum{0};
};

EgressPolicy rulePolicy() {
  auto policy = EgressPolicy::parse(
      "default deny\n"
      "allow tcp *.example.com:443\n"
      "allow udp 203.0.113.0/24:53\n"
      "deny web api.example.com read-only\n"
      "allow any 198.51.100.0/24\n");
  return policy.ok() ? policy.value() : EgressPolicy();
}

EgressPolicy sandboxPolicy() {
  auto parsed = VizaRovavPolicy::parse(
      "version: 1\n"
      "network_policies:\n"
      "  api:\n"
      "    endpoints:\n"
      "      - host: api.example.com\n"
      "        port: 443\n"
      "      - host: 203.0.113.9\n"
      "        port: 22\n");
  EgressPolicy policy = parsed.ok() ? EgressPolicy(std::move(parsed).value()) : EgressPolicy();
  policy.enforceBinaries = true;
  return policy;
}

struct Fixture {
  UserDefaults defaults{""};
  std::unique_ptr<VMNetSwitch> vmSwitch;
  std::vector<UniqueFd> uplinkPeers;
  std::atomic<std::int64_t> elapsed{0};
  std::shared_ptr<ReadingInterceptor> interceptor = std::make_shared<ReadingInterceptor>();
  std::atomic<std::size_t> events{0};

  Fixture() {
    VMNetSwitch::Environment environment;
    environment.makeUplink = [this](const VMNetSwitch::UplinkRequest&)
        -> Result<std::unique_ptr<PacketInterface>, std::string> {
      auto pair = createDatagramSocketPair(1 << 16);
      if (!pair) return fail(std::string("socketpair"));
      uplinkPeers.push_back(std::move(pair->second));  // never read: sends to it are dropped when full
      return std::unique_ptr<PacketInterface>(new DatagramSocketInterface(std::move(pair->first)));
    };
    environment.hostClassCOctets = [] { return std::set<std::uint8_t>{}; };
    environment.host172Networks = [] { return std::set<std::uint32_t>{}; };
    environment.defaults = &defaults;
    environment.clock = [this] { return VMNetSwitch::TimePoint(std::chrono::seconds(1'900'000'000 + elapsed.load())); };
    vmSwitch = std::make_unique<VMNetSwitch>(std::move(environment));
    vmSwitch->configure(true, true, std::nullopt);
    vmSwitch->attachPort(kPortMACs[0]);
    vmSwitch->attachPort(kPortMACs[1]);
    vmSwitch->attachPort(kPortMACs[2], UUID::random(), rulePolicy());
    vmSwitch->attachPort(kPortMACs[3], UUID::random(), sandboxPolicy());
    vmSwitch->allowCDPPeer("02:00:00:00:00:01", "02:00:00:00:00:02");
    vmSwitch->setInterceptor(interceptor, {443, 8443});
    // Answers by the source port: allow, deny with an executable, or nothing.
    vmSwitch->setIdentityGate([](const UUID&, std::uint16_t sourcePort, VMNetSwitch::IPv4, std::uint16_t,
                                 std::optional<std::uint32_t>, const std::vector<std::string>& hostnames,
                                 const EgressPolicy&) -> std::optional<VMNetSwitch::IdentityGateResult> {
      if (!hostnames.empty() && hostnames.front().empty()) return std::nullopt;
      switch (sourcePort % 3) {
        case 0:
          return VMNetSwitch::IdentityGateResult{EgressPolicy::Verdict::allow, std::nullopt};
        case 1:
          return VMNetSwitch::IdentityGateResult{EgressPolicy::Verdict::deny, "/usr/bin/nc"};
        default:
          return std::nullopt;
      }
    });
    vmSwitch->setEgressObserver([this](const EgressEvent& event) {
      events += event.hostnames.size() + (event.rule ? event.rule->size() : 0) + (event.exe ? event.exe->size() : 0);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> frame(data + 1, data + size);
  const int port = (control & 1) | (control & 8) >> 2;
  fixture.elapsed += control >> 5;
  if ((control & 2) && frame.size() >= 12) {
    for (int i = 0; i < 6; ++i) frame[6 + i] = static_cast<std::uint8_t>(kPortMACs[port] >> (40 - 8 * i));
  }
  if (control & 4) {
    fixture.vmSwitch->handleFromUplink(port, frame);
  } else {
    fixture.vmSwitch->handleFromVM(port, frame);
  }
  return 0;
}
