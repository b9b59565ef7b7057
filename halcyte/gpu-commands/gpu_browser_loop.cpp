/*
 * Runs the timed host-side actions of a GPU browser test: resource logging, clicks and resize
 * steps. run() fixes the due times once, then calls iterate() with the current time and sleeps
 * briefly, until the deadline, a stop or a cancellation. iterate() has no timers of its own; it
 * compares that time with the stored due times and flags. The click and resize parts steer each
 * other through these flags: a resize step or a finished cycle clears clicked_, which makes the
 * next click due.
 */
#include "halcyte/gpu-commands/gpu_browser_loop.h"

#include <QMainWindow>
#include <cmath>

#include "Platform/core/cancellable_sleep.h"
#include "halcyte/commands/verification_environment.h"
#include "halcyte/gpu-commands/synthetic_click.h"

namespace halcyte {

GPUBrowserLoop::GPUBrowserLoop(MainExecutor& executor, std::FILE* out, Settings settings, Targets targets,
                               std::function<double()> wallSeconds)
    : executor_(executor),
      out_(out),
      settings_(settings),
      targets_(std::move(targets)),
      wallSeconds_(std::move(wallSeconds)) {}

void GPUBrowserLoop::setContentSize(QMainWindow& window, int width, int height) {
  QWidget* content = window.centralWidget();
  // The difference between window and content is what bars and margins take up. If a 1000x700
  // window has 1000x660 of content, a request for 800x500 resizes the window to 800x540.
  const QSize frame = content ? window.size() - content->size() : QSize(0, 0);
  window.resize(width + frame.width(), height + frame.height());
}

std::vector<QMainWindow*> GPUBrowserLoop::testWindows() const {
  // The primary window may be null here, so callers test each entry.
  std::vector<QMainWindow*> windows{targets_.primary};
  if (settings_.stressCheck) windows.insert(windows.end(), targets_.others.begin(), targets_.others.end());
  return windows;
}

Task<void> GPUBrowserLoop::run(CancellationToken cancel) {
  const auto start = executor_.now();
  deadline_ = start + std::chrono::seconds(settings_.seconds);
  clickTime_ = start + settings_.clickDelay;
  resizeStart_ = start + settings_.resizeDelay;
  lastResourceLog_ = start;
  // Resizing interpolates from this size. Without a central widget the 960x540 defaults stay in
  // place.
  if (QWidget* content = targets_.primary ? targets_.primary->centralWidget() : nullptr) {
    startWidth_ = content->width();
    startHeight_ = content->height();
  }
  while (!cancel.isCancelled() && executor_.now() < deadline_ &&
         !(targets_.primaryStopped && targets_.primaryStopped())) {
    iterate(executor_.now());
    auto paused = sleepFor(executor_, settings_.pause, cancel);
    co_await paused;
  }
}

void GPUBrowserLoop::iterate(Clock::time_point now) {
  // Resource log.
  if (now - lastResourceLog_ >= resourceLogInterval) {
    if (targets_.primaryGraphics) targets_.primaryGraphics->logResourceUsage();
    for (auto& graphics : targets_.otherGraphics)
      if (graphics) graphics->logResourceUsage();
    lastResourceLog_ = now;
  }
  // The one click after the first finished resize cycle.
  if (settings_.inputCheck && !postResizeClickArmed_ && cycleFinished_ && now >= resizeStart_ + postResizeClickDelay) {
    postResizeClickArmed_ = true;
    clicked_ = false;
  }
  // Follows the arming above, so a click armed there can happen in the same iteration. If
  // hostClick() finds no content, clicked_ stays false and the click is retried.
  if (settings_.inputCheck && !clicked_ && now >= clickTime_ && hostClick()) {
    clicked_ = true;
    clickTimes_.push_back(now);
  }
  // Stress: a new resize cycle about every 12 s.
  if (settings_.stressCheck && cycleFinished_ && now >= resizeStart_ + stressRestartDelay) {
    resizeStart_ = now;
    resizeStep_ = 0;
    cycleFinished_ = false;
  }
  // resizeStep_ counts the steps already done, so step 1 is due at once, step 2 after 50 ms and
  // step 16 after 750 ms. Due times count from the cycle's start, so a late step does not delay
  // the rest; overdue ones follow one per iteration.
  if (settings_.resizeCheck && !cycleFinished_ &&
      now >= resizeStart_ + std::chrono::duration_cast<MainExecutor::Duration>(
                                std::chrono::duration<double>(resizeStep_ / 20.0)))
    resizeStep(now);
}

bool GPUBrowserLoop::hostClick() {
  QMainWindow* primary = targets_.primary;
  QWidget* content = primary ? primary->centralWidget() : nullptr;
  if (!content) return false;  // tried again in the next iteration
  primary->activateWindow();
  primary->raise();
  // Only for the log line; clickWindow() finds its own target.
  QWidget* hit = content->childAt(content->rect().center());
  printLine(out_, std::string("[GPU browser] Host click target: ") + (hit ? hit->metaObject()->className() : "none"));
  for (QMainWindow* window : testWindows())
    if (window && window->centralWidget()) clickWindow(*window);
  return true;
}

void GPUBrowserLoop::clickWindow(QMainWindow& window) {
  window.activateWindow();
  window.raise();
  auto [target, visible] = clickTarget(*window.centralWidget());
  const bool offset = settings_.stressCheck && offsetClickPoint_;
  // For a visible area of 800x500 at the origin, the centre is (400, 250) and the offset point
  // (200, 325). offsetClickPoint_ is never cleared, so once armed it holds for all later clicks.
  const QPointF at(visible.x() + visible.width() * (offset ? 0.25 : 0.5),
                   visible.y() + visible.height() * (offset ? 0.65 : 0.5));
  const ulong timestamp = uptimeMilliseconds(executor_);
  sendClick(target, at, timestamp);
}

void GPUBrowserLoop::resizeStep(Clock::time_point now) {
  const int k = ++resizeStep_;
  resizeTimes_.push_back(now);
  // Arms one extra click halfway through the first stressed cycle. It is sent in a later
  // iteration, while the remaining steps are still to come unless they are overdue.
  if (settings_.stressCheck && settings_.inputCheck && k == 8 && !midResizeClickArmed_) {
    midResizeClickArmed_ = true;
    offsetClickPoint_ = true;
    clicked_ = false;
  }
  // From 960x540 to 800x500, step 8 gives a fraction of 0.5 and so 880x520. Step 16 gives exactly
  // the target. A restarted stress cycle begins again from the original size.
  const double fraction = k / double(resizeSteps);
  const double width = startWidth_ + fraction * (double(settings_.resizeWidth) - startWidth_);
  const double height = startHeight_ + fraction * (double(settings_.resizeHeight) - startHeight_);
  // Swings the width by up to 100 and the height by up to 50, with a period of about 12.6 s. The
  // minimums are applied afterwards, while the log line below shows the size before both.
  const double wobble = settings_.stressCheck ? 100 * std::sin(0.5 * wallSeconds_()) : 0;
  const int appliedWidth = static_cast<int>(std::max(width + wobble, minimumWidth));
  const int appliedHeight = static_cast<int>(std::max(height + wobble / 2, minimumHeight));
  for (QMainWindow* window : testWindows())
    if (window) setContentSize(*window, appliedWidth, appliedHeight);
  if (k == resizeSteps) cycleFinished_ = true;
  const std::int64_t frames = targets_.primaryGraphics ? targets_.primaryGraphics->deliveredFrameCount() : 0;
  printLine(out_, "[GPU browser] Resize step " + std::to_string(k) + ": " + std::to_string(std::int64_t(width)) + "x" +
                      std::to_string(std::int64_t(height)) + " points frames=" + std::to_string(frames));
}

}  // namespace halcyte
