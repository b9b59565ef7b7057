#include "SandboxEngine/trace/upload_clock.h"

#include <asio/steady_timer.hpp>
#include <map>
#include <mutex>

namespace halcyte {
namespace {

class SystemUploadClock final : public UploadClock, public std::enable_shared_from_this<SystemUploadClock> {
 public:
  explicit SystemUploadClock(WorkerPool& workers) : workers_(workers) {}

  ~SystemUploadClock() override {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : timers_) entry->timer.cancel();
  }

  TimerId startTimer(Duration delay, Task task) override { return add(delay, std::move(task), false); }
  TimerId startRepeatingTimer(Duration interval, Task task) override { return add(interval, std::move(task), true); }

  void cancelTimer(TimerId id) override {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->timer.cancel();
    timers_.erase(it);
  }

 private:
  struct Entry {
    explicit Entry(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    Task task;
    Duration interval{0};
    bool repeating = false;
  };

  TimerId add(Duration delay, Task task, bool repeating) {
    auto entry = std::make_shared<Entry>(workers_.context());
    entry->task = std::move(task);
    entry->interval = delay;
    entry->repeating = repeating;
    std::lock_guard lock(mutex_);
    const TimerId id = nextId_++;
    entry->timer.expires_after(delay);
    timers_[id] = entry;
    arm(id, entry);
    return id;
  }

  // Called with mutex_ held.
  void arm(TimerId id, const std::shared_ptr<Entry>& entry) {
    entry->timer.async_wait([weakSelf = weak_from_this(), id, weak = std::weak_ptr<Entry>(entry)](
                                const asio::error_code& error) {
      auto self = weakSelf.lock();
      auto fired = weak.lock();
      if (error || !self || !fired) return;
      Task task;
      {
        std::lock_guard lock(self->mutex_);
        auto it = self->timers_.find(id);
        if (it == self->timers_.end() || it->second != fired) return;  // cancelled meanwhile
        if (fired->repeating) {
          fired->timer.expires_at(fired->timer.expiry() + fired->interval);
          self->arm(id, fired);
          task = fired->task;
        } else {
          task = std::move(fired->task);
          self->timers_.erase(it);
        }
      }
      task();
    });
  }

  WorkerPool& workers_;
  std::mutex mutex_;
  std::map<TimerId, std::shared_ptr<Entry>> timers_;
  TimerId nextId_ = 1;
};

}  // namespace

std::shared_ptr<UploadClock> UploadClock::system(WorkerPool& workers) {
  return std::make_shared<SystemUploadClock>(workers);
}

}  // namespace halcyte
