#pragma once

// Runs keychain calls off the main sequence. A Secret Service call may block
// for as long as the keyring daemon takes to answer (an unlock prompt, a hung
// daemon), so the main sequence never makes one itself: it hands the call to
// this worker's thread and resumes with the result, or with a timedOut
// failure when no answer came in time.
//
// The contract, for every call handed over with run() or perform():
// - Calls run one at a time, in the order they were handed over.
// - The time limit counts from the call's start on the worker's thread, not
//   from its hand-over: a call waiting behind a slow one keeps its full limit.
// - A call still waiting when a limit has passed since its hand-over is
//   withdrawn: it never runs, and its owner hears timedOut. A timedOut of a
//   call that never started means the keyring was not touched.
// - A call that was running when its limit passed: its owner hears timedOut
//   at the deadline; the keyring may still act on it. When it answers, the
//   result goes to the call's late-answer handler (on the main sequence) for
//   the owner to fold in or undo, and the worker logs that a late answer came
//   and whether it succeeded, never its value. A call without a handler has
//   its late answer logged and dropped.
// - An owner hears exactly one of its result and timedOut, on the executor's
//   main sequence, never inside run().
// - Nothing posts into an executor after stop(): stop the worker on the main
//   sequence before the executor it answers into is destroyed. Calls not yet
//   started are withdrawn without an answer; a call blocked in the keyring
//   finishes on its own thread and its result is logged and dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/keychain/keychain.h"

namespace halcyte {

class KeychainWorker {
 public:
  // Long enough for the user to answer an unlock prompt.
  static constexpr std::chrono::seconds kDefaultTimeLimit{60};

  // The result of a call whose owner was told timedOut, with the result the
  // keyring gave after all.
  template <class T>
  using LateAnswer = std::function<void(Result<T, KeychainFailure>)>;

  // Started: takes calls at once.
  KeychainWorker();
  // stop().
  ~KeychainWorker();
  KeychainWorker(const KeychainWorker&) = delete;
  KeychainWorker& operator=(const KeychainWorker&) = delete;

  // The process's worker, started on first use and never destroyed; the
  // application stops it before its main executor goes.
  static KeychainWorker& shared();

  // Takes calls again after stop(), on a thread of its own (a call of the
  // stopped thread that is still blocked keeps its own). No-op when running.
  void start();
  // Withdraws the calls not yet started and closes every way back to the
  // executors: after stop() returns, nothing this worker was handed posts or
  // starts a timer anywhere, and no owner hears anything more. Calls handed
  // over while stopped never run and are never answered. On the main sequence.
  void stop();
  bool running() const;

  // How long a call may take before it is reported as timed out. Callable
  // from the main sequence; applies to calls handed over afterwards.
  void setTimeLimit(MainExecutor::Duration limit);
  MainExecutor::Duration timeLimit() const;

  // Runs `job` on the worker's thread; `done` runs on `executor`'s main
  // sequence, exactly once, with the job's result or a timedOut failure;
  // `late`, when given, with a result that came after the timedOut (see the
  // contract above). Hand calls over on the main sequence.
  template <class T>
  void run(MainExecutor& executor, std::function<Result<T, KeychainFailure>()> job,
           std::function<void(Result<T, KeychainFailure>)> done, LateAnswer<T> late = {});

  // The coroutine form of run().
  template <class T>
  Task<Result<T, KeychainFailure>> perform(MainExecutor& executor, std::function<Result<T, KeychainFailure>()> job,
                                           LateAnswer<T> late = {});

  static KeychainFailure timedOut();

 private:
  // The way back from one worker thread to the executors: open until stop().
  // Whoever posts or starts a timer does so holding `mutex` with `open` set,
  // so once stop() has closed it nothing more reaches an executor.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };

  // One thread's calls.
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };

  // One handed-over call. `phase` is shared by the main sequence and the
  // worker's thread; the rest is the main sequence's.
  struct Call {
    enum class Phase { waiting, running, answered, withdrawn };
    std::mutex mutex;
    Phase phase = Phase::waiting;
    MainExecutor::TimerId handOverTimer = 0;
    MainExecutor::TimerId runningTimer = 0;  // set by the worker's thread as the call starts
    bool settled = false;                    // the owner has heard
  };

