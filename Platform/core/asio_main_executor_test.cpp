#include "Platform/core/asio_main_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Timers fire in due order, a cancelled timer never fires, and a repeating
// timer keeps firing until it cancels itself.
TEST(AsioMainExecutor, FiresTimersInOrderAndHonoursCancel) {
  AsioMainExecutor executor;
  std::vector<int> fired;
  // The timer started second is due first only when the two start less than
  // 20 ms apart, which a loaded machine need not grant: a pair started
  // further apart is cancelled and started again.
  bool startedInTime = false;
  for (int attempt = 0; attempt < 100 && !startedInTime; ++attempt) {
    const auto before = executor.now();
    auto later = executor.startTimer(30ms, [&] { fired.push_back(3); });
    auto earlier = executor.startTimer(10ms, [&] { fired.push_back(1); });
    startedInTime = executor.now() - before < 20ms;
    if (startedInTime) break;
    executor.cancelTimer(later);
    executor.cancelTimer(earlier);
  }
  ASSERT_TRUE(startedInTime);
  auto cancelled = executor.startTimer(20ms, [&] { fired.push_back(2); });
  executor.cancelTimer(cancelled);
  int ticks = 0;
  MainExecutor::TimerId repeating = 0;
  repeating = executor.startRepeatingTimer(5ms, [&] {
    if (++ticks == 3) executor.cancelTimer(repeating);
  });
  ASSERT_TRUE(executor.runUntil([&] { return fired.size() == 2 && ticks >= 3; }, 5s));
  executor.runFor(40ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(ticks, 3);
}

// Work posted from other threads runs on the main thread; a timer started
// from another thread and cancelled before its creation reached the loop never fires.
TEST(AsioMainExecutor, RunsPostsFromOtherThreadsOnTheMainThread) {
  AsioMainExecutor executor;
  std::atomic<int> onMain{0};
  std::atomic<bool> cancelledFired{false};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) executor.post([&] { onMain += executor.isMainThread() ? 1 : 0; });
    auto id = executor.startTimer(1ms, [&] { cancelledFired = true; });
    executor.cancelTimer(id);
  });
  worker.join();
  ASSERT_TRUE(executor.runUntil([&] { return onMain == 100; }, 5s));
  executor.runFor(20ms);
  EXPECT_FALSE(cancelledFired);
}

// The fake executor moves only when told, and fires timers that fall due
// during an advance in order, including repeats.
TEST(FakeMainExecutor, AdvancesVirtualTime) {
  testing::FakeMainExecutor executor;
  std::vector<std::string> log;
  executor.startTimer(5s, [&] { log.push_back("once@5"); });
  auto repeating = executor.startRepeatingTimer(2s, [&] { log.push_back("tick"); });
  executor.post([&] { log.push_back("posted"); });
  EXPECT_TRUE(log.empty());
  executor.advance(6s);
  EXPECT_EQ(log, (std::vector<std::string>{"posted", "tick", "tick", "once@5", "tick"}));
  executor.cancelTimer(repeating);
  executor.advance(10s);
  EXPECT_EQ(log.size(), 5u);
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

}  // namespace
}  // namespace halcyte
