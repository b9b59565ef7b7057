#pragma once

// Runs keychain calls off the main sequence. A Secret Service call may block
// for as long as the keyring daemon takes to answer (an unlock prompt, a hung
// daemon), so the main sequence never makes one itself: it hands the call to
// this worker's thread and resumes with the result, or with a timedOut
// failure when no answer came within the time limit. Calls run one at a
// time, in the order they were handed over; a result that comes after its
// time-out is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/keychain/keychain.h"

namespace halcyte {

class KeychainWorker {
 public:
  // Long enough for the user to answer an unlock prompt.
  static constexpr std::chrono::seconds kDefaultTimeLimit{60};

  KeychainWorker();
  // Stops taking calls; a call still blocked in the keyring is left to finish
  // on its own thread, and its result is dropped.
  ~KeychainWorker();
  KeychainWorker(const KeychainWorker&) = delete;
  KeychainWorker& operator=(const KeychainWorker&) = delete;

  // The process's worker, started on first use and never destroyed.
  static KeychainWorker& shared();

  // How long a call may take before it is reported as timed out. Callable
  // from the main sequence; applies to calls handed over afterwards.
  void setTimeLimit(MainExecutor::Duration limit);
  MainExecutor::Duration timeLimit() const;

  // Runs `job` on the worker's thread; `done` runs on `executor`'s main
  // sequence, exactly once, with the job's result or a timedOut failure.
  // Hand calls over on the main sequence.
  template <class T>
  void run(MainExecutor& executor, std::function<Result<T, KeychainFailure>()> job,
           std::function<void(Result<T, KeychainFailure>)> done);

  // The coroutine form of run().
  template <class T>
  Task<Result<T, KeychainFailure>> perform(MainExecutor& executor, std::function<Result<T, KeychainFailure>()> job);

  static KeychainFailure timedOut();

 private:
  // One handed-over call: settled once, on the main sequence, by its result
  // or its timer, whichever comes first.
  struct Call {
    bool settled = false;
    MainExecutor::TimerId timer = 0;
  };

  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };

  void enqueue(std::function<void()> work);
  static void loop(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  MainExecutor::Duration timeLimit_ = kDefaultTimeLimit;
};

template <class T>
void KeychainWorker::run(MainExecutor& executor, std::function<Result<T, KeychainFailure>()> job,
                         std::function<void(Result<T, KeychainFailure>)> done) {
  auto call = std::make_shared<Call>();
  auto finish = std::make_shared<std::function<void(Result<T, KeychainFailure>)>>(std::move(done));
  call->timer = executor.startTimer(timeLimit_, [call, finish] {
    if (call->settled) return;
    call->settled = true;
    (*finish)(fail(timedOut()));
  });
  enqueue([&executor, call, finish, job = std::move(job)] {
    auto result = std::make_shared<Result<T, KeychainFailure>>(job());
    executor.post([&executor, call, finish, result] {
      if (call->settled) return;
      call->settled = true;
      executor.cancelTimer(call->timer);
      (*finish)(std::move(*result));
    });
  });
}

template <class T>
Task<Result<T, KeychainFailure>> KeychainWorker::perform(MainExecutor& executor,
                                                         std::function<Result<T, KeychainFailure>()> job) {
  std::optional<Result<T, KeychainFailure>> outcome;
  auto running = awaitCallback(executor, [this, &executor, &outcome, job = std::move(job)](std::function<void()> resume) {
    run<T>(executor, job, [&outcome, resume](Result<T, KeychainFailure> result) {
      outcome.emplace(std::move(result));
      resume();
    });
  });
  co_await running;
  co_return std::move(*outcome);
}

}  // namespace halcyte
