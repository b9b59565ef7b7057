#pragma once

// Coroutines on the main sequence. A Task<T> is a lazily started coroutine:
// it runs when awaited (co_await task) or when handed to spawn(). Exceptions
// travel to the awaiter. Callback-style operations become awaitable with
// awaitCallback(), and timers with sleepFor(), so multi-step flows such as a
// VM boot read top to bottom.
//
// Everything here runs on the main sequence: resumption always goes through
// MainExecutor::post, never inside the call that completed the operation.
//
// g++ 12 destroys a temporary that has a destructor twice when the temporary
// is created inside a co_await expression (a lambda with captures, a
// std::function made from one, an argument converted to a parameter type).
// Bind such operands to a local first and await the local:
//
//   auto started = awaitCallback<Result<void, E>>(executor, [vm](auto resume) { ... });
//   auto result = co_await started;

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/core/main_executor.h"

namespace halcyte {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { exception = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that owns itself: started at once, destroyed when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

template <class T>
  requires(!std::is_void_v<T>)
Detached runDetached(Task<T> task, std::function<void(std::optional<T>, std::exception_ptr)> done) {
  std::exception_ptr error;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  if (done) done(std::move(value), error);
}

inline Detached runDetached(Task<void> task, std::function<void(std::exception_ptr)> done) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (done) done(error);
}

}  // namespace detail

// Starts `task` now; `done` (optional) receives its value or exception.
template <class T>
  requires(!std::is_void_v<T>)
void spawn(Task<T> task, std::type_identity_t<std::function<void(std::optional<T>, std::exception_ptr)>> done = {}) {
  detail::runDetached(std::move(task), std::move(done));
}
inline void spawn(Task<void> task, std::function<void(std::exception_ptr)> done = {}) {
  detail::runDetached(std::move(task), std::move(done));
}

// Suspends until the operation started by `start(resume)` calls `resume(value)`.
// `resume` may be called from any thread, once; the coroutine continues on the
// main sequence.
template <class T>
auto awaitCallback(MainExecutor& executor, std::function<void(std::function<void(T)>)> start) {
  struct Awaiter {
    MainExecutor& executor;
    std::function<void(std::function<void(T)>)> start;
    std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      auto result = this->result;
      auto& executor = this->executor;
      start([&executor, result, handle](T value) {
        *result = std::move(value);
        executor.post([handle] { handle.resume(); });
      });
    }
    T await_resume() { return std::move(**result); }
  };
  return Awaiter{executor, std::move(start)};
}

// The same for operations that complete without a value.
inline auto awaitCallback(MainExecutor& executor, std::function<void(std::function<void()>)> start) {
  struct Awaiter {
    MainExecutor& executor;
    std::function<void(std::function<void()>)> start;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      auto& executor = this->executor;
      start([&executor, handle] { executor.post([handle] { handle.resume(); }); });
    }
    void await_resume() {}
  };
  return Awaiter{executor, std::move(start)};
}

// Suspends for `duration` on the executor's clock.
inline auto sleepFor(MainExecutor& executor, MainExecutor::Duration duration) {
  return awaitCallback(executor, [&executor, duration](std::function<void()> resume) {
    executor.startTimer(duration, std::move(resume));
  });
}

}  // namespace halcyte
