#pragma once

// The handle of one running base-image installation: its cancellation token
// and the moment it ended. Lives on the main sequence.

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "halcyte/app-state/installation_engine.h"

namespace halcyte {

class InstallationTask {
 public:
  CancellationToken token;

  bool finished() const { return finished_; }

  // Marks the task ended and runs what waits for it.
  void finish() {
    finished_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) waiter();
  }

  // Runs `waiter` once the task has ended (at once when it has).
  void whenFinished(std::function<void()> waiter) {
    if (finished_) {
      waiter();
      return;
    }
    waiters_.push_back(std::move(waiter));
  }

  // True for the error an installation ends with once cancelled.
  static bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const InstallationCancelled&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // Ends the task when the installation coroutine ends, by any path.
  struct FinishOnExit {
    std::shared_ptr<InstallationTask> task;
    ~FinishOnExit() { task->finish(); }
  };

 private:
  bool finished_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace halcyte
