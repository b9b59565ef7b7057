/*
 * Stores secrets in an ordered map keyed by service and account, with one mutex around each
 * operation. The switches are checked before the map is touched, so a refused call changes
 * nothing.
 */
#pragma once

// Keychain kept in memory, for unit tests. `failWrites` makes every write fail
// (the previous secret stays), `failRemovals` every removal (the item stays),
// and `unavailable` every call but accounts() fail as a missing Secret
// Service does, to test callers' failure paths.

#include <map>
#include <mutex>
#include <utility>

#include "Platform/keychain/keychain.h"

namespace halcyte::testing {

class MemoryKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                           const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (unavailable) return fail(KeychainFailure{KeychainError::unavailable, "memory keychain switched off"});
    auto it = items_.find({service, account});
    // A missing item is a success holding an empty optional, which callers can tell apart from a
    // keychain failure.
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void, KeychainFailure> write(const std::string& service, const std::string& account,
                                      const std::string& secret) override {
    std::lock_guard lock(mutex_);
    // Tested before failWrites, so with both set the caller sees the unavailable error.
    if (unavailable) return fail(KeychainFailure{KeychainError::unavailable, "memory keychain switched off"});
    if (failWrites) return fail(KeychainFailure{KeychainError::failed, "memory keychain refuses writes"});
    items_[{service, account}] = secret;
    return {};
  }
  Result<void, KeychainFailure> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (unavailable) return fail(KeychainFailure{KeychainError::unavailable, "memory keychain switched off"});
    if (failRemovals) return fail(KeychainFailure{KeychainError::failed, "memory keychain refuses removals"});
    // Removing an item that does not exist also succeeds.
    items_.erase({service, account});
    return {};
  }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& service) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [key, secret] : items_) {
      if (key.first == service) out.push_back(key.second);
    }
    return out;
  }

  Result<std::vector<std::string>, KeychainFailure> services(const std::string& prefix) override {
    std::lock_guard lock(mutex_);
    if (unavailable) return fail(KeychainFailure{KeychainError::unavailable, "memory keychain switched off"});
    std::vector<std::string> out;
    for (auto& [key, secret] : items_) {
      // The map sorts by service first, so equal services are neighbours and comparing with the
      // last result removes duplicates: keys (a.x, 1), (a.x, 2), (a.y, 1) with prefix "a." give
      // a.x, a.y.
      if (key.first.starts_with(prefix) && (out.empty() || out.back() != key.first)) out.push_back(key.first);
    }
    return out;
  }

  std::size_t itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // The methods read these switches under mutex_, but setting them takes no lock, so set them
  // while no other thread is using the keychain.
  bool failWrites = false;
  bool failRemovals = false;
  bool unavailable = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace halcyte::testing
