/*
 * Drives the pinch-zoom bridge on a hand-stepped executor and a fake socket device, then reads
 * back the JSON messages the device received. Message spacing is checked to the nanosecond by
 * advancing the executor's time by hand. The last test leaves the bridge aside and fills a
 * device's delivery queue directly.
 */
#include "BrowserBridges/tabs-input/gesture_bridge.h"

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/input_agent_test_support.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::json;

class GestureBridgeTest : public ::testing::Test {
 protected:
  testing::FakeMainExecutor main_;
  testing::InputAgentDevice device_;
  // Must stay declared after main_ and device_, from which it is built: members are constructed in
  // order and destroyed in reverse.
  GestureBridge bridge_{device_, main_};
};

TEST_F(GestureBridgeTest, FirstStepAtOnceThenOneMessagePerSixtieth) {
  bridge_.sendPinchZoom(0.1, 10, 20);
  main_.runPending();
  auto first = device_.messages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (Json{{"type", "wheel"}, {"x", "10"}, {"y", "20"}, {"deltaX", "0"}, {"deltaY", "-15.0"},
                            {"ctrl", "1"}}));
  main_.advance(milliseconds(5));
  // Three steps inside one interval of 16,666,666 ns merge into one message: 0.02 + 0.03 + 0.05 =
  // 0.1, times -150 gives -15.0. The position is that of the last step, (-3, 4).
  bridge_.sendPinchZoom(0.02, 1, 1);
  main_.advance(milliseconds(5));
  bridge_.sendPinchZoom(0.03, 2, 2);
  bridge_.sendPinchZoom(0.05, -3, 4);
  EXPECT_EQ(device_.messages().size(), 1u);
  // 10 ms have passed since the first message, so this stops 1 ns short of the interval and the
  // next advance lands on it.
  main_.advance(std::chrono::nanoseconds(1'000'000'000 / 60) - milliseconds(10) - std::chrono::nanoseconds(1));
  EXPECT_EQ(device_.messages().size(), 1u);
  main_.advance(std::chrono::nanoseconds(1));
  auto all = device_.messages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["deltaY"], "-15.0");
  EXPECT_EQ(all[1]["x"], "-3");
  EXPECT_EQ(all[1]["y"], "4");
}

TEST_F(GestureBridgeTest, SmallSumsWaitAndCarryOver) {
  // 0.00005 alone stays pending; adding 0.00007 makes 0.00012, which goes out as -0.018. Exactly
  // 0.0001 still waits.
  const std::pair<std::vector<double>, std::vector<std::string>> cases[] = {
      {{0.00005}, {}},
      {{0.00005, 0.00007}, {"-0.018"}},
      {{0.0001}, {}},
      {{-0.05}, {"7.5"}},
  };
  for (const auto& [steps, expected] : cases) {
    testing::InputAgentDevice device;
    GestureBridge bridge(device, main_);
    for (double step : steps) {
      bridge.sendPinchZoom(step, 0, 0);
      // Longer than one sixtieth of a second, so the spacing never holds back the next step.
      main_.advance(milliseconds(20));
    }
    std::vector<std::string> got;
    for (const auto& m : device.messages()) got.push_back(m["deltaY"]);
    EXPECT_EQ(got, expected) << steps.size();
  }
}

TEST_F(GestureBridgeTest, TargetProviderAndDeliveryGate) {
  bridge_.routing.targetProvider = [] { return std::optional<std::string>(); };
  bridge_.sendPinchZoom(0.5, 0, 0);
  main_.runPending();
  EXPECT_EQ(device_.connections(5007), 0u);
  EXPECT_EQ(bridge_.pendingMagnification(), 0);  // cleared all the same

  std::vector<std::function<void()>> held;
  bridge_.routing.targetProvider = [] { return std::optional<std::string>("TAB-1"); };
  bridge_.routing.deliveryGate = [&](std::function<void()> deliver) { held.push_back(std::move(deliver)); };
  main_.advance(milliseconds(20));
  bridge_.sendPinchZoom(0.5, 0, 0);
  main_.runPending();
  // The gate has only stored the delivery; no connection opens until held[0]() runs it.
  EXPECT_EQ(device_.connections(5007), 0u);
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  main_.runPending();
  auto m = device_.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["targetId"], "TAB-1");
}

// Deliveries of one device are serial: each connects only after the
// previous one closed, in order; a full queue drops the excess with a line.
TEST_F(GestureBridgeTest, DeliveriesAreSerialAndBounded) {
  LogCapture log;
  auto delivery = GuestInputDelivery::forDevice(device_, main_);
  EXPECT_EQ(delivery, GuestInputDelivery::forDevice(device_, main_));
  const std::size_t total = GuestInputDelivery::kMaxQueued + 10;
  std::size_t accepted = 0;
  // The executor does not run during this loop, so the first message stays in flight: 256 wait
  // behind it, 257 of 266 are accepted and 9 are dropped.
  for (std::size_t i = 0; i < total; ++i) accepted += delivery->deliver("{\"n\":\"" + std::to_string(i) + "\"}");
  EXPECT_EQ(accepted, GuestInputDelivery::kMaxQueued + 1);  // one in flight
  EXPECT_TRUE(log.contains("[GuestInput] input agent queue full (256), dropping a message\n"));
  main_.runPending();
  auto m = device_.messages();
  ASSERT_EQ(m.size(), accepted);
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i]["n"], std::to_string(i));
  EXPECT_FALSE(device_.overlapped());
}

}  // namespace
}  // namespace halcyte
