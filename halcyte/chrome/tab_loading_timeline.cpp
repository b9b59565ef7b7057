/*
 * Computes the loading bar's fill and opacity from two timed segments, evaluated against the
 * executor's clock whenever they are read. Nothing ticks per frame: timers only replace a segment
 * when the next phase begins. Becoming active sets the rise; becoming inactive sets the run to
 * full, after which one timer starts the fade and a second, nested in it, resets the fill.
 */
#include "halcyte/chrome/tab_loading_timeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace halcyte {
namespace {

using namespace std::chrono_literals;

constexpr auto kRise = 900ms;
constexpr auto kComplete = 200ms;
constexpr auto kFade = 250ms;

}  // namespace

double TabLoadingTimeline::easeOut(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Control points (0, 0), (0, 0), (0.58, 1), (1, 1): x(u) rises monotonically,
  // so x(u) = t is solved by bisection and y(u) answered.
  auto x = [](double u) { return 3 * (1 - u) * u * u * 0.58 + u * u * u; };
  auto y = [](double u) { return 3 * (1 - u) * u * u + u * u * u; };
  double low = 0, high = 1;
  // Forty halvings narrow u to about 1e-12. For t = 0.5 they settle near u = 0.626, which gives y
  // of about 0.68.
  for (int i = 0; i < 40; ++i) {
    double mid = (low + high) / 2;
    (x(mid) < t ? low : high) = mid;
  }
  return y((low + high) / 2);
}

double TabLoadingTimeline::Segment::at(MainExecutor::Clock::time_point now) const {
  // A segment of zero duration is a constant `to`; testing for it first also keeps the division
  // below from dividing by zero.
  if (duration.count() <= 0 || now >= start + duration) return to;
  if (now <= start) return from;
  double t = std::chrono::duration<double>(now - start) / std::chrono::duration<double>(duration);
  return from + (to - from) * easeOut(t);
}

bool TabLoadingTimeline::Segment::movingAt(MainExecutor::Clock::time_point now) const {
  return duration.count() > 0 && now < start + duration && from != to;
}

TabLoadingTimeline::TabLoadingTimeline(MainExecutor& executor) : executor_(executor) {}

void TabLoadingTimeline::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active) {
    start();
  } else if (opacity_.to > 0) {
    finish();
  }
}

double TabLoadingTimeline::progress() const { return progress_.at(executor_.now()); }
double TabLoadingTimeline::opacity() const { return opacity_.at(executor_.now()); }
bool TabLoadingTimeline::isMoving() const {
  auto now = executor_.now();
  return progress_.movingAt(now) || opacity_.movingAt(now);
}

void TabLoadingTimeline::start() {
  fade_.cancel();
  reset_.cancel();
  auto now = executor_.now();
  opacity_ = {1, 1, now, {}};
  progress_ = {0.08, 0.85, now, kRise};
  changed();
}

void TabLoadingTimeline::finish() {
  auto now = executor_.now();
  // Starts from the fill reached so far, so a load that ends during the rise runs on without a
  // jump.
  progress_ = {progress_.at(now), 1.0, now, kComplete};
  changed();
  fade_ = ScopedTimer(executor_, executor_.startTimer(kComplete, [this] {
    opacity_ = {opacity_.at(executor_.now()), 0, executor_.now(), kFade};
    changed();
    reset_ = ScopedTimer(executor_, executor_.startTimer(kFade, [this] {
      // By now the opacity has reached 0, so the drop from full to empty is not seen.
      if (!active_) progress_ = {0, 0, executor_.now(), {}};
      changed();
    }));
  }));
}

void TabLoadingTimeline::changed() {
  if (onChange) onChange();
}

}  // namespace halcyte
