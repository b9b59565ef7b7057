// A session's JSON export of its recording (a snapshot of the store on the
// main sequence; reading, encoding and writing on a worker) against the
// direct path on one thread (queryEvents, encodeTraceEvents, one file
// write), for 10,000 and 100,000 events, measured in the same run; and the
// longest stall of the Qt loop while the session's export runs, seen by a
// 1 ms timer. Goal: a ratio of at least 0.9 and a stall of a few ms.
//
//   trace_export_bench [rounds, default 3]

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_store.h"
#include "halcyte/app/qt_main_executor.h"
#include "halcyte/session/trace_export.h"
#include "testing/test_support.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

  std::printf("%-8s %12s %12s %8s %12s\n", "events", "direct s", "session s", "ratio", "stall ms");
  for (int count : {10000, 100000}) {
    TraceStore store("bench-" + std::to_string(count), false, dir / "traces");
    for (int i = 0; i < count; ++i) store.insert(event(i));

    std::vector<double> direct, session, stalls;
    for (int round = 0; round < rounds; ++round) {
      auto out = dir / ("direct-" + std::to_string(count) + ".json");
      auto start = Clock::now();
      auto events = store.queryEvents(TraceFilter::all);
      auto bytes = encodeTraceEvents(events);
      if (auto failed = trace_export::writeWhole(out, bytes)) {
        std::fprintf(stderr, "direct write failed: %s\n", failed->c_str());
        return 1;
      }
      direct.push_back(seconds(Clock::now() - start));

      // The Qt loop meanwhile: a 1 ms timer notes the longest gap between its ticks.
      double longest = 0;
      auto last = Clock::now();
      QTimer ticker;
      QObject::connect(&ticker, &QTimer::timeout, [&] {
        auto now = Clock::now();
        longest = std::max(longest, seconds(now - last));
        last = now;
      });
      ticker.start(1);
      bool done = false;
      start = Clock::now();
      last = start;
      trace_export::exportJSON(store, dir / ("session-" + std::to_string(count) + ".json"), executor,
                               [&](trace_export::Outcome outcome) {
                                 if (!outcome.written) std::fprintf(stderr, "export failed: %s\n", outcome.error.c_str());
                                 done = true;
                               });
      longest = std::max(longest, seconds(Clock::now() - last));  // the snapshot itself
      last = Clock::now();
      while (!done) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      session.push_back(seconds(Clock::now() - start));
      ticker.stop();
      stalls.push_back(longest * 1000);
    }
    double d = median(direct), s = median(session);
    std::printf("%-8d %12.3f %12.3f %8.2f %12.1f\n", count, d, s, d / s, *std::max_element(stalls.begin(), stalls.end()));
  }
  return 0;
}
