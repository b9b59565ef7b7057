/*
 * Keeps the open windows, the key window and the observers as plain state, and reports a key
 * change synchronously from inside focus(). Being open and being key are separate: focus() does
 * not look whether the window was opened. close() clears a key window without calling the
 * observers.
 */
#pragma once

// KeyWindowSource whose windows and focus the test sets.

#include <map>
#include <set>

#include "SandboxEngine/vm/key_window_source.h"

namespace halcyte::testing {

class FakeKeyWindowSource final : public KeyWindowSource {
 public:
  std::optional<WindowId> keyWindow() const override { return key_; }
  bool exists(WindowId window) const override { return windows_.count(window) > 0; }
  ObserverId addObserver(Observer observer) override {
    observers_[next_] = std::move(observer);
    return next_++;
  }
  void removeObserver(ObserverId id) override { observers_.erase(id); }

  void open(WindowId window) { windows_.insert(window); }
  void close(WindowId window) {
    windows_.erase(window);
    if (key_ == window) key_.reset();
  }
  // Makes `window` key (none: no key window), telling observers like the desktop does.
  void focus(std::optional<WindowId> window) {
    auto previous = key_;
    key_ = window;
    // Iterates over a copy, so an observer may add or remove observers while it is called. Moving
    // from 1 to 2 gives all of them (1, false), then (2, true).
    auto observers = observers_;
    if (previous && previous != window)
      for (auto& [id, observer] : observers) observer(*previous, false);
    if (window && window != previous)
      for (auto& [id, observer] : observers) observer(*window, true);
  }
  std::size_t observerCount() const { return observers_.size(); }

 private:
  std::set<WindowId> windows_;
  std::optional<WindowId> key_;
  std::map<ObserverId, Observer> observers_;
  ObserverId next_ = 1;
};

}  // namespace halcyte::testing
