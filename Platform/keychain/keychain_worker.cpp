/*
 * Runs queued calls one after another on a detached thread and lets stop() cut that thread off
 * from the executors. start() makes a fresh queue and gate as a pair; enqueue() feeds the queue
 * and loop() takes calls from it until `stopping` is set. The closures that run() queues pass
 * through begin() before the job and postThrough() after it, both under the mutex stop() takes to
 * close the gate.
 */
#include "Platform/keychain/keychain_worker.h"

#include <string>

#include "Platform/core/log.h"

namespace halcyte {

KeychainWorker::KeychainWorker() { start(); }

KeychainWorker::~KeychainWorker() { stop(); }

KeychainWorker& KeychainWorker::shared() {
  static auto* worker = new KeychainWorker;
  return *worker;
}

void KeychainWorker::start() {
  std::lock_guard lock(stateMutex_);
  if (queue_) return;
  queue_ = std::make_shared<Queue>();
  gate_ = std::make_shared<Gate>();
  // Detached: a call blocked in the keyring must not hold up stop(), the
  // owner's destruction or the process's exit. The thread keeps its queue alive.
  std::thread(loop, queue_).detach();
}

void KeychainWorker::stop() {
  // Moved out under stateMutex_ and used once it is released, so no two mutexes are held together
  // here. A second stop() finds no queue and returns.
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(stateMutex_);
    queue = std::move(queue_);
    gate = std::move(gate_);
  }
  if (!queue) return;
  {
    // begin() and postThrough() hold this mutex across their executor call, so taking it waits for
    // one in progress; later ones find the gate closed.
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }
  // Outlives the lock below, so the withdrawn closures and their captures are destroyed with the
  // queue's mutex released.
  std::deque<std::function<void()>> withdrawn;
  {
    std::lock_guard lock(queue->mutex);
    queue->stopping = true;
    withdrawn.swap(queue->work);
    queue->changed.notify_all();
  }
  if (!withdrawn.empty()) logLine("Keychain", "stopped; " + std::to_string(withdrawn.size()) + " waiting call(s) withdrawn");
}

bool KeychainWorker::running() const {
  std::lock_guard lock(stateMutex_);
  return queue_ != nullptr;
}

void KeychainWorker::setTimeLimit(MainExecutor::Duration limit) { timeLimit_ = limit; }

MainExecutor::Duration KeychainWorker::timeLimit() const { return timeLimit_; }

KeychainFailure KeychainWorker::timedOut() {
  return KeychainFailure{KeychainError::timedOut, "the Secret Service did not answer in time"};
}

bool KeychainWorker::begin(Gate& gate, Call& call, MainExecutor& executor, MainExecutor::Duration limit,
                           MainExecutor::Task onDeadline) {
  std::lock_guard gateLock(gate.mutex);
  if (!gate.open) return false;
  std::lock_guard lock(call.mutex);
  if (call.phase == Call::Phase::withdrawn) return false;
  call.phase = Call::Phase::running;
  call.runningTimer = executor.startTimer(limit, std::move(onDeadline));
  return true;
}

bool KeychainWorker::postThrough(Gate& gate, MainExecutor& executor, MainExecutor::Task task) {
  std::lock_guard lock(gate.mutex);
  if (!gate.open) return false;
  executor.post(std::move(task));
  return true;
}

void KeychainWorker::logLateAnswer(bool succeeded, const KeychainFailure* failure, bool handled) {
  std::string message = "a call answered after its time-out: ";
  message += succeeded ? "it returned" : "it failed (" + failure->detail + ")";
  message += handled ? "; handed to its owner" : "; dropped, its owner takes no late answer";
  logLine("Keychain", message);
}

void KeychainWorker::logDroppedAnswer() { logLine("Keychain", "a call answered after the worker stopped; dropped"); }

void KeychainWorker::enqueue(std::function<void()> work) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(stateMutex_);
    queue = queue_;
  }
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  // stop() may have emptied this queue since the pointer was copied; work added now would never
  // run.
  if (queue->stopping) return;
  queue->work.push_back(std::move(work));
  queue->changed.notify_one();
}

void KeychainWorker::loop(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->stopping || !queue->work.empty(); });
      if (queue->stopping) return;
      next = std::move(queue->work.front());
      queue->work.pop_front();
    }
    // Called with the queue unlocked, so enqueue() and stop() can go on while the call blocks.
    next();
  }
}

}  // namespace halcyte
