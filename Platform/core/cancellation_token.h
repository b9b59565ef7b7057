#pragma once

// A cancellation flag shared between the code that starts a long operation
// and the operation itself. Copies share one state; `cancel()` may be called
// from any thread, and handlers registered with `onCancel` run once, on the
// cancelling thread (at once when the token is already cancelled).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace halcyte {

class CancellationToken {
 public:
  using Registration = std::uint64_t;

  CancellationToken() : state_(std::make_shared<State>()) {}

  // A token that is never cancelled by anyone else (each call makes a new one).
  static CancellationToken none() { return {}; }

  bool isCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  void cancel() const {
    std::map<Registration, std::function<void()>> handlers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
      handlers.swap(state_->handlers);
    }
    for (auto& [id, handler] : handlers) handler();
  }

  // Registers `handler`; the returned value removes it again with `removeHandler`.
  Registration onCancel(std::function<void()> handler) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled.load(std::memory_order_acquire)) {
        Registration id = ++state_->nextId;
        state_->handlers.emplace(id, std::move(handler));
        return id;
      }
    }
    handler();
    return 0;
  }

  void removeHandler(Registration id) const {
    std::lock_guard lock(state_->mutex);
    state_->handlers.erase(id);
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::map<Registration, std::function<void()>> handlers;
    Registration nextId = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace halcyte
