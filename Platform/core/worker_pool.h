#pragma once

// I/O threads and the serial queues ("io.halcyte.<component>") that run on
// them. A SerialQueue is an asio strand: tasks posted to it run one at a time,
// in order, on some worker thread. Sockets and timers of a component bind to
// its queue's executor.
//
// A task or handler that throws does not end the process: the exception is
// logged ("[Workers] …") with the name of the queue it ran on ("the pool" for
// work posted to the pool itself), and the worker goes on with the next one.

#include <asio/execution/execute.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halcyte {

// Logs an exception that escaped a task of the queue named `queue`.
void reportEscapedException(const std::string& queue, std::exception_ptr exception);

// The pool's executor as one queue's strand runs on it: each run of the
// queue's handlers is caught here, so that one that throws is named by its queue.
template <class Inner>
class QueueExecutor {
 public:
  QueueExecutor(Inner inner, std::shared_ptr<const std::string> label)
      : inner_(std::move(inner)), label_(std::move(label)) {}

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  auto query(const Property& property) const -> typename asio::query_result<const Inner&, Property>::type {
    return asio::query(inner_, property);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& property) const
      -> QueueExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>> {
    return {asio::require(inner_, property), label_};
  }

  template <class Function>
  void execute(Function&& function) const {
    asio::execution::execute(inner_, [label = label_, function = std::forward<Function>(function)]() mutable {
      try {
        std::move(function)();
      } catch (...) {
        reportEscapedException(*label, std::current_exception());
      }
    });
  }

  friend bool operator==(const QueueExecutor& a, const QueueExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.label_ == b.label_;
  }
  friend bool operator!=(const QueueExecutor& a, const QueueExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<const std::string> label_;  // shared: a handler may outlive its queue
};

class WorkerPool {
 public:
  // Starts `threads` worker threads (at least one).
  explicit WorkerPool(unsigned threads = 2);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Lets queued work finish, then joins the threads. Idempotent.
  void stop();

  asio::io_context& context() { return context_; }

  // The process's shared pool, started on first use. It is never destroyed
  // (a job may still run at exit); at exit it stops dispatching first.
  static WorkerPool& shared();

 private:
  // At exit: the work already queued is given a moment to run, then no
  // further handler is dispatched.
  void abandonAtExit();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable parkedChanged_;
  std::size_t parked_ = 0;  // threads held at exit
};

class SerialQueue {
 public:
  using Executor = asio::strand<QueueExecutor<asio::io_context::executor_type>>;

  SerialQueue(WorkerPool& pool, std::string label);

  void post(std::function<void()> task);
  bool runningInThisQueue() const { return strand_.running_in_this_thread(); }

  const std::string& label() const { return label_; }
  Executor& executor() { return strand_; }

 private:
  std::string label_;
  Executor strand_;
};

}  // namespace halcyte
