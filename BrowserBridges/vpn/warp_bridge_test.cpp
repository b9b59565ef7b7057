/*
 * Checks that a WarpBridge listens once built, asks a connecting guest for its status, adopts the
 * state reported back and releases its port on stop.
 */
#include "BrowserBridges/vpn/warp_bridge.h"

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

// The WARP channel: its port and tag on the shared VPN agent design.
TEST(WarpBridge, ListensOnItsPortAndLogsWithItsTag) {
  testing::FakeMainExecutor main;
  WorkerPool workers(1);
  testing::FakeSocketDevice device;
  WarpBridge bridge(device, main, workers);
  EXPECT_TRUE(device.hasListener(5700));
  // The capture starts before the guest connects, so that the connection's log line falls inside
  // it.
  LogCapture log;
  auto agent = device.connectFromGuest(5700);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return bridge.isAgentConnected(); }));
  // 18 bytes are the 17 of the object plus its line feed.
  EXPECT_EQ(testing::receive(*agent, 18), "{\"type\":\"status\"}\n");
  EXPECT_TRUE(log.contains("[WarpBridge] guest connected (fd="));
  ASSERT_TRUE(testing::sendAll(*agent, "{\"type\":\"status\",\"state\":\"not_installed\"}\n"));
  ASSERT_TRUE(testing::pumpUntil(main, [&] { return bridge.state() == VPNConnectionState::notInstalled(); }));
  bridge.stop();
  EXPECT_FALSE(device.hasListener(5700));
}

}  // namespace
}  // namespace halcyte