  // Marks `call` running unless withdrawn, and starts its time limit.
  static bool begin(Gate& gate, Call& call, MainExecutor& executor, MainExecutor::Duration limit,
                    MainExecutor::Task onDeadline);
  // Posts `task` unless the gate is closed.
  static bool postThrough(Gate& gate, MainExecutor& executor, MainExecutor::Task task);
  static void logLateAnswer(bool succeeded, const KeychainFailure* failure, bool handled);
  static void logDroppedAnswer();

  void enqueue(std::function<void()> work);
  static void loop(std::shared_ptr<Queue> queue);

  mutable std::mutex stateMutex_;  // queue_ and gate_, swapped by start()/stop()
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<Gate> gate_;
  MainExecutor::Duration timeLimit_ = kDefaultTimeLimit;
};

template <class T>
void KeychainWorker::run(MainExecutor& executor, std::function<Result<T, KeychainFailure>()> job,
                         std::function<void(Result<T, KeychainFailure>)> done, LateAnswer<T> late) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(stateMutex_);
    gate = gate_;
  }
  if (!gate) return;  // stopped: never runs, never answered
  auto call = std::make_shared<Call>();
  auto finish = std::make_shared<std::function<void(Result<T, KeychainFailure>)>>(std::move(done));
  auto lateAnswer = std::make_shared<LateAnswer<T>>(std::move(late));
  const auto limit = timeLimit_;

  // Settles the owner with timedOut; on the main sequence.
  auto settleTimedOut = [&executor, call, finish] {
    call->settled = true;
    executor.cancelTimer(call->handOverTimer);
    (*finish)(fail(timedOut()));
  };

  // Still waiting a limit after hand-over: withdrawn. Running: the running
  // call's own limit decides.
  call->handOverTimer = executor.startTimer(limit, [gate, call, settleTimedOut] {
    if (!gate->open || call->settled) return;
    {
      std::lock_guard lock(call->mutex);
      if (call->phase != Call::Phase::waiting) return;
      call->phase = Call::Phase::withdrawn;
    }
    settleTimedOut();
  });

  auto onRunningDeadline = [gate, call, settleTimedOut] {
    if (!gate->open || call->settled) return;
    {
      std::lock_guard lock(call->mutex);
      if (call->phase != Call::Phase::running) return;  // answered: its answer is on its way
    }
    settleTimedOut();
  };

  enqueue([&executor, gate, call, finish, lateAnswer, limit, onRunningDeadline, job = std::move(job)] {
    if (!begin(*gate, *call, executor, limit, onRunningDeadline)) return;
    auto result = std::make_shared<Result<T, KeychainFailure>>(job());
    {
      std::lock_guard lock(call->mutex);
      call->phase = Call::Phase::answered;
    }
    bool posted = postThrough(*gate, executor, [&executor, gate, call, finish, lateAnswer, result] {
      if (!gate->open) return logDroppedAnswer();
      executor.cancelTimer(call->handOverTimer);
      executor.cancelTimer(call->runningTimer);
      if (!call->settled) {
        call->settled = true;
        (*finish)(std::move(*result));
        return;
      }
      logLateAnswer(bool(*result), *result ? nullptr : &result->error(), bool(*lateAnswer));
      if (*lateAnswer) (*lateAnswer)(std::move(*result));
    });
    if (!posted) logDroppedAnswer();
  });
}

template <class T>
Task<Result<T, KeychainFailure>> KeychainWorker::perform(MainExecutor& executor,
                                                         std::function<Result<T, KeychainFailure>()> job,
                                                         LateAnswer<T> late) {
  std::optional<Result<T, KeychainFailure>> outcome;
  auto running = awaitCallback(
      executor, [this, &executor, &outcome, job = std::move(job), late = std::move(late)](std::function<void()> resume) {
        run<T>(
            executor, job,
            [&outcome, resume](Result<T, KeychainFailure> result) {
              outcome.emplace(std::move(result));
              resume();
            },
            late);
      });
  co_await running;
  co_return std::move(*outcome);
}

}  // namespace halcyte
