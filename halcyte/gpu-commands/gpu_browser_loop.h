#pragma once

// gpu-browser's monitoring loop: keeps the windows alive until the run's
// deadline or the primary VM's stop, and from the host side logs the
// renderer's resource use every 10 s, clicks into the test windows (a move,
// a left press and a release on the widget hit-tested at the content's
// centre, or at the offset point once a stressed resize armed it), steps
// their content size towards the target in 16 steps 50 ms apart, and under
// stress restarts the resize cycle about every 12 s with a wobble.
//
// Runs on the main sequence and pauses 2 ms between iterations; Qt's loop
// dispatches the windows' events meanwhile.

#include <QPointF>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "SandboxEngine/gpu/host_graphics_session.h"

class QMainWindow;
class QWidget;

namespace halcyte {

class GPUBrowserLoop {
 public:
  using Clock = MainExecutor::Clock;

  struct Settings {
    std::int64_t seconds = 120;
    bool inputCheck = false;
    bool resizeCheck = false;
    bool stressCheck = false;
    std::int64_t resizeWidth = 800;
    std::int64_t resizeHeight = 500;
    MainExecutor::Duration pause = std::chrono::milliseconds(2);
    // When the first host click and the first resize cycle are due.
    MainExecutor::Duration clickDelay = std::chrono::seconds(20);
    MainExecutor::Duration resizeDelay = std::chrono::seconds(28);
  };

  struct Targets {
    QMainWindow* primary = nullptr;
    // The additional VMs' windows in boot order: clicked and resized under stress only.
    std::vector<QMainWindow*> others;
    // The primary VM's graphics session (none: no custom GPU), then the additional VMs' sessions.
    std::shared_ptr<HostGraphicsSession> primaryGraphics;
    std::vector<std::shared_ptr<HostGraphicsSession>> otherGraphics;
    // True once the primary VM has stopped.
    std::function<bool()> primaryStopped;
  };

  static constexpr auto postResizeClickDelay = std::chrono::seconds(7);
  static constexpr auto stressRestartDelay = std::chrono::seconds(12);
  static constexpr auto resourceLogInterval = std::chrono::seconds(10);
  static constexpr int resizeSteps = 16;
  static constexpr double minimumWidth = 640, minimumHeight = 400;

  // `wallSeconds`: seconds since 1970 (the stress wobble's phase).
  GPUBrowserLoop(MainExecutor& executor, std::FILE* out, Settings settings, Targets targets,
                 std::function<double()> wallSeconds);

  // Until the deadline, the primary VM's stop or `cancel`.
  Task<void> run(CancellationToken cancel);

  // When each resize step and each host click happened, in order.
  const std::vector<Clock::time_point>& resizeTimes() const { return resizeTimes_; }
  const std::vector<Clock::time_point>& clickTimes() const { return clickTimes_; }

  // Sets a window's content (central widget) to `width` x `height`.
  static void setContentSize(QMainWindow& window, int width, int height);

 private:
  void iterate(Clock::time_point now);
  bool hostClick();
  void clickWindow(QMainWindow& window);
  void resizeStep(Clock::time_point now);
  std::vector<QMainWindow*> testWindows() const;

  MainExecutor& executor_;
  std::FILE* out_;
  Settings settings_;
  Targets targets_;
  std::function<double()> wallSeconds_;

  Clock::time_point deadline_, clickTime_, resizeStart_, lastResourceLog_;
  double startWidth_ = 960, startHeight_ = 540;
  int resizeStep_ = 0;
  bool cycleFinished_ = false;
  bool clicked_ = false;
  bool postResizeClickArmed_ = false;
  bool midResizeClickArmed_ = false;
  bool offsetClickPoint_ = false;
  std::vector<Clock::time_point> resizeTimes_, clickTimes_;
};

}  // namespace halcyte
