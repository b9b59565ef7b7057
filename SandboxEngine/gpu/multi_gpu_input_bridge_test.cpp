// The multi-display input bridge against a socketpair guest on the fake
// clock: the wire lines with their clamping, coalescing, focus and release,
// overflow, stop, and reconnection every 0.5 s.

#include "SandboxEngine/gpu/multi_gpu_input_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>

#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// The guest's end: every line the host wrote so far.
struct Guest {
  UniqueFd end;
  // Bytes after the last line feed, kept until the rest of their line arrives.
  std::string pending;
  // Reads without blocking until nothing is left, then cuts off the whole lines. Lines are handed
  // out once, so a second call returns only newer ones.
  std::vector<std::string> lines() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(end.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending.append(buffer, std::size_t(n));
    std::vector<std::string> out;
    for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
      out.push_back(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
    return out;
  }
  // recv gives 0 only at the end of the stream, and -1 while the host is open but silent. Unread
  // data would lose a byte here and give false, so call lines() first.
  bool closedByHost() {
    char byte;
    return ::recv(end.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }
};

class MultiGPUInputBridgeTest : public ::testing::Test {
 protected:
  // Until this is called, connection attempts fail. A reconnection replaces guest.end with the new
  // socket's end.
  void guestListens() {
    device.guestListens(MultiGPUInputBridge::vsockPort, [this](UniqueFd end) { guest.end = std::move(end); });
  }
  // The constructor starts the attempt, but its outcome is posted to the clock, so runPending()
  // must run before the bridge counts as connected.
  std::unique_ptr<MultiGPUInputBridge> connected() {
    guestListens();
    auto bridge = std::make_unique<MultiGPUInputBridge>(device, clock);
    clock.runPending();
    EXPECT_TRUE(bridge->isConnected());
    return bridge;
  }
  static void motion(MultiGPUInputBridge& b, int display, double x, double y, int buttons = 0) {
    b.send(display, x, y, buttons, false, 0, 0, true);
  }

  testing::FakeMainExecutor clock;
  testing::FakeSocketDevice device;
  Guest guest;
};

TEST_F(MultiGPUInputBridgeTest, writesOneSortedLinePerEventWithClampedValues) {
  auto bridge = connected();
  // Mask 15 keeps its low three bits and becomes 7, x 1.7 becomes 1.0, y -0.2 becomes 0.0.
  bridge->send(0, 1.7, -0.2, 15, false, 0, 5000, false);
  bridge->send(3, 0.25, 0.5, 1, true, -9000, 0, false);
  // Display 15 is the highest allowed, and the negative zero must arrive as 0.0.
  bridge->send(15, -0.0, 1.0, 2, false, 1.5, -2.5, true);
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{
                               R"({"buttons":7,"display":0,"wheelY":2048.0,"x":1.0,"y":0.0})",
                               R"({"buttons":1,"display":3,"focus":true,"wheelX":-2048.0,"x":0.25,"y":0.5})",
                               R"({"buttons":2,"display":15,"wheelX":1.5,"wheelY":-2.5,"x":0.0,"y":1.0})",
                           }));

  // Out of range or not finite: nothing is sent and the last position stays.
  const double nan = std::nan("");
  // Each call has one bad value, so each check is tried by itself.
  bridge->send(16, 0.1, 0.1, 1, false, 0, 0, false);
  bridge->send(-1, 0.1, 0.1, 1, false, 0, 0, false);
  bridge->send(2, nan, 0.1, 1, false, 0, 0, false);
  bridge->send(2, 0.1, INFINITY, 1, false, 0, 0, false);
  bridge->send(2, 0.1, 0.1, 1, false, nan, 0, false);
  EXPECT_TRUE(guest.lines().empty());
  // The release shows the stored position: still display 15 at 0.0, 1.0, untouched by the ignored
  // calls.
  bridge->release();
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{R"({"buttons":0,"display":15,"x":0.0,"y":1.0})"}));
}

