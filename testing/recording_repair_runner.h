#pragma once

// Network repair steps recorded instead of performed; every step succeeds
// unless `fail` is set. Steps run on the healer's thread.

#include <mutex>
#include <vector>

#include "SandboxEngine/network/network_healer.h"

namespace halcyte::testing {

class RecordingRepairRunner final : public NetworkRepairRunner {
 public:
  Result<void, std::string> run(Step step) override {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
    if (fail) return halcyte::fail(std::string("repair step refused"));
    return {};
  }
  std::vector<Step> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
};

}  // namespace halcyte::testing
