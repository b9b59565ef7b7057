#pragma once

// I/O threads and the serial queues ("io.halcyte.<component>") that run on
// them. A SerialQueue is an asio strand: tasks posted to it run one at a time,
// in order, on some worker thread. Sockets and timers of a component bind to
// its queue's executor.

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halcyte {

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
  using Executor = asio::strand<asio::io_context::executor_type>;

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