TEST_F(MultiGPUInputBridgeTest, coalescesUnsentMotionButKeepsButtonsWheelsAndFocus) {
  MultiGPUInputBridge bridge(device, clock);  // the agent is not there yet
  clock.runPending();
  motion(bridge, 0, 0.1, 0.1);
  motion(bridge, 0, 0.2, 0.2);
  motion(bridge, 0, 0.3, 0.3);
  EXPECT_EQ(bridge.outgoing().frameCount(), 1u) << "three motions, one frame with the last position";
  bridge.send(0, 0.3, 0.3, 1, false, 0, 0, false);  // a press between motions
  motion(bridge, 0, 0.4, 0.4, 1);
  bridge.send(0, 0.5, 0.5, 1, true, 0, 0, true);  // motion with focus: not merged
  motion(bridge, 0, 0.6, 0.6, 1);
  bridge.send(0, 0.6, 0.6, 1, false, 0, 3, true);  // motion with a wheel: not merged
  // Three motions make one frame; the press, the motion after it, the focus event, the next motion
  // and the wheel event add five. A motion never merges into a frame that is not plain motion.
  EXPECT_EQ(bridge.outgoing().frameCount(), 6u);

  guestListens();
  clock.advance(500ms);  // the next attempt finds the agent
  ASSERT_TRUE(bridge.isConnected());
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{
                               R"({"buttons":0,"display":0,"x":0.3,"y":0.3})",
                               R"({"buttons":1,"display":0,"x":0.3,"y":0.3})",
                               R"({"buttons":1,"display":0,"x":0.4,"y":0.4})",
                               R"({"buttons":1,"display":0,"focus":true,"x":0.5,"y":0.5})",
                               R"({"buttons":1,"display":0,"x":0.6,"y":0.6})",
                               R"({"buttons":1,"display":0,"wheelY":3.0,"x":0.6,"y":0.6})",
                           }));
}

TEST_F(MultiGPUInputBridgeTest, focusReleasesHeldButtonsAndCentresOnANewDisplay) {
  auto bridge = connected();
  motion(*bridge, 1, 0.2, 0.7);
  // No button is held, so no release comes first, and the same display keeps its position 0.2,
  // 0.7.
  bridge->focus(1);
  bridge->focus(4);
  bridge->send(4, 0.9, 0.1, 2, true, 0, 0, false);
  // Button 2 is still held on display 4, so two lines follow: the release there at 0.9, 0.1, then
  // the focus at the centre of display 5.
  bridge->focus(5);
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{
                               R"({"buttons":0,"display":1,"x":0.2,"y":0.7})",
                               R"({"buttons":0,"display":1,"focus":true,"x":0.2,"y":0.7})",
                               R"({"buttons":0,"display":4,"focus":true,"x":0.5,"y":0.5})",
                               R"({"buttons":2,"display":4,"focus":true,"x":0.9,"y":0.1})",
                               R"({"buttons":0,"display":4,"x":0.9,"y":0.1})",  // released first
                               R"({"buttons":0,"display":5,"focus":true,"x":0.5,"y":0.5})",
                           }));
  bridge->focus(16);
  EXPECT_TRUE(guest.lines().empty());
}

TEST_F(MultiGPUInputBridgeTest, anOverflowLeavesExactlyOneReleaseFrame) {
  MultiGPUInputBridge bridge(device, clock);
  clock.runPending();
  // Nobody listens and none of these frames may merge, so all 256 stay queued.
  for (int i = 0; i < 256; ++i) bridge.send(2, 0.25, 0.75, 1, false, 0, i + 1, false);
  ASSERT_EQ(bridge.outgoing().frameCount(), 256u);
  bridge.send(2, 0.5, 0.5, 1, false, 0, 0, false);  // the 257th
  // The refused press is dropped with the 256 older frames. Its position was stored before
  // queueing, so the release is at 0.5, 0.5 and not at 0.25, 0.75.
  ASSERT_EQ(bridge.outgoing().frameCount(), 1u);
  EXPECT_EQ(bridge.outgoing().frame(0), R"({"buttons":0,"display":2,"x":0.5,"y":0.5})"
                                        "\n");
  guestListens();
  clock.advance(500ms);
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{R"({"buttons":0,"display":2,"x":0.5,"y":0.5})"}));
}

