// One suite for every MainExecutor that runs on real time: the Asio loop of
// the headless commands and the Qt loop of the application must keep the
// same promises (order, timers, cancellation, posts from other threads).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "halcyte/window-kit/qt_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Runs each executor's loop on the test's (main) thread.
struct AsioLoop {
  AsioMainExecutor executor;
  bool runUntil(const std::function<bool()>& done, MainExecutor::Duration timeout) {
    return executor.runUntil(done, timeout);
  }
  void runFor(MainExecutor::Duration duration) { executor.runFor(duration); }
};

struct QtLoop {
  QtMainExecutor executor;
  bool runUntil(const std::function<bool()>& done, MainExecutor::Duration timeout) {
    auto deadline = MainExecutor::Clock::now() + timeout;
    QTimer wake;  // bounds each wait so that the deadline is noticed
    wake.start(5);
    while (!done()) {
      if (MainExecutor::Clock::now() >= deadline) return done();
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }
  void runFor(MainExecutor::Duration duration) {
    runUntil([] { return false; }, duration);
  }
};

template <class Loop>
class MainExecutorConformance : public ::testing::Test {
 protected:
  Loop loop;
  MainExecutor& executor() { return loop.executor; }
};

using Loops = ::testing::Types<AsioLoop, QtLoop>;
class LoopNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, AsioLoop> ? "Asio" : "Qt";
  }
};
TYPED_TEST_SUITE(MainExecutorConformance, Loops, LoopNames);

// Posted tasks run in posting order on the main thread, and a task posted by a
// running task runs after the ones already waiting.
TYPED_TEST(MainExecutorConformance, RunsPostsInOrderOnTheMainThread) {
  auto& executor = this->executor();
  std::vector<int> order;
  bool allOnMain = true;
  for (int i = 0; i < 5; ++i) {
    executor.post([&, i] {
      allOnMain = allOnMain && executor.isMainThread();
      order.push_back(i);
      if (i == 0) executor.post([&] { order.push_back(99); });
    });
  }
  EXPECT_TRUE(order.empty()) << "post never runs the task inside the call";
  ASSERT_TRUE(this->loop.runUntil([&] { return order.size() == 6; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_TRUE(allOnMain);
}

// Timers fire in due order and never early; a cancelled timer never fires,
// also when another timer's task cancels it; a repeating timer fires
// until it cancels itself; a ScopedTimer cancels when it goes away.
TYPED_TEST(MainExecutorConformance, FiresTimersInDueOrderAndHonoursCancel) {
  auto& executor = this->executor();
  std::vector<int> fired;
  auto started = executor.now();
  MainExecutor::Clock::duration firstAfter{};
  executor.startTimer(60ms, [&] { fired.push_back(3); });
  executor.startTimer(20ms, [&] {
    firstAfter = executor.now() - started;
    fired.push_back(1);
  });
  auto cancelled = executor.startTimer(40ms, [&] { fired.push_back(2); });
  executor.cancelTimer(cancelled);
  MainExecutor::TimerId victim = 0;
  executor.startTimer(30ms, [&] { executor.cancelTimer(victim); });
  victim = executor.startTimer(45ms, [&] { fired.push_back(-1); });
  {
    ScopedTimer scoped(executor, executor.startTimer(10ms, [&] { fired.push_back(-2); }));
  }
  int ticks = 0;
  MainExecutor::TimerId repeating = 0;
  repeating = executor.startRepeatingTimer(5ms, [&] {
    if (++ticks == 3) executor.cancelTimer(repeating);
  });
  ASSERT_TRUE(this->loop.runUntil([&] { return fired.size() == 2 && ticks >= 3; }, 5s));
  this->loop.runFor(50ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_GE(firstAfter, 20ms);
  EXPECT_EQ(ticks, 3);
  executor.cancelTimer(repeating);  // cancelling a finished or unknown timer is harmless
  executor.cancelTimer(12345);
}

// Posts from a worker thread run on the main thread in the worker's order; a
// timer started there fires on the main thread; one started and cancelled
// there before the loop ran never fires, nor does one cancelled from there
// after it was created.
TYPED_TEST(MainExecutorConformance, TakesPostsAndTimersFromOtherThreads) {
  auto& executor = this->executor();
  constexpr int posts = 1000;
  std::vector<int> order;
  std::atomic<bool> offMain{false};
  std::atomic<bool> timerOnMain{false};
  std::atomic<bool> cancelledFired{false};
  std::thread worker([&] {
    for (int i = 0; i < posts; ++i) {
      executor.post([&, i] {
        if (!executor.isMainThread()) offMain = true;
        order.push_back(i);
      });
    }
    executor.startTimer(5ms, [&] { timerOnMain = executor.isMainThread(); });
    auto id = executor.startTimer(1ms, [&] { cancelledFired = true; });
    executor.cancelTimer(id);
    EXPECT_FALSE(executor.isMainThread());
  });
  worker.join();
  ASSERT_TRUE(this->loop.runUntil([&] { return order.size() == posts && timerOnMain; }, 5s));

  MainExecutor::TimerId later = executor.startTimer(80ms, [&] { cancelledFired = true; });
  std::thread canceller([&] { executor.cancelTimer(later); });
  canceller.join();
  this->loop.runFor(120ms);

  EXPECT_FALSE(offMain);
  EXPECT_FALSE(cancelledFired);
  for (int i = 0; i < posts; ++i) ASSERT_EQ(order[i], i);
}

}  // namespace
}  // namespace halcyte
