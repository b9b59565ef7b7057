#pragma once

// MainExecutor on Qt's event loop, for the windowed application. Posted tasks
// wait in a queue that a queued invocation on an object of the main thread
// drains; timers are QTimers owned by that object. The engine only sees
// MainExecutor.
//
// Construct on the thread that runs the Qt loop (after the QApplication);
// post, startTimer and cancelTimer are callable from any thread.

#include <QObject>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/core/main_executor.h"

class QTimer;

namespace halcyte {

class QtMainExecutor final : public MainExecutor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  void post(Task task) override;
  TimerId startTimer(Duration delay, Task task) override;
  TimerId startRepeatingTimer(Duration interval, Task task) override;
  void cancelTimer(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

 private:
  TimerId addTimer(Duration delay, Task task, bool repeating);
  void createTimer(TimerId id, Duration delay, Task task, bool repeating);
  void fire(TimerId id);
  void runPosted();

  struct TimerEntry {
    QTimer* timer = nullptr;  // child of context_
    Task task;
    bool repeating = false;
  };

  // Receiver of the queued invocations; lives on the main thread. Deleting it
  // drops every invocation still queued.
  std::unique_ptr<QObject> context_;
  std::thread::id mainThread_;
  std::mutex queueMutex_;
  std::deque<Task> queue_;    // posted, not yet run
  bool wakePending_ = false;  // a runPosted() invocation is queued
  std::atomic<TimerId> nextId_{1};
  std::map<TimerId, TimerEntry> timers_;  // main thread only
  std::mutex pendingMutex_;
  std::set<TimerId> pendingCreation_;  // started from other threads, not yet created
};

}  // namespace halcyte
