/*
 * Runs a pointer bridge against a fake socket device and a fake main executor, and reads what
 * arrives at the guest's end. A test queues updates with send(), moves the bridge on with
 * runPending() or advance(), then compares the received lines byte for byte. The fixture's
 * connection list also shows when the bridge has reconnected.
 */
#include "SandboxEngine/bridges/guest_pointer_bridge.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

class GuestPointerBridgeTest : public ::testing::Test {
 protected:
  // The guest's pointer agent: every host connection, in order.
  void guestListens() {
    // Storing the descriptor keeps the guest's end open; letting it go here would close the
    // connection under the bridge.
    device_.guestListens(GuestPointerBridge::vsockPort, [this](UniqueFd connection) {
      connections_.push_back(std::move(connection));
    });
  }
  std::string lines(std::size_t connection) { return testing::receive(connections_.at(connection), SIZE_MAX, 50); }

  testing::FakeMainExecutor main_;
  testing::FakeSocketDevice device_;
  UserDefaults defaults_{""};
  std::vector<UniqueFd> connections_;
};

TEST_F(GuestPointerBridgeTest, MotionIsCappedAndTheLastPositionWins) {
  guestListens();
  GuestPointerBridge bridge(device_, main_, defaults_);
  main_.runPending();
  ASSERT_TRUE(bridge.isConnected());

  // All three fall within one slot, so only the last, 0.3 and 0.25, is written.
  bridge.send(0.1, 0.1, 0, false);
  bridge.send(0.2, 0.2, 0, false);
  bridge.send(0.3, 0.25, 0, false);
  EXPECT_EQ(lines(0), "") << "motion waits for its slot";
  main_.advance(GuestPointerBridge::kMotionInterval);
  EXPECT_EQ(lines(0), "{\"x\":0.3,\"y\":0.25,\"buttons\":0}\n");

  bridge.send(0.4, 0.4, 0, false);
  // Out-of-range input is brought in bounds: -0.3 becomes 0.0, 1.7 becomes 1.0, and the mask 9
  // (binary 1001) keeps its low three bits, which gives 1. The waiting 0.4 position is never
  // written.
  bridge.send(-0.3, 1.7, 9, true);  // cancels the scheduled flush and goes at once
  EXPECT_EQ(lines(0), "{\"x\":0.0,\"y\":1.0,\"buttons\":1}\n");
  bridge.send(NAN, 0.5, 0, true);
  bridge.send(0.5, INFINITY, 0, true);
  // Negative zero must come out as plain 0.0, and a small value in exponent form.
  bridge.send(-0.0, 0.00001, 0, true);
  main_.advance(1s);
  EXPECT_EQ(lines(0), "{\"x\":0.0,\"y\":1e-05,\"buttons\":0}\n") << "non-finite positions are dropped";
  EXPECT_EQ(main_.activeTimerCount(), 0u);
}

// A guest that stops reading: once 256 updates wait, the transport counts as
// dead, and the next connection first hears every button released.
TEST_F(GuestPointerBridgeTest, BacklogReconnectsWithButtonsReleased) {
  guestListens();
  GuestPointerBridge bridge(device_, main_, defaults_);
  main_.runPending();
  ASSERT_EQ(connections_.size(), 1u);
  LogCapture log;
  int sent = 0;
  // The count bounds the loop in case no reconnect happens. Buttons alternate between 1 and 2, so
  // each update is a button change.
  while (connections_.size() == 1 && sent < 100000) {
    bridge.send((sent % 100) / 100.0, 0.5, 1 + sent % 2, true);
    ++sent;
    main_.runPending();
  }
  ASSERT_EQ(connections_.size(), 2u);
  main_.runPending();
  EXPECT_TRUE(log.contains("[GPU pointer] transport backlog exceeded; reconnecting\n"));
  // The counter has already moved past the last update: with sent at 301, that update was number
  // 300, whose x is 0.0.
  double lastX = ((sent - 1) % 100) / 100.0;
  std::string first = lines(1);
  EXPECT_EQ(first.substr(0, first.find('\n') + 1),
            "{\"x\":" + PointerWireQueue::formatDouble(lastX) + ",\"y\":0.5,\"buttons\":0}\n");
  EXPECT_TRUE(bridge.isConnected());
}

TEST_F(GuestPointerBridgeTest, GivesUpAfterSixtyAttempts) {
  GuestPointerBridge bridge(device_, main_, defaults_);  // nothing listens
  main_.runPending();
  // One hundred delays outlast the sixty attempts, so the count must have stopped by itself.
  for (int i = 0; i < 100; ++i) main_.advance(GuestPointerBridge::kRetryDelay);
  EXPECT_EQ(bridge.retryCount(), GuestPointerBridge::kMaxConnectAttempts);
  EXPECT_EQ(main_.activeTimerCount(), 0u);
  bridge.send(0.5, 0.5, 1, true);  // queued; connect() refuses
  EXPECT_EQ(bridge.retryCount(), GuestPointerBridge::kMaxConnectAttempts);
  EXPECT_EQ(bridge.outgoing().frameCount(), 1u);

  // A guest that starts listening later is reached only by a new bridge.
  guestListens();
  main_.advance(10s);
  EXPECT_TRUE(connections_.empty());
}

TEST_F(GuestPointerBridgeTest, ConnectsAfterFailuresAndSendsWhatWaited) {
  GuestPointerBridge bridge(device_, main_, defaults_);
  main_.runPending();
  bridge.send(0.5, 0.5, 1, true);
  main_.advance(GuestPointerBridge::kRetryDelay);
  guestListens();
  // The update queued before any connection existed goes out on this retry, and success sets the
  // count back to 0.
  main_.advance(GuestPointerBridge::kRetryDelay);
  ASSERT_EQ(connections_.size(), 1u);
  EXPECT_EQ(lines(0), "{\"x\":0.5,\"y\":0.5,\"buttons\":1}\n");
  EXPECT_EQ(bridge.retryCount(), 0);
  bridge.stop();
  EXPECT_FALSE(bridge.isConnected());
  EXPECT_TRUE(testing::peerClosed(connections_[0]));
  bridge.send(0.1, 0.1, 0, true);
  EXPECT_EQ(bridge.outgoing().frameCount(), 0u);
}

}  // namespace
}  // namespace halcyte
