#include "SandboxEngine/vm/boot_detector.h"

#include <cerrno>
#include <cstdio>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/log.h"

namespace halcyte {

std::shared_ptr<BootDetector> BootDetector::start(MainExecutor& executor, UniqueFd consoleOutput, int consoleInput,
                                                  std::string command, BootTimings timings, Completion done) {
  auto detector = std::shared_ptr<BootDetector>(new BootDetector(executor));
  detector->consoleInput_ = consoleInput;
  detector->command_ = std::move(command);
  detector->timings_ = timings;
  detector->done_ = std::move(done);
  detector->started_ = executor.now();
  std::weak_ptr<BootDetector> weak = detector;
  detector->limitTimer_ = executor.startTimer(timings.bootLimit, [weak] {
    auto self = weak.lock();
    if (!self || !self->resolve()) return;
    logLine("VMPool", "Boot timed out after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(self->timings_.bootLimit).count()) +
                          "s");
    if (auto done = std::move(self->done_)) done(self->waiter_, false);
  });
  // The reader is joined before the detector goes, so its handler may use the
  // detector directly; holding a strong reference there could make the reader
  // thread the last owner, which would then have to join itself.
  detector->reader_.start(std::move(consoleOutput), [raw = detector.get()](std::string_view text) { raw->onText(text); });
  return detector;
}

bool BootDetector::resolve() {
  std::lock_guard lock(mutex_);
  if (resolved_) return false;
  resolved_ = true;
  return true;
}

void BootDetector::onText(std::string_view text) {
  bool promptNow = false;
  {
    std::lock_guard lock(mutex_);
    if (resolved_) {
      // Boot is over (prompt or time-out): every later chunk goes to the waiter.
    } else {
      if (!prompts_.feed(text)) return;
      resolved_ = true;
      promptNow = true;
    }
  }
  if (!promptNow) {
    waiter_->feed(text);
    return;
  }
  // The prompt just appeared: type the boot command once. The chunk that
  // completed the prompt is not fed to the waiter.
  if (!writeAll(consoleInput_, command_ + "\n")) logLine("VMPool", "Could not type the boot command on the console");
  executor_.cancelTimer(limitTimer_);
  std::weak_ptr<BootDetector> weak = weak_from_this();
  executor_.startTimer(timings_.settleDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    double elapsed = std::chrono::duration<double>(self->executor_.now() - self->started_).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
    logLine("VMPool", std::string("Boot detected in ") + seconds + "s");
    if (auto done = std::move(self->done_)) done(self->waiter_, true);
  });
}

BootDetector::~BootDetector() { reader_.stop(); }

void BootDetector::stop() {
  reader_.stop();
  executor_.cancelTimer(limitTimer_);
}

}  // namespace halcyte
