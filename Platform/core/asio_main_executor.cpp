/*
 * Runs posted tasks and timers on one asio loop, driven by the constructing thread through runFor,
 * runUntil or run. Timer calls from other threads are posted to that loop, so the timer map needs
 * no lock. The mutex guards only the ids handed out to other threads before their timers exist.
 */
#include "Platform/core/asio_main_executor.h"

#include <asio/post.hpp>

namespace halcyte {

struct AsioMainExecutor::TimerEntry {
  explicit TimerEntry(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  Task task;
  Duration interval{0};
  bool repeating = false;
};

// The work guard keeps run() waiting when nothing is queued.
AsioMainExecutor::AsioMainExecutor()
    : work_(asio::make_work_guard(context_)), mainThread_(std::this_thread::get_id()) {}

AsioMainExecutor::~AsioMainExecutor() {
  for (auto& [id, entry] : timers_) entry->timer.cancel();
  timers_.clear();
}

void AsioMainExecutor::post(Task task) { asio::post(context_, std::move(task)); }

MainExecutor::TimerId AsioMainExecutor::startTimer(Duration delay, Task task) {
  return addTimer(delay, std::move(task), false);
}

MainExecutor::TimerId AsioMainExecutor::startRepeatingTimer(Duration interval, Task task) {
  return addTimer(interval, std::move(task), true);
}

MainExecutor::TimerId AsioMainExecutor::addTimer(Duration delay, Task task, bool repeating) {
  TimerId id = nextId_++;
  bool crossThread = !isMainThread();
  if (crossThread) {
    std::lock_guard lock(pendingMutex_);
    // Recorded before create is posted, because create drops a timer whose id is no longer
    // pending.
    pendingCreation_.insert(id);
  }
  auto create = [this, id, delay, repeating, crossThread, task = std::move(task)]() mutable {
    if (crossThread) {
      std::lock_guard lock(pendingMutex_);
      if (pendingCreation_.erase(id) == 0) return;  // cancelled before it was created
    }
    auto entry = std::make_shared<TimerEntry>(context_);
    entry->task = std::move(task);
    entry->interval = delay;
    entry->repeating = repeating;
    entry->timer.expires_after(delay);
    timers_[id] = entry;
    arm(id, entry);
  };
  if (crossThread) {
    asio::post(context_, std::move(create));
  } else {
    create();
  }
  return id;
}

void AsioMainExecutor::arm(TimerId id, std::shared_ptr<TimerEntry> entry) {
  // The handler holds the entry weakly, so erasing it from timers_ is enough to release it.
  entry->timer.async_wait([this, id, weak = std::weak_ptr<TimerEntry>(entry)](const asio::error_code& ec) {
    auto entry = weak.lock();
    // A wait that has already expired can complete without an error even though cancelTimer ran
    // before its handler, so ec alone does not settle it.
    if (ec || !entry) return;
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second != entry) return;  // cancelled meanwhile
    if (entry->repeating) {
      // Counted from the last expiry, not from now, so delays don't add up: a 5 ms timer due at 5
      // is next due at 10 even if its handler ran at 7. Arming before the task runs lets the task
      // cancel the new wait.
      entry->timer.expires_at(entry->timer.expiry() + entry->interval);
      arm(id, entry);
      Task task = entry->task;  // the task may cancel its own timer
      task();
    } else {
      Task task = std::move(entry->task);
      // Erased before the task runs, so a task that cancels its own id finds nothing to do.
      timers_.erase(it);
      task();
    }
  });
}

void AsioMainExecutor::cancelTimer(TimerId id) {
  // Ids start at 1, which leaves 0 to mean no timer.
  if (id == 0) return;
  auto cancel = [this, id] {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
      // A timer started from another thread may not exist yet.
      std::lock_guard lock(pendingMutex_);
      pendingCreation_.erase(id);
      return;
    }
    it->second->timer.cancel();
    timers_.erase(it);
  };
  if (isMainThread()) {
    cancel();
  } else {
    asio::post(context_, cancel);
  }
}

void AsioMainExecutor::runFor(Duration duration) {
  context_.restart();
  context_.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

bool AsioMainExecutor::runUntil(const std::function<bool()>& done, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return done();
    // A stopped context would return at once without running anything, so the state is reset
    // before each step.
    context_.restart();
    // Waits at most 100 ms at a time, so done() is checked again even when its condition changes
    // without a handler running.
    context_.run_one_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
  }
  return true;
}

void AsioMainExecutor::run() {
  context_.restart();
  context_.run();
}

void AsioMainExecutor::stop() { context_.stop(); }

}  // namespace halcyte
