#pragma once

// The loading bar of the active pill as a timeline on the executor's clock,
// without a display. start(): the fill jumps to 8% and shows, then rises to
// 85% along an ease-out curve of 0.9 s and rests there. finish(): the fill
// runs to 100% in 0.2 s, then fades out in 0.25 s and is reset to 0. A new
// start() cancels the steps of a finish still pending, so a new load never
// fades out or resets under the user's eyes. Main sequence only.

#include <functional>

#include "Platform/core/main_executor.h"

namespace halcyte {

class TabLoadingTimeline {
 public:
  explicit TabLoadingTimeline(MainExecutor& executor);

  // The bar's tab is navigating (true) or no longer (false): starts on a
  // change to true, finishes on a change to false while visible.
  void setActive(bool active);
  bool active() const { return active_; }

  // Filled fraction of the width (0 to 1) and the bar's opacity (0 to 1), now.
  double progress() const;
  double opacity() const;
  // True while either value is changing now.
  bool isMoving() const;

  // Called when an animation begins (a view then repaints until !isMoving()).
  std::function<void()> onChange;

  // The ease-out timing curve (cubic Bézier 0, 0, 0.58, 1) at `t` in [0, 1].
  static double easeOut(double t);

 private:
  struct Segment {
    double from = 0;
    double to = 0;
    MainExecutor::Clock::time_point start{};
    MainExecutor::Duration duration{0};
    double at(MainExecutor::Clock::time_point now) const;
    bool movingAt(MainExecutor::Clock::time_point now) const;
  };
  void start();
  void finish();
  void changed();

  MainExecutor& executor_;
  bool active_ = false;
  Segment progress_;
  Segment opacity_;
  ScopedTimer fade_;
  ScopedTimer reset_;
};

}  // namespace halcyte
