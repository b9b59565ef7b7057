/*
 * Runs each attempt on its own thread and keeps, under one mutex, a list of threads to join and a
 * count of work not yet ended. A thread lowers the count and marks its entry done in one locked
 * step, and a later call joins it. The stop flag is atomic and outside the mutex, so an attempt
 * can poll it without waiting.
 */
#include "SandboxEngine/trace/cloud_trace_attempts.h"

namespace halcyte {

CloudTraceAttempts& CloudTraceAttempts::shared() {
  static auto* attempts = new CloudTraceAttempts();
  return *attempts;
}

CloudTraceAttempts::~CloudTraceAttempts() {
  stopping_->store(true);
  std::list<Attempt> attempts;
  {
    std::lock_guard lock(mutex_);
    attempts.swap(attempts_);
  }
  // Joined without the lock, which each thread takes as its last step.
  for (auto& attempt : attempts) attempt.thread.join();
}

void CloudTraceAttempts::start(std::function<void(const Stopping& stopping)> attempt, std::string name) {
  std::lock_guard lock(mutex_);
  reapLocked();
  auto done = std::make_shared<bool>(false);
  ++active_;
  // The thread needs the mutex held here for its last step, so its entry is in the list before it
  // can be marked done.
  std::thread thread([this, done, attempt = std::move(attempt), flag = stopping_] {
    attempt([&flag] { return flag->load(); });
    std::lock_guard guard(mutex_);
    *done = true;
    --active_;
  });
  attempts_.push_back(Attempt{std::move(thread), std::move(done), std::move(name)});
}

std::shared_ptr<void> CloudTraceAttempts::hold() {
  std::lock_guard lock(mutex_);
  ++active_;
  // A shared_ptr runs its deleter even for a null pointer, so the count drops when the last copy
  // goes; this object must still exist then.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard guard(mutex_);
    --active_;
  });
}

std::size_t CloudTraceAttempts::running() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void CloudTraceAttempts::stop() {
  stopping_->store(true);
  std::lock_guard lock(mutex_);
  reapLocked();
}

std::vector<std::string> CloudTraceAttempts::joinEnded() {
  std::lock_guard lock(mutex_);
  reapLocked();
  std::vector<std::string> names;
  for (auto& attempt : attempts_) names.push_back(attempt.name);
  return names;
}

void CloudTraceAttempts::reapLocked() {
  // A thread marked done is past its last use of the lock: joining it waits
  // only for its exit.
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (*it->done) {
      it->thread.join();
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace halcyte
