#include "Platform/keychain/keychain_worker.h"

namespace halcyte {

KeychainWorker::KeychainWorker() {
  // Detached: a call blocked in the keyring must not hold up the owner's
  // destruction or the process's exit. The thread keeps the queue alive.
  std::thread(loop, queue_).detach();
}

KeychainWorker::~KeychainWorker() {
  std::lock_guard lock(queue_->mutex);
  queue_->stopping = true;
  queue_->work.clear();
  queue_->changed.notify_all();
}

KeychainWorker& KeychainWorker::shared() {
  static auto* worker = new KeychainWorker;
  return *worker;
}

void KeychainWorker::setTimeLimit(MainExecutor::Duration limit) { timeLimit_ = limit; }

MainExecutor::Duration KeychainWorker::timeLimit() const { return timeLimit_; }

KeychainFailure KeychainWorker::timedOut() {
  return KeychainFailure{KeychainError::timedOut, "the Secret Service did not answer in time"};
}

void KeychainWorker::enqueue(std::function<void()> work) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->stopping) return;
  queue_->work.push_back(std::move(work));
  queue_->changed.notify_one();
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
    next();
  }
}

}  // namespace halcyte
