#pragma once

// MainExecutor on a manual clock: nothing runs until the test calls
// runPending() or advance(). Timers fire in due order; virtual time only moves
// when the test moves it, so tests never sleep.

#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/core/main_executor.h"

namespace halcyte::testing {

class FakeMainExecutor final : public MainExecutor {
 public:
  FakeMainExecutor() : mainThread_(std::this_thread::get_id()) {}

  void post(Task task) override;
  TimerId startTimer(Duration delay, Task task) override;
  TimerId startRepeatingTimer(Duration interval, Task task) override;
  void cancelTimer(TimerId id) override;
  Clock::time_point now() const override;
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  // Runs posted tasks (and what they post) until none is left. Returns how many ran.
  std::size_t runPending();

  // Moves virtual time forward by `by`, firing every timer that falls due in
  // order, and running posted tasks after each.
  void advance(Duration by);

  std::size_t activeTimerCount() const;

 private:
  struct Timer {
    Clock::time_point due;
    Duration interval{0};
    bool repeating = false;
    Task task;
  };

  mutable std::recursive_mutex mutex_;
  std::thread::id mainThread_;
  Clock::time_point now_{};
  std::vector<Task> posted_;
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
};

}  // namespace halcyte::testing