TEST_F(MultiGPUInputBridgeTest, stopWritesAReleaseClosesAndIgnoresEverythingAfter) {
  auto bridge = connected();
  bridge->send(7, 0.1, 0.2, 4, false, 0, 0, false);
  // The clock is not advanced before the lines are read, so the release must have been written
  // within stop() itself.
  bridge->stop();
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{R"({"buttons":4,"display":7,"x":0.1,"y":0.2})",
                                                     R"({"buttons":0,"display":7,"x":0.1,"y":0.2})"}));
  EXPECT_TRUE(guest.closedByHost());
  EXPECT_FALSE(bridge->isConnected());
  bridge->send(7, 0.5, 0.5, 1, false, 0, 0, false);
  bridge->focus(1);
  bridge->release();
  EXPECT_EQ(bridge->outgoing().frameCount(), 0u);
  // Ten retry delays pass, and neither a retry nor a flush timer may be left.
  clock.advance(5s);
  EXPECT_EQ(clock.activeTimerCount(), 0u);
}

TEST_F(MultiGPUInputBridgeTest, retriesEveryHalfSecondAndResendsAfterAWriteError) {
  MultiGPUInputBridge bridge(device, clock);
  clock.runPending();
  EXPECT_EQ(bridge.connectAttempts(), 1);
  bridge.send(0, 0.5, 0.5, 1, false, 0, 0, false);
  // The send finds no connection and connects at once, cancelling the waiting retry. The 500 ms
  // therefore start again, which the steps of 499 ms and 1 ms check.
  EXPECT_EQ(bridge.connectAttempts(), 2) << "an event tries at once";
  clock.advance(499ms);
  EXPECT_EQ(bridge.connectAttempts(), 2);
  clock.advance(1ms);
  EXPECT_EQ(bridge.connectAttempts(), 3);
  clock.advance(2s);
  // Two seconds hold four retries of 500 ms, so 3 becomes 7.
  EXPECT_EQ(bridge.connectAttempts(), 7) << "every 0.5 s, without limit";
  EXPECT_FALSE(bridge.isConnected());
  EXPECT_EQ(bridge.outgoing().frameCount(), 1u) << "events wait for the agent";

  guestListens();
  clock.advance(500ms);
  ASSERT_TRUE(bridge.isConnected());
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{R"({"buttons":1,"display":0,"x":0.5,"y":0.5})"}));

  // The agent goes away: the write fails, the frame stays queued and goes to the next agent.
  guest.end.reset();
  bridge.send(0, 0.6, 0.6, 0, false, 0, 0, false);
  // The failed write drops the connection within send(). The new attempt has already started, but
  // its outcome waits for runPending().
  EXPECT_FALSE(bridge.isConnected());
  clock.runPending();
  ASSERT_TRUE(bridge.isConnected()) << "the agent still listens: reconnected at once";
  // Only the new event arrives: the earlier press was written in full and had left the queue.
  EXPECT_EQ(guest.lines(), (std::vector<std::string>{R"({"buttons":0,"display":0,"x":0.6,"y":0.6})"}));
}

TEST_F(MultiGPUInputBridgeTest, aFullSocketRetriesAfterFiveMilliseconds) {
  auto bridge = connected();
  int sent = 0;
  // Each send drains at once, so a frame stays queued only when the socket takes no more. The
  // limit of 100000 ends the loop should that never happen.
  while (bridge->outgoing().frameCount() == 0 && sent < 100000) {
    bridge->send(0, 0.5, 0.5, 1, false, 0, ++sent, false);
  }
  ASSERT_GT(bridge->outgoing().frameCount(), 0u) << "the socket filled up";
  // Reading makes room in the socket. A line written only in part is not counted yet; it waits in
  // `pending`.
  const std::size_t received = guest.lines().size();
  clock.advance(5ms);
  EXPECT_EQ(bridge->outgoing().frameCount(), 0u) << "drained once the guest read";
  // The two counts add up to the number sent, so a frame cut by the full socket went on where it
  // stopped, with none lost or doubled.
  EXPECT_EQ(received + guest.lines().size(), std::size_t(sent));
}

}  // namespace
}  // namespace halcyte
