// Trace viewer filtering against a plain loop doing the same tests with
// byte-wise find, in the same run: one keystroke in the URL field and one in
// the body field over 100,000 events with 2 KiB bodies, from the edit to the
// refreshed list model. Prints each keystroke's time (the goal is under
// 100 ms) and the ratio (baseline time / viewer time; 1.0 means as fast as
// the baseline). The first body keystroke also folds every body once.
//
//   trace_viewer_bench [--events N]   (default 100000)

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "halcyte/trace-viewer/timeline_table.h"
#include "halcyte/trace-viewer/trace_view_model.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TraceEvent makeEvent(int i) {
  TraceEvent event("event-" + std::to_string(i), 1780000000.0 + i * 0.001, i % 5 ? "GET" : "POST",
                   "https://host" + std::to_string(i % 40) + ".example.test/api/v" + std::to_string(i % 3) +
                       "/items/" + std::to_string(i) + "?q=Caf%C3%A9");
  event.statusCode = i % 7 ? 200 : 404;
  event.duration = 0.05;
  event.hostname = "host" + std::to_string(i % 40) + ".example.test";
  std::string body = "{\"id\":" + std::to_string(i) + ",\"text\":\"";
  while (body.size() < 2046) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  body.resize(2046);
  event.responseBody = body + "\"}";
  return event;
}

// The same tests as the viewer's, with the raw texts and byte-wise find.
std::size_t baselineFilter(const std::vector<TraceEvent>& events, const std::string& url, const std::string& body) {
  std::vector<const TraceEvent*> kept;
  for (const auto& event : events) {
    if (!url.empty() && event.url.find(url) == std::string::npos) continue;
    if (!body.empty() && !(event.responseBody && event.responseBody->find(body) != std::string::npos) &&
        !(event.postData && event.postData->find(body) != std::string::npos)) {
      continue;
    }
    kept.push_back(&event);
  }
  return kept.size();
}

void report(const char* what, double viewer, double baseline, std::size_t rows) {
  std::printf("%-34s %8.2f ms  baseline %8.2f ms  ratio %.2f  (%zu rows)\n", what, viewer * 1000, baseline * 1000,
              viewer > 0 ? baseline / viewer : 0.0, rows);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) count = std::max(1, std::atoi(argv[i + 1]));
  }
  QCoreApplication application(argc, argv);
  auto events = std::make_shared<std::vector<TraceEvent>>();
  events->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) events->push_back(makeEvent(i));

  auto start = Clock::now();
  TraceViewModel::Host host;
  host.events = events;
  TraceViewModel model(std::move(host));
  TimelineModel list(model);
  model.addObserver([&](TraceViewModel::Change change) {
    if (change == TraceViewModel::Change::filters) list.refresh();
  });
  std::printf("%-34s %8.2f ms\n", "opening (URLs folded)", secondsSince(start) * 1000);

  std::size_t sink = 0;
  auto keystrokes = [&](const char* what, const std::string& typed, bool body) {
    double worst = 0, total = 0, baseline = 0;
    for (std::size_t n = 1; n <= typed.size(); ++n) {
      std::string text = typed.substr(0, n);
      start = Clock::now();
      if (body) {
        model.setBodySearchText(text);
      } else {
        model.setSearchText(text);
      }
      sink += static_cast<std::size_t>(list.rowCount());
      double took = secondsSince(start);
      if (body && n == 1) {
        std::printf("%-34s %8.2f ms\n", "first body keystroke (folds)", took * 1000);
        continue;
      }
      worst = std::max(worst, took);
      total += took;
      start = Clock::now();
      sink += baselineFilter(*events, body ? std::string() : text, body ? text : std::string());
      baseline += secondsSince(start);
    }
    std::size_t strokes = body ? typed.size() - 1 : typed.size();
    report(what, total / strokes, baseline / strokes, static_cast<std::size_t>(list.rowCount()));
    std::printf("%-34s %8.2f ms\n", "  worst keystroke", worst * 1000);
  };
  keystrokes("URL keystroke (mean)", "api/v1/items/9", false);
  model.setSearchText("");
  keystrokes("body keystroke (mean)", "consectetur", true);
  std::printf("(sink %zu)\n", sink);
  return 0;
}
