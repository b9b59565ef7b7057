#pragma once

// What the profile store reads of the verified managed profiles: a source
// that lists them. The managed-profile store
// implements ManagedProfileSource; InMemoryManagedProfileSource serves tests
// and builds without enrolment.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"
#include "SandboxEngine/managed/managed_profile.h"

namespace halcyte {

class ManagedProfileSource {
 public:
  virtual ~ManagedProfileSource() = default;

  // Every managed profile kept on disk, at most one per id, in the store's
  // order; empty when there are none. Called on the main sequence.
  virtual std::vector<ManagedProfile> loadAll() = 0;
};

class InMemoryManagedProfileSource final : public ManagedProfileSource {
 public:
  std::vector<ManagedProfile> loadAll() override {
    std::lock_guard lock(mutex_);
    return profiles_;
  }

  // Replaces the profile with the same id, or appends it.
  void put(ManagedProfile profile) {
    std::lock_guard lock(mutex_);
    for (auto& existing : profiles_) {
      if (existing.id == profile.id) {
        existing = std::move(profile);
        return;
      }
    }
    profiles_.push_back(std::move(profile));
  }

  void remove(const UUID& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(profiles_, [&](const ManagedProfile& p) { return p.id == id; });
  }

 private:
  std::mutex mutex_;
  std::vector<ManagedProfile> profiles_;
};

}  // namespace halcyte
