// The guest-agent bridges end to end on a LoopbackMachine: the simulated
// guest reaches them over hybrid vsock, as an agent would in a VM.

#include <gtest/gtest.h>

#include "Platform/core/asio_main_executor.h"
#include "SandboxEngine/bridges/keyboard_bridge.h"
#include "SandboxEngine/bridges/wireguard_bridge.h"
#include "testing/fake_host_settings.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A listening bridge: the agent connects, is asked for its state, reports it,
// and is switched off; stop() closes its channel.
TEST(BridgesOverLoopback, AVPNAgentConnectsAndIsDriven) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  WireGuardBridge bridge(vm.socketDevice(), executor);
  std::vector<VPNConnectionState> states;
  bridge.onStateChanged = [&](const VPNConnectionState& state) { states.push_back(state); };
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(WireGuardBridge::kPort);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(executor.runUntil([&] { return bridge.isAgentConnected(); }, 10s));
  ASSERT_TRUE(vm.waitForGuestReceived(channel, "{\"type\":\"status\"}\n"));
  vm.guestSend(channel, R"({"type":"status","state":"connected"})");
  ASSERT_TRUE(executor.runUntil([&] { return bridge.state().isConnected(); }, 10s));
  bridge.toggle();
  ASSERT_TRUE(vm.waitForGuestReceived(channel, "{\"type\":\"status\"}\n{\"type\":\"disable\"}\n"));
  vm.guestSend(channel, R"({"type":"disable","ok":true})");
  ASSERT_TRUE(executor.runUntil([&] { return !bridge.busy(); }, 10s));
  EXPECT_EQ(states, (std::vector<VPNConnectionState>{VPNConnectionState::connected(),
                                                      VPNConnectionState::disconnected()}));
  bridge.stop();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(channel));
}

// A connecting bridge: the host opens a connection to the guest's port,
// writes the layout name and closes.
TEST(BridgesOverLoopback, TheKeyboardLayoutReachesAListeningGuest) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  ASSERT_TRUE(vm.boot());
  ASSERT_TRUE(vm.guestListen(KeyboardBridge::vsockPort));
  testing::FakeHostSettings host;
  host.layout = "de:nodeadkeys";
  UserDefaults defaults("");
  KeyboardBridge bridge(vm.socketDevice(), executor, std::nullopt, host, defaults);
  int channel = vm.waitForGuestAccepted(KeyboardBridge::vsockPort);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(vm.waitForGuestReceived(channel, "de:nodeadkeys"));
  EXPECT_TRUE(vm.waitForGuestChannelClosed(channel));
}

}  // namespace
}  // namespace halcyte
