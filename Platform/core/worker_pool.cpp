#include "Platform/core/worker_pool.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "Platform/core/log.h"

namespace halcyte {

WorkerPool::WorkerPool(unsigned threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws leaves the context running: run() goes on where it left off.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          reportEscapedException("the pool", std::current_exception());
        }
      }
    });
  }
}

void reportEscapedException(const std::string& queue, std::exception_ptr exception) {
  std::string what = "an exception that is not a std::exception";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logLine("Workers", "a task of " + queue + " threw (" + what + "); the queue goes on");
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  work_.reset();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::abandonAtExit() {
  // One parking job per thread, behind the work already queued: once every
  // thread holds one, nothing else is dispatched. The threads stay inside
  // the pool until the process ends.
  std::unique_lock lock(mutex_);
  const std::size_t count = threads_.size();
  for (std::size_t i = 0; i < count; ++i)
    asio::post(context_, [this] {
      std::unique_lock parking(mutex_);
      ++parked_;
      parkedChanged_.notify_all();
      parkedChanged_.wait(parking, [] { return false; });
    });
  parkedChanged_.wait_for(lock, std::chrono::seconds(1), [this, count] { return parked_ == count; });
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = [] {
    // Completion handlers compare against asio's error categories, which are
    // statics: made before the exit hook is registered, they are destroyed
    // only after it has stopped the pool's dispatching.
    (void)asio::system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    auto* made = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
    static const pid_t owner = ::getpid();
    // A forked child has the pool without its threads: nothing to stop there.
    std::atexit([] {
      if (::getpid() == owner) pool->abandonAtExit();
    });
    return made;
  }();
  return *pool;
}

SerialQueue::SerialQueue(WorkerPool& pool, std::string label)
    : label_(label),
      strand_(QueueExecutor(pool.context().get_executor(), std::make_shared<const std::string>(std::move(label)))) {}

void SerialQueue::post(std::function<void()> task) { asio::post(strand_, std::move(task)); }

}  // namespace halcyte
