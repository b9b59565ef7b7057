/*
 * Runs posted tasks and timers on the thread that calls runPending() or advance(), against a clock
 * that advance() alone moves. post() and the timer calls just store work under the mutex. Both run
 * loops take work out under the lock and call it after releasing it, so other threads can still
 * post while a task runs.
 */
#include "testing/fake_main_executor.h"

namespace halcyte::testing {

void FakeMainExecutor::post(Task task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

MainExecutor::TimerId FakeMainExecutor::startTimer(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  timers_[id] = Timer{now_ + delay, Duration{0}, false, std::move(task)};
  return id;
}

MainExecutor::TimerId FakeMainExecutor::startRepeatingTimer(Duration interval, Task task) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  timers_[id] = Timer{now_ + interval, interval, true, std::move(task)};
  return id;
}

void FakeMainExecutor::cancelTimer(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

MainExecutor::Clock::time_point FakeMainExecutor::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t FakeMainExecutor::runPending() {
  std::size_t ran = 0;
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard lock(mutex_);
      // What these tasks post lands in the emptied posted_ and runs in the next round, after the
      // whole batch.
      batch.swap(posted_);
    }
    if (batch.empty()) return ran;
    for (auto& task : batch) {
      task();
      ++ran;
    }
  }
}

void FakeMainExecutor::advance(Duration by) {
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  runPending();
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      // The earliest due timer; ties fire in the order they were started.
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
      }
      if (next == timers_.end()) {
        now_ = target;
        return;
      }
      // The clock stops at each due time, so a task sees its own deadline in now(). Advancing by
      // 25 from 0 with an interval of 10 fires at 10 and 20, then sets 25 with 30 still due.
      now_ = next->second.due;
      if (next->second.repeating) {
        next->second.due += next->second.interval;
        task = next->second.task;
      } else {
        task = std::move(next->second.task);
        timers_.erase(next);
      }
    }
    task();
    runPending();
  }
}

std::size_t FakeMainExecutor::activeTimerCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace halcyte::testing
