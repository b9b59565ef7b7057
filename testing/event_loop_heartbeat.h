#pragma once

// Beats a QTimer every 10 ms on the running Qt event loop and records the
// longest gap between two beats. A test runs the work under test beside it and
// checks that the gap stays far below the stand-in's hang: the loop was never
// blocked by the work, whatever the machine's speed.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

namespace halcyte::testing {

class EventLoopHeartbeat {
 public:
  EventLoopHeartbeat() {
    timer_.setInterval(10);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
  }

  void start() {
    longest_ms_ = 0;
    clock_.start();
    last_ms_ = 0;
    timer_.start();
  }

  void stop() {
    beat();
    timer_.stop();
  }

  // The longest time between two beats (or between the last beat and now).
  std::chrono::milliseconds longestGap() const { return std::chrono::milliseconds(longest_ms_); }

  // Runs the event loop until `done` holds or `limit` passes; true when `done` held.
  static bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() >= limit.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

 private:
  void beat() {
    qint64 now = clock_.elapsed();
    if (now - last_ms_ > longest_ms_) longest_ms_ = now - last_ms_;
    last_ms_ = now;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ms_ = 0;
  qint64 longest_ms_ = 0;
};

}  // namespace halcyte::testing
