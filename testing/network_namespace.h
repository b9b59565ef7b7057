#pragma once

// A network namespace of the test's own, on a thread that lives in it: every
// socket that run() creates, and every `ip` command, belongs to the
// namespace, so real devices (dummy, veth) can be made without touching the
// host's network. Needs CAP_SYS_ADMIN; available() is false without it and
// the test skips.

#include <sched.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/core/subprocess.h"

namespace halcyte::testing {

class NetworkNamespace {
 public:
  NetworkNamespace() {
    std::promise<bool> ready;
    auto entered = ready.get_future();
    thread_ = std::thread([this, &ready] {
      ready.set_value(::unshare(CLONE_NEWNET) == 0);
      serve();
    });
    available_ = entered.get();
  }
  ~NetworkNamespace() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool available() const { return available_; }

  // Runs `task` on the namespace's thread and returns its result.
  template <class Task>
  auto run(Task task) -> decltype(task()) {
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto result = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([&packaged] { packaged(); });
    }
    changed_.notify_all();
    return result.get();
  }

  // Runs "ip <arguments>" (split at spaces) inside the namespace; true on success.
  bool ip(const std::string& arguments) {
    std::vector<std::string> argv{"ip"};
    std::istringstream words(arguments);
    for (std::string word; words >> word;) argv.push_back(word);
    return run([&] {
      auto output = runSubprocess(argv, {}, std::chrono::milliseconds(10000));
      return output.ok() && output->status.success();
    });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::thread thread_;
  bool available_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
};

}  // namespace halcyte::testing
