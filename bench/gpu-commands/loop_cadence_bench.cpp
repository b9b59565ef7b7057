// gpu-browser's monitoring loop on the Qt executor with four test windows
// (stress mode resizes them all): how far apart its resize steps land
// against the 50 ms they should be, against a bare repeating 50 ms timer of
// the same executor in the same run. Prints the mean, 95th percentile and
// largest deviation of each and their ratios (loop / timer); the goal is
// every step within 5 ms of 50 ms. On a loaded machine the largest is the
// scheduler's, as the bare timer's shows; the percentile is the steadier
// comparison. Runs offscreen (QT_QPA_PLATFORM=offscreen).
//
//   loop_cadence_bench [cycles, default 8]

#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "halcyte/gpu-commands/gpu_browser_loop.h"
#include "halcyte/window-kit/qt_main_executor.h"

namespace {

using namespace halcyte;
using Clock = MainExecutor::Clock;

struct Deviation {
  double mean = 0, largest = 0;
  std::size_t count = 0;
  std::vector<double> offsets;

  double percentile95() const {
    if (offsets.empty()) return 0;
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, std::size_t(std::ceil(0.95 * double(sorted.size()))) - 1)];
  }
};

// |interval - 50 ms| over consecutive instants, in milliseconds.
void add(Deviation& d, const std::vector<Clock::time_point>& at) {
  double sum = d.mean * double(d.count);
  for (std::size_t i = 1; i < at.size(); ++i) {
    double off = std::abs(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count() - 50.0);
    sum += off;
    d.largest = std::max(d.largest, off);
    d.offsets.push_back(off);
    ++d.count;
  }
  d.mean = d.count ? sum / double(d.count) : 0;
}

void turnUntil(const bool& done) {
  QEventLoop loop;
  QTimer check;
  check.setInterval(5);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  check.start();
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  QtMainExecutor executor;

  std::vector<std::unique_ptr<QMainWindow>> windows;
  for (int i = 0; i < 4; ++i) {
    auto window = std::make_unique<QMainWindow>();
    window->setCentralWidget(new QWidget);
    window->resize(960, 540);
    window->show();
    windows.push_back(std::move(window));
  }

  Deviation loop, timer;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // One resize cycle of 16 steps over all four windows.
    GPUBrowserLoop::Settings settings;
    settings.seconds = 1;
    settings.resizeCheck = true;
    settings.stressCheck = true;
    settings.resizeWidth = 1280;
    settings.resizeHeight = 720;
    settings.resizeDelay = std::chrono::milliseconds(50);
    settings.clickDelay = std::chrono::hours(1);
    GPUBrowserLoop::Targets targets;
    targets.primary = windows[0].get();
    for (int i = 1; i < 4; ++i) targets.others.push_back(windows[i].get());
    std::FILE* sink = std::fopen("/dev/null", "w");
    GPUBrowserLoop run(executor, sink, settings, targets, [] { return 0.0; });
    bool done = false;
    spawn(run.run(CancellationToken()), [&](std::exception_ptr) { done = true; });
    turnUntil(done);
    std::fclose(sink);
    add(loop, run.resizeTimes());

    // The baseline: 16 ticks of a bare 50 ms timer on the same executor.
    std::vector<Clock::time_point> ticks;
    bool ticked = false;
    MainExecutor::TimerId id = executor.startRepeatingTimer(std::chrono::milliseconds(50), [&] {
      ticks.push_back(executor.now());
      if (ticks.size() == 16) ticked = true;
    });
    turnUntil(ticked);
    executor.cancelTimer(id);
    add(timer, ticks);
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("resize steps: %zu intervals, mean |dt-50ms| %.3f ms, p95 %.3f ms, largest %.3f ms\n", loop.count,
              loop.mean, loop.percentile95(), loop.largest);
  std::printf("bare timer:   %zu intervals, mean |dt-50ms| %.3f ms, p95 %.3f ms, largest %.3f ms\n", timer.count,
              timer.mean, timer.percentile95(), timer.largest);
  std::printf("ratio loop/timer: mean %.2f, p95 %.2f, largest %.2f; goal: largest within 5 ms (%s)\n",
              ratio(loop.mean, timer.mean), ratio(loop.percentile95(), timer.percentile95()),
              ratio(loop.largest, timer.largest), loop.largest <= 5.0 ? "met" : "missed");
  return 0;
}
