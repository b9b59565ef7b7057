#include "SandboxEngine/network/network_refresh_bridge.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

const std::string kRefresh = "{\"type\":\"refresh\"}\n";

class NetworkRefreshBridgeTest : public ::testing::Test {
 protected:
  // The guest end of a new connection, once the bridge has taken it.
  UniqueFd connect() {
    auto guest = device.connectFromGuest(NetworkRefreshBridge::kPort);
    EXPECT_TRUE(guest);
    executor.runPending();
    return guest ? std::move(*guest) : UniqueFd();
  }
  // Everything the host sent on `guest` so far.
  static std::string received(int guest) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::recv(guest, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  testing::FakeMainExecutor executor;
  testing::FakeSocketDevice device;
  std::shared_ptr<NetworkRefreshBridge> bridge = NetworkRefreshBridge::create(executor, device);
};

// A refresh with no agent is dropped, not kept for a later connection; one
// with an agent sends exactly the JSON object and a line feed.
TEST_F(NetworkRefreshBridgeTest, SendsRefreshOnlyToAConnectedAgent) {
  bridge->refresh();
  UniqueFd guest = connect();
  EXPECT_TRUE(bridge->isAgentConnected());
  EXPECT_EQ(received(guest.get()), "");
  bridge->refresh();
  EXPECT_EQ(received(guest.get()), kRefresh);
}

// A second connection replaces the first; the first one's late end leaves
// the second in place.
TEST_F(NetworkRefreshBridgeTest, ANewConnectionReplacesTheCurrentOne) {
  UniqueFd first = connect();
  UniqueFd second = connect();
  first.reset();
  for (int i = 0; i < 20; ++i) executor.runPending();
  ASSERT_TRUE(bridge->isAgentConnected());
  bridge->refresh();
  EXPECT_EQ(received(second.get()), kRefresh);
}

// A guest flooding the channel is read and discarded; the connection stays.
// When the agent closes its end, the bridge notices.
TEST_F(NetworkRefreshBridgeTest, DiscardsGuestInputAndNoticesTheEnd) {
  UniqueFd guest = connect();
  std::string block(64 * 1024, 'x');
  std::size_t sent = 0;
  ASSERT_TRUE(testing::waitUntil([&] {
    ssize_t n = ::send(guest.get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    return sent >= 16u * 1024 * 1024;
  }));
  bridge->refresh();
  EXPECT_EQ(received(guest.get()), kRefresh);

  guest.reset();
  EXPECT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return !bridge->isAgentConnected();
  }));
}

TEST_F(NetworkRefreshBridgeTest, StopRemovesTheListenerAndTheConnection) {
  UniqueFd guest = connect();
  bridge->stop();
  EXPECT_FALSE(bridge->isAgentConnected());
  EXPECT_FALSE(device.hasListener(NetworkRefreshBridge::kPort));
  char byte;
  EXPECT_EQ(::recv(guest.get(), &byte, 1, 0), 0) << "the host closed its end";
  bridge->refresh();  // dropped without a crash
}

// End to end over the loopback machine's hybrid-vsock device.
TEST(NetworkRefreshBridgeOnLoopbackVM, TheGuestAgentReceivesTheCommand) {
  testing::FakeMainExecutor executor;
  testing::LoopbackVM vm(executor);
  ASSERT_TRUE(vm.boot());
  auto bridge = NetworkRefreshBridge::create(executor, vm.socketDevice());
  int channel = vm.guestConnect(NetworkRefreshBridge::kPort);
  ASSERT_GE(channel, 0);
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return bridge->isAgentConnected();
  }));
  bridge->refresh();
  EXPECT_TRUE(vm.waitForGuestReceived(channel, kRefresh));
  bridge->stop();
}

}  // namespace
}  // namespace halcyte
