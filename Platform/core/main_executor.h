#pragma once

// The main event loop, the one sequence on which the application state, the
// VM pool and the windows live. The GUI implements it on Qt's loop; headless
// commands and tests on an asio::io_context run on the main thread
// (AsioMainExecutor) or on a manual clock (testing/FakeMainExecutor).

#include <chrono>
#include <cstdint>
#include <functional>

namespace halcyte {

class MainExecutor {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;
  using TimerId = std::uint64_t;  // 0 is never a valid timer

  virtual ~MainExecutor() = default;

  // Runs `task` on the main sequence, after the tasks already posted.
  // Callable from any thread.
  virtual void post(Task task) = 0;

  // Runs `task` once on the main sequence after `delay`. Callable from any
  // thread; the returned id cancels it.
  virtual TimerId startTimer(Duration delay, Task task) = 0;

  // Runs `task` every `interval` until cancelled.
  virtual TimerId startRepeatingTimer(Duration interval, Task task) = 0;

  // Cancels a timer; a timer that already fired (or an unknown id) is ignored.
  // After cancelTimer returns on the main sequence, the task never runs again.
  virtual void cancelTimer(TimerId id) = 0;

  // The executor's clock: real time, or virtual time under the fake.
  virtual Clock::time_point now() const = 0;

  // True on the thread that runs the main sequence.
  virtual bool isMainThread() const = 0;
};

// Cancels its timer when destroyed or reassigned: the usual way for an object
// on the main sequence to hold a timer that must not outlive it.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  ScopedTimer(MainExecutor& executor, MainExecutor::TimerId id) : executor_(&executor), id_(id) {}
  ScopedTimer(ScopedTimer&& other) noexcept { *this = std::move(other); }
  ScopedTimer& operator=(ScopedTimer&& other) noexcept {
    if (this != &other) {
      cancel();
      executor_ = other.executor_;
      id_ = other.id_;
      other.id_ = 0;
    }
    return *this;
  }
  ~ScopedTimer() { cancel(); }

  void cancel() {
    if (executor_ && id_ != 0) executor_->cancelTimer(id_);
    id_ = 0;
  }
  bool active() const { return id_ != 0; }

 private:
  MainExecutor* executor_ = nullptr;
  MainExecutor::TimerId id_ = 0;
};

}  // namespace halcyte
