#pragma once

// A keychain that stops answering, as a Secret Service does with its unlock
// prompt open or its daemon hung: while hanging, every call blocks its
// thread until release() (or the keychain's destruction), then goes to the
// MemoryKeychain inside. Counts the calls that reached it.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "testing/memory_keychain.h"

namespace halcyte::testing {

class HangingKeychain final : public Keychain {
 public:
  // Releases the calls and waits until none is inside.
  ~HangingKeychain() override {
    std::unique_lock lock(mutex_);
    hanging_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return inside_ == 0; });
  }

  void hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hanging_ = false;
    changed_.notify_all();
  }
  // Calls that have reached the keychain (blocked or answered).
  int calls() const { return calls_; }

  Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                           const std::string& account) override {
    Inside inside(*this);
    return inner.read(service, account);
  }
  Result<void, KeychainFailure> write(const std::string& service, const std::string& account,
                                      const std::string& secret) override {
    Inside inside(*this);
    return inner.write(service, account, secret);
  }
  Result<void, KeychainFailure> remove(const std::string& service, const std::string& account) override {
    Inside inside(*this);
    return inner.remove(service, account);
  }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& service) override {
    Inside inside(*this);
    return inner.accounts(service);
  }

  MemoryKeychain inner;

 private:
  // A call from its start to its return: blocks while hanging.
  struct Inside {
    explicit Inside(HangingKeychain& keychain) : keychain(keychain) {
      ++keychain.calls_;
      std::unique_lock lock(keychain.mutex_);
      ++keychain.inside_;
      keychain.changed_.wait(lock, [this] { return !this->keychain.hanging_; });
    }
    ~Inside() {
      std::lock_guard lock(keychain.mutex_);
      --keychain.inside_;
      keychain.changed_.notify_all();
    }
    HangingKeychain& keychain;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hanging_ = false;
  int inside_ = 0;
  std::atomic<int> calls_{0};
};

}  // namespace halcyte::testing
