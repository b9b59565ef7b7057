/*
 * Answers settings queries from public fields that stay empty until a test fills them, and keeps a
 * registry of keyboard layout callbacks. Subscribing returns a watch whose destruction removes its
 * callback again. The mutex guards the registry and its id counter, not the value fields.
 */
#pragma once

// HostSettings with values the test sets.

#include <map>
#include <mutex>

#include "Platform/settings/host_settings.h"

namespace halcyte::testing {

class FakeHostSettings final : public HostSettings {
 public:
  std::optional<std::string> keyboardLayout() override { return layout; }
  std::optional<HostInputSource> inputSource() override { return source; }
  std::optional<bool> naturalScrolling() override { return scrolling; }
  std::optional<bool> darkAppearance() override { return dark; }
  std::vector<std::string> preferredLanguages() override { return languages; }
  std::optional<double> mainScreenScale() override { return scale; }
  std::optional<HostKeyRepeat> keyRepeat() override { return repeat; }
  std::vector<double> screenRefreshRates() override { return refreshRates; }

  // Records the subscriber; the test fires changes with keyboardLayoutChanged().
  std::unique_ptr<HostSettingsWatch> watchKeyboardLayout(std::function<void()> onChange) override {
    std::lock_guard lock(watchMutex_);
    // Ids count up from 1 without reuse, so a watch erases its own entry and no other.
    std::uint64_t id = ++nextWatch_;
    watchers_[id] = std::move(onChange);
    return std::make_unique<Watch>(*this, id);
  }
  // Calls every live subscriber, on the calling thread.
  void keyboardLayoutChanged() {
    std::map<std::uint64_t, std::function<void()>> watchers;
    {
      std::lock_guard lock(watchMutex_);
      // Copied so that callbacks run unlocked: one that subscribes or drops a watch takes this
      // same non-recursive mutex.
      watchers = watchers_;
    }
    for (auto& [id, onChange] : watchers) onChange();
  }
  std::size_t keyboardLayoutWatchers() const {
    std::lock_guard lock(watchMutex_);
    return watchers_.size();
  }

  // Set before keyboardLayoutChanged(), which passes no value: a subscriber must query again to
  // see the new layout.
  std::optional<std::string> layout;
  std::optional<HostInputSource> source;
  std::optional<bool> scrolling;
  std::optional<bool> dark;
  std::vector<std::string> languages;
  std::optional<double> scale;
  std::optional<HostKeyRepeat> repeat;
  std::vector<double> refreshRates;

 private:
  struct Watch final : HostSettingsWatch {
    Watch(FakeHostSettings& owner, std::uint64_t id) : owner(owner), id(id) {}
    ~Watch() override {
      std::lock_guard lock(owner.watchMutex_);
      owner.watchers_.erase(id);
    }
    // The destructor locks and edits the owner, so the owner must outlive its watches.
    FakeHostSettings& owner;
    std::uint64_t id;
  };

  mutable std::mutex watchMutex_;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t nextWatch_ = 0;
};

}  // namespace halcyte::testing
