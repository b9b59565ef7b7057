#pragma once

// The upload attempts of every cloud trace uploader that are still running,
// each on a thread of its own (an attempt blocks inside HTTPClient::perform).
// The application's quit waits, on its own loop, until `running()` is zero or
// its time is up, then calls `stop()`: the transfers still running end at
// their next progress report (at least once a second), so the last batch of
// each recording gets the quit's time and no transfer is cut by the exit.
//
// Contract: every call may come from any thread and never waits on an
// attempt. After `stop()` an attempt that starts does not send (its body
// sees `stopping()` true at once). Finished threads are joined at the next
// start, stop or `joinEnded()`; the quit asks `joinEnded()` until no thread
// is left, so that none is inside a transfer while the process's exit-time
// clean-up runs. The destructor stops every attempt and waits for all of
// them; the process's own instance is never destroyed.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halcyte {

class CloudTraceAttempts {
 public:
  // Tells a running attempt that it should end now.
  using Stopping = std::function<bool()>;

  // The process's own, used by every uploader unless its environment names another.
  static CloudTraceAttempts& shared();

  CloudTraceAttempts() = default;
  ~CloudTraceAttempts();
  CloudTraceAttempts(const CloudTraceAttempts&) = delete;
  CloudTraceAttempts& operator=(const CloudTraceAttempts&) = delete;

  // Runs `attempt` on a new thread; `name` says what it sends, for the log
  // of a quit that it outlasts.
  void start(std::function<void(const Stopping& stopping)> attempt, std::string name = "trace upload");
  // Counts as an attempt until the token is released: work that is about to
  // start one (a close queued behind other work) is waited for too.
  std::shared_ptr<void> hold();
  // Attempts and holds not yet ended.
  std::size_t running() const;
  // Tells every attempt, running or still to start, to end.
  void stop();
  // Joins every thread that has ended; the names of those still running.
  std::vector<std::string> joinEnded();

 private:
  struct Attempt {
    std::thread thread;
    std::shared_ptr<bool> done;  // set by the thread under the lock, as its last step
    std::string name;
  };
  void reapLocked();

  mutable std::mutex mutex_;
  std::list<Attempt> attempts_;
  std::size_t active_ = 0;  // attempts not done, plus holds
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace halcyte
