// A session's JSON export of its recording (reading through a connection of
// its own, encoding and writing, streamed, on a worker) against the direct
// path on one thread (queryEvents, encodeTraceEvents, one file write), for
// 10,000 and 100,000 events, measured in the same run; and the longest stall
// of the Qt loop while the session's export runs, seen by a 1 ms timer,
// beside the longest gap of the same timer on an idle loop for as long (what
// a busy machine alone costs). Goal: a ratio of at least 0.9 and a stall of a
// few ms. The ratio is given in wall time and in the process's CPU time,
// which neither a busy machine nor the files' flush to disk inflates.
//
//   trace_export_bench [rounds, default 3]

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_export.h"
#include "SandboxEngine/trace/trace_store.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "testing/test_support.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// The longest gap between the ticks of a 1 ms timer while `running` is true.
template <class Running>
double longestGapWhile(Running running) {
  double longest = 0;
  auto last = Clock::now();
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    auto now = Clock::now();
    longest = std::max(longest, seconds(now - last));
    last = now;
  });
  ticker.start(1);
  // Sleeps until the next event (the timed overload of processEvents would spin).
  while (running()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return std::max(longest, seconds(Clock::now() - last));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TraceEvent event(int i) {
  TraceEvent e("req-" + std::to_string(i), 1780000000.0 + i * 0.01, i % 5 ? "GET" : "POST",
               "https://shop" + std::to_string(i % 17) + ".test/api/items/" + std::to_string(i) + "?page=2");
  e.statusCode = 200;
  e.duration = 0.042;
  e.hostname = "shop" + std::to_string(i % 17) + ".test";
  e.tabId = i % 4;
  e.mimeType = "application/json";
  e.requestHeaders = TraceEvent::Headers{{"accept", "application/json"}, {"user-agent", "Chromium"}};
  e.responseHeaders = TraceEvent::Headers{{"content-type", "application/json"}, {"cache-control", "no-store"}};
  if (i % 5 == 0) e.postData = R"({"item":)" + std::to_string(i) + R"(,"quantity":2})";
  e.responseBody = R"({"id":)" + std::to_string(i) + R"(,"name":"Item","price":12.5,"tags":["a","b"]})";
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  char name[] = "trace_export_bench";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);
  QtMainExecutor executor;
  testing::TempDir dir;

  std::printf("%-8s %10s %10s %7s %10s %10s %7s %9s %9s\n", "events", "direct s", "session s", "ratio", "direct cpu",
              "session cpu", "ratio", "stall ms", "idle ms");
  for (int count : {10000, 100000}) {
    TraceStore store("bench-" + std::to_string(count), false, dir / "traces");
    for (int i = 0; i < count; ++i) store.insert(event(i));

    std::vector<double> direct, session, directCPU, sessionCPU, stalls, idle;
    for (int round = 0; round < rounds; ++round) {
      auto out = dir / ("direct-" + std::to_string(count) + ".json");
      auto start = Clock::now();
      double cpuStart = cpuSeconds();
      auto events = store.queryEvents(TraceFilter::all);
      auto bytes = encodeTraceEvents(events);
      if (auto failed = trace_export::writeWhole(out, bytes)) {
        std::fprintf(stderr, "direct write failed: %s\n", failed->c_str());
        return 1;
      }
      direct.push_back(seconds(Clock::now() - start));
      directCPU.push_back(cpuSeconds() - cpuStart);

      bool done = false;
      start = Clock::now();
      cpuStart = cpuSeconds();
      bool exported = false;
      stalls.push_back(1000 * longestGapWhile([&] {
        if (!exported) {
          exported = true;
          trace_export::exportJSON(store, dir / ("session-" + std::to_string(count) + ".json"), executor,
                                   [&](trace_export::Outcome outcome) {
                                     if (!outcome.written)
                                       std::fprintf(stderr, "export failed: %s\n", outcome.error.c_str());
                                     done = true;
                                   });
        }
        return !done;
      }));
      session.push_back(seconds(Clock::now() - start));
      sessionCPU.push_back(cpuSeconds() - cpuStart);

      auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(session.back()));
      idle.push_back(1000 * longestGapWhile([&] { return Clock::now() < until; }));
    }
    double d = median(direct), s = median(session), dc = median(directCPU), sc = median(sessionCPU);
    std::printf("%-8d %10.3f %10.3f %7.2f %10.3f %10.3f %7.2f %9.1f %9.1f\n", count, d, s, d / s, dc, sc, dc / sc,
                *std::max_element(stalls.begin(), stalls.end()), *std::max_element(idle.begin(), idle.end()));
  }
  return 0;
}
