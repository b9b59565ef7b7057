/*
 * A fake device plays the guest's end and a fake executor runs the posted hand-over when told to,
 * so the pool can be checked step by step. The fixture makes a listening bridge for each test, and
 * guestConnects() returns the guest's descriptor so that a test can see what the host did with its
 * end.
 */
#include "SandboxEngine/vm/shell_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "Platform/core/log.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

bool closedByHost(const UniqueFd& guestEnd) {
  pollfd p{guestEnd.get(), POLLIN, 0};
  char c;
  // At end of file poll reports the socket readable and read returns 0; waiting data would return
  // 1, and a connection still open and silent makes poll return 0 after one second.
  return ::poll(&p, 1, 1000) == 1 && ::read(guestEnd.get(), &c, 1) == 0;
}

struct Shell : ::testing::Test {
  testing::FakeMainExecutor executor;
  testing::FakeSocketDevice device;
  std::shared_ptr<ShellBridge> bridge = ShellBridge::create(executor, device);

  UniqueFd guestConnects() {
    auto guest = device.connectFromGuest(ShellBridge::kPort);
    EXPECT_TRUE(guest);
    // The listener merely posts the connection; accept() runs in this call.
    executor.runPending();
    return guest ? std::move(*guest) : UniqueFd();
  }
};

TEST_F(Shell, HandsConnectionsOutInArrivalOrderAndIsReadyOnce) {
  int readyCalls = 0;
  bridge->setOnReady([&] { ++readyCalls; });
  std::vector<UniqueFd> guests;
  for (int i = 0; i < 3; ++i) guests.push_back(guestConnects());
  EXPECT_EQ(readyCalls, 1);
  EXPECT_EQ(bridge->poolSize(), 3u);
  for (auto& guest : guests) {
    auto host = bridge->dequeueConnection();
    ASSERT_TRUE(host);
    ASSERT_EQ(::write(host->get(), "x", 1), 1);  // the pair proves the order
    char c = 0;
    ASSERT_EQ(::read(guest.get(), &c, 1), 1);
  }
  EXPECT_FALSE(bridge->dequeueConnection());
  EXPECT_TRUE(bridge->isReady());
}

// A guest that opens connections without end cannot exhaust the host's descriptors.
TEST_F(Shell, ClosesConnectionsBeyondThePoolCap) {
  std::vector<UniqueFd> guests;
  for (std::size_t i = 0; i < ShellBridge::kMaxPooledConnections; ++i) guests.push_back(guestConnects());
  UniqueFd surplus = guestConnects();
  EXPECT_EQ(bridge->poolSize(), ShellBridge::kMaxPooledConnections);
  EXPECT_TRUE(closedByHost(surplus));
}

TEST_F(Shell, StopRemovesTheListenerAndKeepsReadiness) {
  UniqueFd guest = guestConnects();
  LogCapture log;
  bridge->flushPool();
  EXPECT_TRUE(closedByHost(guest));
  bridge->stop();
  EXPECT_EQ(bridge->poolSize(), 0u);
  EXPECT_TRUE(bridge->isReady());
  EXPECT_FALSE(device.hasListener(ShellBridge::kPort));
  EXPECT_FALSE(device.connectFromGuest(ShellBridge::kPort));
  // In debug mode flushPool() and stop() log lines of their own, so silence is expected only
  // without it.
  if (!halcyteDebug()) {
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
}  // namespace halcyte
