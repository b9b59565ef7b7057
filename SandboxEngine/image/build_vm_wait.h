/*
 * Runs a task on the main sequence and passes its outcome to the blocked caller through a State
 * that both sides share. The posted closure builds and spawns the task; its completion stores
 * error and value and sets done under the mutex, then the caller wakes to rethrow or return.
 */
#pragma once

// waitOnMain: a worker thread's blocking wait for a task of the main
// sequence (the install workers wait on their build VMs this way while the
// main loop turns).

#include <cassert>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"

namespace halcyte {

template <class T>
T waitOnMain(MainExecutor& executor, std::function<Task<T>()> make) {
  // Waiting on the main thread itself would deadlock, since the posted closure needs that thread
  // to run.
  assert(!executor.isMainThread());
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };
  auto state = std::make_shared<State>();
  executor.post([state, make = std::move(make)] {
    auto finish = [state](std::exception_ptr error, auto&&... value) {
      std::lock_guard lock(state->mutex);
      state->error = error;
      if constexpr (!std::is_void_v<T>) (..., (state->value = std::move(value)));
      state->done = true;
      state->changed.notify_all();
    };
    try {
      if constexpr (std::is_void_v<T>) {
        spawn(make(), [finish](std::exception_ptr error) { finish(error); });
      } else {
        spawn(make(), [finish](std::optional<T> value, std::exception_ptr error) { finish(error, std::move(value)); });
      }
    } catch (...) {
      // make() can throw before there is a task to report an end; without this the caller would
      // wait for ever.
      finish(std::current_exception());
    }
  });
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace halcyte
