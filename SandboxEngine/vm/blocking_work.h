#pragma once

// Work that may block (a tool such as qemu-img, fsync'ed writes under a file
// lock) run on a worker thread while the main sequence goes on; the awaiting
// coroutine resumes on the main sequence with the result, or with the
// exception the work threw.
//
// The work must not touch objects of the main sequence: hand it what it needs
// by value or by shared ownership.

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

template <class T>
Task<T> awaitBlocking(MainExecutor& executor, std::function<T()> work,
                      asio::io_context& workers = WorkerPool::shared().context()) {
  struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
  };
  auto running = awaitCallback<std::shared_ptr<Outcome>>(
      executor, [&workers, work = std::move(work)](std::function<void(std::shared_ptr<Outcome>)> resume) {
        asio::post(workers, [work, resume = std::move(resume)]() mutable {
          auto outcome = std::make_shared<Outcome>();
          try {
            if constexpr (std::is_void_v<T>) {
              work();
            } else {
              outcome->value.emplace(work());
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
          // What the work holds is let go before the main sequence resumes, so
          // that its last owner there (a clone given back on failure, say)
          // does not find a copy still alive on this thread.
          work = nullptr;
          resume(std::move(outcome));
        });
      });
  std::shared_ptr<Outcome> outcome = co_await running;
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*outcome->value);
  }
}

}  // namespace halcyte
