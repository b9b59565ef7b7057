#pragma once

// The timers of the cloud trace uploader: its flush period and its retry
// waits. The system clock arms asio timers on a worker pool; tests pass one on
// virtual time (testing/FakeMainExecutor through a small adapter), so that
// batching and backoff run without sleeping.
//
// Thread-safe. A task runs on some thread of the clock (never inside
// startTimer), and must move to its owner's queue itself. After cancelTimer
// returns, a task that has not begun never runs; one that is running finishes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/core/worker_pool.h"

namespace halcyte {

class UploadClock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimerId = std::uint64_t;  // 0 is never a valid timer
  using Task = std::function<void()>;

  virtual ~UploadClock() = default;

  // Runs `task` once after `delay`.
  virtual TimerId startTimer(Duration delay, Task task) = 0;
  // Runs `task` every `interval`, the first time one interval from now, at
  // fixed times that do not drift with the tasks' run time.
  virtual TimerId startRepeatingTimer(Duration interval, Task task) = 0;
  // Unknown or finished ids are ignored.
  virtual void cancelTimer(TimerId id) = 0;

  // Steady-clock timers on `workers`, which must outlive the clock.
  static std::shared_ptr<UploadClock> system(WorkerPool& workers = WorkerPool::shared());
};

}  // namespace halcyte
