/*
 * Checks the view decisions with plain numbers, so neither Qt nor a real clock is needed. Tables
 * of rows feed the stateless functions, and their expected values can be worked out by hand. The
 * pointer and throttle tests instead keep one object through a whole sequence, so there each step
 * depends on the ones before it.
 */
#include "halcyte/session/session_view_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace halcyte::session_view {
namespace {

TEST(SessionViewLogicTest, DropTargetCoordinatesAcrossEdgesAndInsets) {
  struct Row {
    const char* name;
    ViewPoint point;
    ViewSize bounds;
    std::int64_t width, height;
    std::int64_t x, y;
  };
  // In the inset row, y 500 of 540 lies 40 points below the top and 40 * 1080 / 540 = 80. In the
  // truncation row, 0.9 * 2 = 1.8 becomes 1 and 0.1 * 2 = 0.2 becomes 0.
  for (auto row : std::vector<Row>{
           {"the Part's example", {480, 150}, {960, 600}, 1920, 1200, 960, 900},
           {"right edge is the display width", {960, 300}, {960, 600}, 1920, 1200, 1920, 600},
           {"top edge is row 0", {0, 600}, {960, 600}, 1920, 1200, 0, 0},
           {"bottom edge is the display height", {0, 0}, {960, 600}, 1920, 1200, 0, 1200},
           // Inset 80 over 1000 rows: the drop target is 1080 high; the top of
           // the visible area (40 points down at scale 2) is guest row 80.
           {"top of the visible area under an inset", {10, 500}, {960, 540}, 1920, 1080, 20, 80},
           {"zero-sized view answers the origin", {5, 5}, {0, 0}, 1920, 1080, 0, 0},
           {"truncates towards zero", {0.9, 599.9}, {960, 600}, 1920, 1200, 1, 0},
       }) {
    EXPECT_EQ(guestCoordinates(row.point, row.bounds, row.width, row.height), std::make_pair(row.x, row.y)) << row.name;
  }
}

// The two flips have to cancel: widget row 0 becomes y 600 in a 600-point view, and
// guestCoordinates turns that back into row 0.
TEST(SessionViewLogicTest, TheOneConversionFromWidgetCoordinates) {
  auto point = fromTopLeft(10, 0, 600);  // the widget's top row
  EXPECT_EQ(point.y, 600);
  EXPECT_EQ(guestCoordinates(point, {960, 600}, 1920, 1200).second, 0);
  EXPECT_EQ(fromTopLeft(10, 600, 600).y, 0);
}

TEST(SessionViewLogicTest, ScrollPointsAreBelowThePageViewport) {
  struct Row {
    ViewPoint point;
    double height, scale;
    std::int64_t inset;
    double x, y;
  };
  // The first row clamps, as 2 * (600 - 590) - 80 = -60 becomes 0; the third stays positive with 2
  // * 500 - 80 = 920. In the last row scale 0.5 counts as 1, so y is 500, and x -5 becomes 0.
  for (auto row : std::vector<Row>{{{100.25, 590}, 600, 2, 80, 200.5, 0},  // the Part's example
                                   {{10, 600}, 600, 2, 0, 20, 0},          // top edge of the viewport
                                   {{10, 100}, 600, 2, 80, 20, 920},
                                   {{-5, 100}, 600, 0.5, 0, 0, 500}}) {     // scale at least 1, never negative
    auto [x, y] = scrollPoint(row.point, row.height, row.scale, row.inset);
    EXPECT_DOUBLE_EQ(x, row.x);
    EXPECT_DOUBLE_EQ(y, row.y);
  }
}

TEST(SessionViewLogicTest, CascadeStepsFiveWindowsThenStartsOver) {
  std::vector<int> offsets;
  // Counting starts at 1, so the sixth window is the first to return to offset 0.
  for (int n = 1; n <= 7; ++n) offsets.push_back(cascadeOffset(n));
  EXPECT_EQ(offsets, (std::vector<int>{0, 25, 50, 75, 100, 0, 25}));
}

TEST(SessionViewLogicTest, PointerPathMasksButtonsAndGatesInput) {
  PointerPath path;
  ViewSize bounds{200, 100};
  struct Step {
    PointerKind kind;
    std::int64_t button;
    ViewPoint point;
    bool bridge, ready;
    bool consumed;
    std::optional<std::int64_t> buttons;  // sent with this mask, none: nothing sent
    bool immediately, needsFocus;
  };
  // The mask runs 1, 3, 3, 2, 0, 0 over the first six steps. Moving or removing a step changes
  // what the later rows must expect.
  std::vector<Step> steps{
      {PointerKind::press, 1, {50, 50}, true, true, true, 1, true, true},
      {PointerKind::press, 2, {50, 50}, true, true, true, 3, true, true},
      {PointerKind::move, 0, {60, 50}, true, true, true, 3, false, true},   // a drag needs the focus
      {PointerKind::release, 1, {60, 50}, true, true, true, 2, true, true},
      {PointerKind::release, 2, {60, 50}, true, true, true, 0, true, true},
      {PointerKind::move, 0, {70, 50}, true, true, true, 0, false, false},  // plain motion is coalesced
      {PointerKind::press, 4, {70, 50}, true, false, true, std::nullopt, false, false},  // gated: consumed, no change
      {PointerKind::move, 0, {70, 50}, false, true, false, std::nullopt, false, false},  // no bridge: the display
      {PointerKind::move, 0, {NAN, 1}, true, true, true, std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto& s = steps[i];
    auto decision = path.handle(s.kind, s.button, s.point, bounds, s.bridge, s.ready);
    EXPECT_EQ(decision.consumed, s.consumed) << i;
    // A mismatch has to end the test here, because the lines below dereference s.buttons.
    ASSERT_EQ(decision.send.has_value(), s.buttons.has_value()) << i;
    if (!decision.send) continue;
    EXPECT_EQ(decision.send->buttons, *s.buttons) << i;
    EXPECT_EQ(decision.send->immediately, s.immediately) << i;
    EXPECT_EQ(decision.send->needsFocus, s.needsFocus) << i;
  }
  // In the 200 by 100 view, x is 50 / 200 and y is 1 - 25 / 100.
  auto last = path.handle(PointerKind::move, 0, {50, 25}, bounds, true, true).send;
  EXPECT_DOUBLE_EQ(last->x, 0.25);
  EXPECT_DOUBLE_EQ(last->y, 0.75);  // origin top left
  EXPECT_EQ(buttonBit(0), 1);
  EXPECT_EQ(buttonBit(1), 2);
  EXPECT_EQ(buttonBit(2), 4);
  EXPECT_EQ(buttonBit(5), 4);
}

TEST(SessionViewLogicTest, KeyEquivalentsAndFirstResponder) {
  struct Row {
    bool primary, control;
    std::string characters;
    KeyEquivalentRoute route;
  };
  // With the primary modifier alone, only characters outside the editing keys reach the menu;
  // adding control sends even "t" back to the superclass.
  for (auto row : std::vector<Row>{{true, false, "c", KeyEquivalentRoute::superclass},
                                   {true, false, "v", KeyEquivalentRoute::superclass},
                                   {true, false, "f", KeyEquivalentRoute::superclass},
                                   {true, false, "=", KeyEquivalentRoute::superclass},
                                   {true, false, "t", KeyEquivalentRoute::askMenu},
                                   {true, false, "p", KeyEquivalentRoute::askMenu},
                                   {true, true, "t", KeyEquivalentRoute::superclass},
                                   {false, false, "t", KeyEquivalentRoute::superclass}}) {
    EXPECT_EQ(keyEquivalentRoute(row.primary, row.control, row.characters), row.route) << row.characters;
  }
  EXPECT_TRUE(consumesUnhandledKeyEquivalent(true, "p"));
  EXPECT_FALSE(consumesUnhandledKeyEquivalent(false, "p"));  // with Shift: to the guest
  EXPECT_FALSE(consumesUnhandledKeyEquivalent(true, "t"));

  // Declining or unready input wins over everything else. After that a pointer bridge answers true
  // even against the superclass, whose answer counts only without a bridge.
  EXPECT_FALSE(acceptsFirstResponder(true, true, true, true));
  EXPECT_FALSE(acceptsFirstResponder(false, false, true, true));
  EXPECT_TRUE(acceptsFirstResponder(false, true, true, false));
  EXPECT_FALSE(acceptsFirstResponder(false, true, false, false));
}

TEST(SessionViewLogicTest, DragMovesAndPinchesAreThrottled) {
  DragThrottle throttle;
  throttle.entered(10.0);
  std::vector<bool> reported;
  // The report at 10.05 restarts the interval, so 10.07 comes 0.02 s later and is dropped, while
  // 10.11 comes 0.06 s later and passes.
  for (double t : {10.01, 10.049, 10.05, 10.07, 10.11}) reported.push_back(throttle.shouldReport(t));
  EXPECT_EQ(reported, (std::vector<bool>{false, false, true, false, true}));
  throttle.entered(20.0);  // entering again restarts the interval
  EXPECT_FALSE(throttle.shouldReport(20.02));

  EXPECT_FALSE(reportsMagnification(0.004));
  // The limit itself is dropped, and the sign plays no part: -0.01 passes by its size.
  EXPECT_FALSE(reportsMagnification(0.005));
  EXPECT_TRUE(reportsMagnification(-0.01));
}

}  // namespace
}  // namespace halcyte::session_view
