// The polling change watch behind HostSettings::watchKeyboardLayout(): a
// desktop without a change signal we can hear is asked once a second.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/settings/host_settings.h"

namespace halcyte {
namespace {

class PollingWatch final : public HostSettingsWatch {
 public:
  PollingWatch(HostSettings& settings, std::function<void()> onChange) {
    // The layout at subscription: later changes are reported.
    thread_ = std::thread([this, &settings, last = settings.keyboardLayout(), onChange = std::move(onChange)]() mutable {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) break;
        lock.unlock();
        auto now = settings.keyboardLayout();
        if (now != last) {
          last = now;
          onChange();
        }
        lock.lock();
      }
    });
  }

  ~PollingWatch() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HostSettingsWatch> HostSettings::watchKeyboardLayout(std::function<void()> onChange) {
  return std::make_unique<PollingWatch>(*this, std::move(onChange));
}

}  // namespace halcyte
