#include "SandboxEngine/bridges/scroll_bridge.h"

#include <gtest/gtest.h>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

class ScrollBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.guestListens(ScrollBridge::vsockPort, [this](UniqueFd connection) {
      connections_.push_back(std::move(connection));
    });
  }
  std::unique_ptr<ScrollBridge> make(bool natural) {
    host_.scrolling = natural;
    return std::make_unique<ScrollBridge>(device_, main_, host_, defaults_);
  }

  testing::FakeMainExecutor main_;
  testing::FakeSocketDevice device_;
  testing::FakeHostSettings host_;
  UserDefaults defaults_{""};
  std::vector<UniqueFd> connections_;

  // Each message is its own connection, read to the end of the stream.
  std::vector<std::string> messages() {
    while (texts_.size() < connections_.size()) texts_.push_back(testing::receive(connections_[texts_.size()]));
    return texts_;
  }
  std::vector<std::string> texts_;
};

TEST_F(ScrollBridgeTest, DirectionFollowsNaturalScrolling) {
  make(true)->handle(50);
  make(false)->handle(50);
  make(true)->handle(-50);
  make(false)->handle(-72);
  EXPECT_EQ(messages(), (std::vector<std::string>{"down 2\n", "up 2\n", "up 2\n", "down 3\n"}));
}

// Small deltas accumulate; a send drops the remainder below one step.
TEST_F(ScrollBridgeTest, Accumulation) {
  auto bridge = make(true);
  bridge->handle(20);
  EXPECT_TRUE(connections_.empty());
  EXPECT_EQ(bridge->pendingPixels(), 20);
  bridge->handle(10);  // no message yet, so no pacing: at once
  EXPECT_EQ(messages(), (std::vector<std::string>{"down 1\n"}));
  EXPECT_EQ(bridge->pendingPixels(), 0) << "the 6 points left over are dropped";
}

// Within 1/60 s of a send, further deltas make one scheduled flush.
TEST_F(ScrollBridgeTest, Pacing) {
  auto bridge = make(false);
  bridge->handle(24);
  ASSERT_EQ(connections_.size(), 1u);
  for (int i = 0; i < 5; ++i) bridge->handle(24);
  EXPECT_EQ(connections_.size(), 1u);
  EXPECT_EQ(main_.activeTimerCount(), 1u);
  main_.advance(ScrollBridge::kMinInterval);
  EXPECT_EQ(messages(), (std::vector<std::string>{"up 1\n", "up 5\n"}));
  EXPECT_EQ(main_.activeTimerCount(), 0u);
  bridge->handle(1e308);
  bridge->handle(1e308);  // infinite once summed
  main_.advance(ScrollBridge::kMinInterval);
  EXPECT_EQ(messages().back(), "up 1000000\n");
}

}  // namespace
}  // namespace halcyte
