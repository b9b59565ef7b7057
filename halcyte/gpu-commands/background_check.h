#pragma once

// A check running beside a test command's loop, started at once, and what
// it gave: true, false, or the error it ended with. Awaiting it never
// throws: an error counts as false (and is kept for the report).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"

namespace halcyte {

class BackgroundCheck : public std::enable_shared_from_this<BackgroundCheck> {
 public:
  static std::shared_ptr<BackgroundCheck> start(Task<bool> task) {
    auto check = std::shared_ptr<BackgroundCheck>(new BackgroundCheck);
    spawn(std::move(task), [check](std::optional<bool> value, std::exception_ptr error) {
      check->result_ = value.value_or(false);
      check->error_ = error;
      check->done_ = true;
      auto waiting = std::move(check->onDone_);
      for (auto& resume : waiting) resume();
    });
    return check;
  }

  bool done() const { return done_; }
  const std::exception_ptr& error() const { return error_; }

  // Returns the result once the check has ended.
  Task<bool> result(MainExecutor& executor) {
    auto self = shared_from_this();
    if (!done_) {
      auto ended = awaitCallback(executor, [self](std::function<void()> resume) {
        self->onDone_.push_back(std::move(resume));
      });
      co_await ended;
    }
    co_return result_;
  }

 private:
  BackgroundCheck() = default;
  bool done_ = false;
  bool result_ = false;
  std::exception_ptr error_;
  std::vector<std::function<void()>> onDone_;
};

}  // namespace halcyte
