#pragma once

// MainExecutor on an asio::io_context run by the thread that constructed it
// (headless commands and tests that need real time and real sockets).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/core/main_executor.h"

namespace halcyte {

class AsioMainExecutor final : public MainExecutor {
 public:
  AsioMainExecutor();
  ~AsioMainExecutor() override;

  void post(Task task) override;
  TimerId startTimer(Duration delay, Task task) override;
  TimerId startRepeatingTimer(Duration interval, Task task) override;
  void cancelTimer(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  // Runs the loop for at most `duration` (the "0.1 s slices" of a command).
  void runFor(Duration duration);

  // Runs the loop until `done()` holds or `timeout` passes; returns done().
  bool runUntil(const std::function<bool()>& done, Duration timeout);

  // Runs until stop() is called.
  void run();
  void stop();

  asio::io_context& context() { return context_; }

 private:
  struct TimerEntry;
  TimerId addTimer(Duration delay, Task task, bool repeating);
  void arm(TimerId id, std::shared_ptr<TimerEntry> entry);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread::id mainThread_;
  std::atomic<TimerId> nextId_{1};
  std::map<TimerId, std::shared_ptr<TimerEntry>> timers_;  // main thread only
  std::mutex pendingMutex_;
  std::set<TimerId> pendingCreation_;  // started from other threads, not yet created
};

}  // namespace halcyte
