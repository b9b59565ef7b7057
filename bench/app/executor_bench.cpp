// Progress events from an engine thread to the main sequence, the way an
// image installation reports them: a worker thread posts each event, the
// handler folds it into a model on the main thread, and the model tells one
// observer. Events per second through the Qt loop of the application, against
// the Asio loop of the headless commands measured in the same run.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "SandboxEngine/base/progress_event.h"
#include "halcyte/window-kit/qt_main_executor.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 200'000;
constexpr int kRuns = 5;

// The main-thread side: status and fraction, and one observer.
struct ProgressModel {
  std::string status;
  double fraction = 0;
  std::function<void()> observer;
  void handle(const ProgressEvent& event) {
    if (event.kind == ProgressEvent::Kind::install) {
      fraction = std::max(fraction, event.fraction);
    } else {
      status = event.text;
    }
    if (observer) observer();
  }
};

// Seconds for kEvents to travel from a worker thread through the model.
template <class RunUntil>
double measure(MainExecutor& executor, RunUntil runUntil) {
  ProgressModel model;
  int observed = 0;
  model.observer = [&] { ++observed; };
  auto started = Clock::now();
  std::thread worker([&] {
    for (int i = 0; i < kEvents; ++i) {
      ProgressEvent event = (i % 4 == 0) ? ProgressEvent::message("Downloading... " + std::to_string(i / 4))
                                         : ProgressEvent::install(static_cast<double>(i) / kEvents);
      executor.post([&model, event = std::move(event)] { model.handle(event); });
    }
  });
  runUntil([&] { return observed == kEvents; });
  auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  worker.join();
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  AsioMainExecutor asio;
  QtMainExecutor qt;

  std::vector<double> asioRuns, qtRuns;
  for (int run = 0; run < kRuns; ++run) {
    asioRuns.push_back(measure(asio, [&](auto done) { asio.runUntil(done, std::chrono::minutes(1)); }));
    qtRuns.push_back(measure(qt, [&](auto done) {
      QTimer wake;
      wake.start(10);
      while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }));
  }
  double asioSeconds = median(asioRuns);
  double qtSeconds = median(qtRuns);
  std::printf("progress %d events, worker post -> handler -> observer (median of %d)\n", kEvents, kRuns);
  std::printf("         Asio executor %.0f events/s, Qt executor %.0f events/s, Qt time / Asio time %.2f\n",
              kEvents / asioSeconds, kEvents / qtSeconds, qtSeconds / asioSeconds);
  return 0;
}
