#pragma once

// The handle of one running base-image installation: its cancellation token
// and the moment it ended. Lives on the main sequence.

#include <functional>
#include <vector>

#include "Platform/core/cancellation_token.h"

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

 private:
  bool finished_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace halcyte
