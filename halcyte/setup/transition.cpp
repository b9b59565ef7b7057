/*
 * Turns elapsed brand-clock time into progress along an ease-in-out curve or a damped spring and
 * drives two callbacks with it. start() records the clock and starts the timer, whose timeouts run
 * tick(); the callbacks get no value and read it from progress(). With the process-wide switch
 * off, start() runs both callbacks at once, without clock or timer.
 */
#include "halcyte/setup/transition.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "halcyte/window-kit/brand_clock.h"

namespace halcyte {

namespace Transitions {
namespace {

bool& enabledFlag() {
  static bool flag = true;
  return flag;
}

}  // namespace

bool enabled() { return enabledFlag(); }
void setEnabled(bool enabled) { enabledFlag() = enabled; }

double easeInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Solve x(s) = t for the curve parameter s by Newton's method (x is monotonic), then evaluate y(s).
  constexpr double x1 = 0.42, x2 = 0.58;
  auto bezier = [](double a, double b, double s) { return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s; };
  // Starting from s = t, t = 0.25 gives x = 0.274, so the first step moves s to about 0.225 and
  // the result is about 0.129; t = 0.5 fits at once and returns 0.5.
  double s = t;
  for (int i = 0; i < 8; ++i) {
    double x = bezier(x1, x2, s) - t;
    double dx = 3 * x1 * (1 - s) * (1 - 3 * s) + 3 * x2 * s * (2 - 3 * s) + 3 * s * s;
    if (std::abs(x) < 1e-7 || dx == 0) break;
    s = std::clamp(s - x / dx, 0.0, 1.0);
  }
  return bezier(0, 1, s);
}

double spring(double elapsed, double response, double dampingFraction) {
  if (elapsed <= 0) return 0;
  double omega = 2 * std::numbers::pi / response;
  double decay = dampingFraction * omega;
  // At a damping of 1 the damped frequency below would be 0 and decay / damped a division by zero,
  // so the critically damped form takes over.
  if (dampingFraction >= 1) return 1 - std::exp(-omega * elapsed) * (1 + omega * elapsed);
  double damped = omega * std::sqrt(1 - dampingFraction * dampingFraction);
  return 1 - std::exp(-decay * elapsed) * (std::cos(damped * elapsed) + decay / damped * std::sin(damped * elapsed));
}

double springSettleTime(double response, double dampingFraction) {
  // The envelope exp(-ζωt)·(1 + ζω/ωd) bounds the distance from rest.
  double omega = 2 * std::numbers::pi / response;
  double decay = std::max(dampingFraction, 0.05) * omega;
  double damped = omega * std::sqrt(std::max(1 - dampingFraction * dampingFraction, 1e-4));
  // Solves envelope = 1/1000 for the time: 0.5 and 0.85 give a decay of 10.68, a ratio of 1.61 and
  // about 0.74 s.
  return std::log(1000 * (1 + decay / damped)) / decay;
}

}  // namespace Transitions

Transition::Transition(QObject* owner, Curve curve, double duration)
    : QObject(owner), curve_(curve),
      duration_(curve == Curve::spring ? Transitions::springSettleTime() : duration) {
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void Transition::start() {
  if (!Transitions::enabled()) {
    running_ = false;
    if (onFrame) onFrame();
    if (onFinished) onFinished();
    return;
  }
  startedAt_ = BrandClock::now();
  running_ = true;
  timer_.start();
  if (onFrame) onFrame();
}

double Transition::progress() const {
  if (!running_) return 1;
  double elapsed = std::max(0.0, BrandClock::now() - startedAt_);
  if (curve_ == Curve::spring) return elapsed >= duration_ ? 1 : Transitions::spring(elapsed);
  return Transitions::easeInOut(elapsed / duration_);
}

bool Transition::running() const { return running_ && BrandClock::now() - startedAt_ < duration_; }

void Transition::tick() {
  bool ended = !running();
  if (ended) {
    timer_.stop();
    // Cleared before the last onFrame, so that progress() returns exactly 1 there and onFinished
    // finds the transition idle, free to start() again.
    running_ = false;
  }
  if (onFrame) onFrame();
  if (!ended) return;
  if (onFinished) onFinished();
}

}  // namespace halcyte
