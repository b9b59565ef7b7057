#pragma once

// SIGTERM, SIGINT and SIGHUP as events of the Qt loop: the signals are blocked in
// every thread and read from a signalfd watched by a QSocketNotifier, so the
// handler runs on the main thread like any other event.

#include <functional>
#include <memory>

#include "Platform/core/unique_fd.h"

class QSocketNotifier;

namespace halcyte {

class QuitSignals {
 public:
  // Blocks the quit signals in the calling thread and so in every thread it
  // starts afterwards. Call on the main thread before any other thread exists.
  static void block();

  // Watches for the signals (block() must have run); `onSignal` receives the
  // signal number on the main thread, once per delivery.
  explicit QuitSignals(std::function<void(int)> onSignal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void drain();

  UniqueFd fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void(int)> onSignal_;
};

}  // namespace halcyte
