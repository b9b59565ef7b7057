#pragma once

// Tells the main sequence when a child process ends, through a pidfd watched
// on an I/O queue. The caller then reaps the child (Subprocess::poll). No
// SIGCHLD handler is involved, so several owners of children never race.

#include <sys/syscall.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <functional>
#include <memory>

#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

class ProcessExitWatch {
 public:
  ProcessExitWatch(WorkerPool& pool, MainExecutor& executor) : queue_(pool, "io.halcyte.vm.reaper"), executor_(executor) {}
  ~ProcessExitWatch() { cancel(); }
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

  // Starts watching `pid`; `ended` runs once on the main sequence after the
  // child has ended, unless cancel() ran first (on the main sequence). The
  // executor must outlive this watch.
  bool watch(pid_t pid, std::function<void()> ended) {
    cancel();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    auto state = std::make_shared<State>(queue_.executor());
    state->descriptor.assign(pidfd);
    state_ = state;
    state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [state, &executor = executor_, ended = std::move(ended)](std::error_code ec) {
                                   // After cancel() the owner, and perhaps the executor, may be gone.
                                   if (ec || state->cancelled) return;
                                   executor.post([state, ended] {
                                     if (!state->cancelled) ended();
                                   });
                                 });
    return true;
  }

  void cancel() {
    if (!state_) return;
    state_->cancelled = true;
    asio::post(queue_.executor(), [state = state_] {
      std::error_code ignored;
      state->descriptor.close(ignored);
    });
    state_.reset();
  }

 private:
  struct State {
    explicit State(SerialQueue::Executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    std::atomic<bool> cancelled{false};  // set on the main sequence
  };

  SerialQueue queue_;
  MainExecutor& executor_;
  std::shared_ptr<State> state_;
};

}  // namespace halcyte
