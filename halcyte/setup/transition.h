#pragma once

// Time-driven transitions of the setup window: an ease-in-out curve and a
// damped spring, both on the brand clock so that tests step them by pinning
// the clock. Shots and golden images turn transitions off, so every change
// shows its end state at once.

#include <QObject>
#include <QTimer>
#include <functional>

namespace halcyte {

namespace Transitions {

bool enabled();
void setEnabled(bool enabled);

// The standard ease-in-out curve, cubic Bézier (0.42, 0, 0.58, 1), at t in [0, 1].
double easeInOut(double t);

// A spring released from 0 towards 1, `elapsed` seconds later: `response` is
// its undamped period, a `dampingFraction` below 1 overshoots a little.
double spring(double elapsed, double response = 0.5, double dampingFraction = 0.85);

// How long the spring takes to come within 0.1 % of 1 for good.
double springSettleTime(double response = 0.5, double dampingFraction = 0.85);

}  // namespace Transitions

// One transition: started on the brand clock, it calls `onFrame` at once and
// every ~16 ms until it ends, then `onFinished`.
class Transition : public QObject {
 public:
  enum class Curve { easeInOut, spring };

  // `duration` is the ease-in-out's length; a spring takes its settle time.
  Transition(QObject* owner, Curve curve, double duration = 0.3);

  void start();
  // 0 at the start, 1 at the end (a spring passes 1 on the way); 1 when idle.
  double progress() const;
  bool running() const;

  std::function<void()> onFrame;
  std::function<void()> onFinished;

 private:
  void tick();

  Curve curve_;
  double duration_;
  double startedAt_ = 0;
  bool running_ = false;
  QTimer timer_;
};

}  // namespace halcyte
