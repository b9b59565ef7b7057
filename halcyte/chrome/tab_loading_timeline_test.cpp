/*
 * Drives the loading bar with a fake clock and checks its values at chosen moments of a load. Time
 * moves only through advance(), which also runs the timers that fall due, so the phases can be hit
 * exactly.
 */
#include "halcyte/chrome/tab_loading_timeline.h"

#include <gtest/gtest.h>

#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

TEST(TabLoadingTimeline, EaseOutStartsFastAndEndsAtOne) {
  EXPECT_DOUBLE_EQ(TabLoadingTimeline::easeOut(0), 0);
  EXPECT_NEAR(TabLoadingTimeline::easeOut(1), 1, 1e-9);
  EXPECT_GT(TabLoadingTimeline::easeOut(0.5), 0.5);
  EXPECT_LT(TabLoadingTimeline::easeOut(0.4), TabLoadingTimeline::easeOut(0.6));
}

TEST(TabLoadingTimeline, RisesRestsCompletesFadesAndResets) {
  testing::FakeMainExecutor executor;
  TabLoadingTimeline bar(executor);
  int changes = 0;
  bar.onChange = [&] { ++changes; };
  EXPECT_EQ(bar.opacity(), 0);

  bar.setActive(true);
  EXPECT_DOUBLE_EQ(bar.progress(), 0.08);
  EXPECT_EQ(bar.opacity(), 1);
  EXPECT_TRUE(bar.isMoving());
  executor.advance(450ms);
  // The midpoint is 0.465, while the curve has reached about 0.61 after 450 of 900 ms.
  EXPECT_GT(bar.progress(), 0.08 + (0.85 - 0.08) / 2);  // ease-out: past half-way at half time
  executor.advance(2s);
  EXPECT_DOUBLE_EQ(bar.progress(), 0.85);
  EXPECT_FALSE(bar.isMoving()) << "resting at 85% repaints nothing";

  bar.setActive(false);
  EXPECT_TRUE(bar.isMoving());
  executor.advance(200ms);
  EXPECT_DOUBLE_EQ(bar.progress(), 1.0);
  // At 200 ms the fade has just begun, so the opacity still has its starting value.
  EXPECT_EQ(bar.opacity(), 1);
  executor.advance(125ms);
  EXPECT_GT(bar.opacity(), 0);
  EXPECT_LT(bar.opacity(), 1);
  executor.advance(125ms);
  EXPECT_EQ(bar.opacity(), 0);
  EXPECT_EQ(bar.progress(), 0);
  EXPECT_FALSE(bar.isMoving());
  EXPECT_EQ(changes, 4);  // start, finish, fade, reset
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

TEST(TabLoadingTimeline, EarlyEndRunsOnAndANewLoadCancelsTheFade) {
  testing::FakeMainExecutor executor;
  TabLoadingTimeline bar(executor);
  bar.setActive(true);
  executor.advance(300ms);
  double reached = bar.progress();
  bar.setActive(false);
  executor.advance(100ms);
  EXPECT_GT(bar.progress(), reached);
  executor.advance(100ms);
  EXPECT_DOUBLE_EQ(bar.progress(), 1.0);

  // The 200 ms of completion have passed, so the fade is set at its first instant and the reset is
  // pending. start() must replace the one and cancel the other, or the second after it would end
  // with an empty bar.
  bar.setActive(true);  // before the fade: the new load stays visible
  executor.advance(1s);
  EXPECT_EQ(bar.opacity(), 1);
  EXPECT_DOUBLE_EQ(bar.progress(), 0.85);
}

TEST(TabLoadingTimeline, ClearingWhileHiddenDoesNothing) {
  testing::FakeMainExecutor executor;
  TabLoadingTimeline bar(executor);
  int changes = 0;
  bar.onChange = [&] { ++changes; };
  // A new timeline is inactive already, so setActive returns at its comparison without reaching
  // finish().
  bar.setActive(false);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

}  // namespace
}  // namespace halcyte
