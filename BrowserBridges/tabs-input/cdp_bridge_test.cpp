/*
 * Drives the bridge with a fake device and a fake main executor, where a guest connection reaches
 * the pool once runPending() has run the posted hand-over. The tests check readiness, order, the
 * cap and stop() through pool sizes and through bytes or closure seen at the guest's end. Step
 * strings such as "++-" spell out the connects and dequeues of a scenario.
 */
#include "BrowserBridges/tabs-input/cdp_bridge.h"

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/tab_bridge_test_support.h"

namespace halcyte {
namespace {

using testing::peerClosed;

class CDPBridgeTest : public ::testing::Test {
 protected:
  CDPBridgeTest() {
    bridge_.onReady = [this] { ++readyCalls_; };
  }

  // A guest connection, pooled once the main sequence ran. Steps: '+' a
  // guest connects, '-' a consumer dequeues.
  void run(std::string_view steps) {
    for (char step : steps) {
      if (step == '+') {
        auto guest = device_.connectFromGuest(CDPBridge::vsockPort);
        ASSERT_TRUE(guest);
        guests_.push_back(std::move(*guest));
        main_.runPending();
      } else {
        auto taken = bridge_.dequeueConnection();
        if (taken) taken_.push_back(std::move(*taken));
      }
    }
  }

  // Members are built in this order: the log capture must exist before bridge_, whose constructor
  // logs the listening line that FirstInFirstOut looks for, and bridge_ needs the device and the
  // executor.
  LogCapture log_;
  testing::FakeMainExecutor main_;
  testing::FakeSocketDevice device_;
  CDPBridge bridge_{device_, main_};
  std::vector<UniqueFd> guests_;
  std::vector<UniqueFd> taken_;
  int readyCalls_ = 0;
};

TEST_F(CDPBridgeTest, ReadinessNeedsTwoPooledAtOnceAndIsReportedOnce) {
  struct Case {
    const char* steps;
    std::size_t pool;
    bool ready;
    int readyCalls;
  };
  // "+-+" passes through sizes 1, 0, 1 and so never becomes ready. "++--++" reaches two twice but
  // reports once, and "+++---" stays ready with an empty pool.
  const Case cases[] = {
      {"+", 1, false, 0},
      {"++", 2, true, 1},
      {"+-+", 1, false, 0},
      {"++--++", 2, true, 1},
      {"+++---", 0, true, 1},
  };
  for (const auto& c : cases) {
    // A fresh device and bridge for each case, since readiness never goes back to false.
    testing::FakeSocketDevice device;
    CDPBridge bridge(device, main_);
    int calls = 0;
    bridge.onReady = [&] { ++calls; };
    std::vector<UniqueFd> keep;
    for (char step : std::string_view(c.steps)) {
      if (step == '+') {
        // Keeps the guest's end open for the rest of the case.
        keep.push_back(std::move(*device.connectFromGuest(CDPBridge::vsockPort)));
        main_.runPending();
      } else {
        ASSERT_TRUE(bridge.dequeueConnection()) << c.steps;
      }
    }
    EXPECT_EQ(bridge.poolSize(), c.pool) << c.steps;
    EXPECT_EQ(bridge.isReady(), c.ready) << c.steps;
    EXPECT_EQ(calls, c.readyCalls) << c.steps;
  }
}

// Connections come out in arrival order, untouched; an empty pool answers none.
TEST_F(CDPBridgeTest, FirstInFirstOut) {
  run("+++---");
  ASSERT_EQ(taken_.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Guest 0 sends a, guest 1 b and guest 2 c; reading the same letter from the connection taken
    // at that position proves the order.
    ASSERT_TRUE(testing::sendAll(guests_[i], std::string(1, char('a' + i))));
    EXPECT_EQ(testing::receive(taken_[i], 1), std::string(1, char('a' + i)));
  }
  EXPECT_FALSE(bridge_.dequeueConnection());
  EXPECT_TRUE(log_.contains("[CDPBridge] vsock pool listening on port 5200\n"));
  EXPECT_TRUE(log_.contains("[CDPBridge] dequeued vsock (pool: 0 remaining)\n"));
}

// The pool is capped: one connection more closes the oldest.
TEST_F(CDPBridgeTest, CapClosesTheOldest) {
  // 18 connections against a cap of 16: guests 0 and 1 are pushed out, which leaves guest 2 as the
  // oldest for the dequeue below.
  for (std::size_t i = 0; i < CDPBridge::kMaxPooledConnections + 2; ++i) run("+");
  EXPECT_EQ(bridge_.poolSize(), CDPBridge::kMaxPooledConnections);
  EXPECT_TRUE(peerClosed(guests_[0], 2000));
  EXPECT_TRUE(peerClosed(guests_[1], 2000));
  run("-");
  ASSERT_TRUE(testing::sendAll(guests_[2], "x"));
  EXPECT_EQ(testing::receive(taken_[0], 1), "x");
}

TEST_F(CDPBridgeTest, StopClosesThePoolButNotTakenConnections) {
  // The dequeue takes guest 0, so guests 1 and 2 are still pooled when stop() runs.
  run("+++-");
  bridge_.stop();
  EXPECT_FALSE(device_.hasListener(CDPBridge::vsockPort));
  EXPECT_FALSE(bridge_.dequeueConnection());
  EXPECT_TRUE(peerClosed(guests_[1], 2000));
  EXPECT_TRUE(peerClosed(guests_[2], 2000));
  ASSERT_TRUE(testing::sendAll(guests_[0], "y"));
  EXPECT_EQ(testing::receive(taken_[0], 1), "y");
  // Readiness records that two were once pooled together, so stop() leaves it set.
  EXPECT_TRUE(bridge_.isReady());
  bridge_.stop();  // harmless
}

// A connection accepted on the device's queue but handed over after stop()
// is closed, not pooled.
TEST_F(CDPBridgeTest, ConnectionArrivingAfterStopIsClosed) {
  // No runPending() yet: the hand-over is still queued on the main executor when stop() runs.
  auto guest = device_.connectFromGuest(CDPBridge::vsockPort);
  ASSERT_TRUE(guest);
  bridge_.stop();
  main_.runPending();
  EXPECT_EQ(bridge_.poolSize(), 0u);
  EXPECT_TRUE(peerClosed(*guest, 2000));
}

}  // namespace
}  // namespace halcyte
