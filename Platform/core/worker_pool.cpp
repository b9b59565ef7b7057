#include "Platform/core/worker_pool.h"

#include <asio/post.hpp>

namespace halcyte {

WorkerPool::WorkerPool(unsigned threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  work_.reset();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

WorkerPool& WorkerPool::shared() {
  // Intentionally leaked: workers may still be running during static destruction.
  static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

SerialQueue::SerialQueue(WorkerPool& pool, std::string label)
    : label_(std::move(label)), strand_(asio::make_strand(pool.context())) {}

void SerialQueue::post(std::function<void()> task) { asio::post(strand_, std::move(task)); }

}  // namespace halcyte
