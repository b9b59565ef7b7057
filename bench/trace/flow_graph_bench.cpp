// The flow graph's two costs, each against a baseline measured in the same
// run:
// - IsoLayout::build over 100,000 events of one tab against a plain stable
//   sort of the same events by time (ratio layout / sort; the goal is at
//   most 2), and, for reference, against a stable sort of pointers to them,
//   which never moves an event;
// - one pan repaint of the 1000 × 700 map holding 2,000 pages against the
//   same repaint holding 20 (ratio near 1: only what the view shows is
//   painted), with the repaints a second (the goal is at least 60).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "halcyte/trace-viewer/iso_canvas.h"
#include "halcyte/trace-viewer/iso_flow_state.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `pages` pages with `perPage` requests each, of one tab; page steps go
// forward and back so that the grid spreads both ways.
std::vector<TraceEvent> session(int pages, int perPage) {
  std::vector<TraceEvent> events;
  events.reserve(static_cast<std::size_t>(pages) * (perPage + 1));
  double t = 1'780'000'000;
  for (int p = 0; p < pages; ++p) {
    auto& page = events.emplace_back("page-" + std::to_string(p), t, "NAVIGATE",
                                     "https://site" + std::to_string(p % 40) + ".example/path/" + std::to_string(p));
    page.tabId = 1;
    page.navType = p % 7 == 3 ? "back_forward" : p % 5 == 2 ? "redirect" : "link";
    page.statusCode = p % 11 == 0 ? 404 : 200;
    for (int r = 0; r < perPage; ++r) {
      t += 0.001;
      auto& request = events.emplace_back("req-" + std::to_string(p) + "-" + std::to_string(r), t, r % 4 ? "GET" : "POST",
                                          "https://cdn.example/asset/" + std::to_string(r) + ".js?v=" + std::to_string(p));
      request.tabId = 1;
      request.mimeType = r % 3 ? "application/javascript" : "image/png";
    }
    t += 0.5;
  }
  // Captured events do not arrive in time order.
  for (std::size_t i = 0; i + 7 < events.size(); i += 7) std::swap(events[i], events[i + 5]);
  return events;
}

template <class Work>
double best(int rounds, Work work) {
  double fastest = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto started = Clock::now();
    work();
    fastest = std::min(fastest, secondsSince(started));
  }
  return fastest;
}

double repaint(IsoFlowState& state, int frames) {
  QImage image(1000, 700, QImage::Format_ARGB32_Premultiplied);
  QPalette palette;
  state.beginDrag();
  auto started = Clock::now();
  for (int i = 0; i < frames; ++i) {
    state.dragChanged(i % 50, -(i % 30));
    image.fill(QColor::fromRgbF(0.08f, 0.09f, 0.12f));
    QPainter painter(&image);
    IsoCanvas::paint(painter, state, QSizeF(1000, 700), palette);
  }
  return secondsSince(started) / frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  auto events = session(2'000, 49);  // 100,000 events
  std::vector<TraceEvent> copy;
  double sortEvents = 1e9;
  for (int round = 0; round < 3; ++round) {
    copy = events;
    auto started = Clock::now();
    std::stable_sort(copy.begin(), copy.end(), [](const TraceEvent& a, const TraceEvent& b) { return a.timestamp < b.timestamp; });
    sortEvents = std::min(sortEvents, secondsSince(started));
  }
  double sortPointers = best(5, [&] {
    std::vector<const TraceEvent*> order;
    order.reserve(events.size());
    for (const auto& event : events) order.push_back(&event);
    std::stable_sort(order.begin(), order.end(),
                     [](const TraceEvent* a, const TraceEvent* b) { return a->timestamp < b->timestamp; });
  });
  std::size_t buildings = 0;
  double build = best(5, [&] { buildings = IsoLayout::build(events, 1).buildings.size(); });
  std::printf("layout of %zu events (%zu pages): %.1f ms; stable sort of the events %.1f ms, ratio %.2f (goal at most 2); "
              "stable sort of pointers %.1f ms, ratio %.2f\n",
              events.size(), buildings, build * 1e3, sortEvents * 1e3, build / sortEvents, sortPointers * 1e3,
              build / sortPointers);

  IsoFlowState large(session(2'000, 3)), small(session(20, 3));
  constexpr int kFrames = 120;
  repaint(small, 5);  // warm-up: fonts and glyph caches
  double smallFrame = repaint(small, kFrames), largeFrame = repaint(large, kFrames);
  std::printf("pan repaint 1000x700: 2000 pages %.2f ms (%.0f a second, goal at least 60), 20 pages %.2f ms, ratio %.2f\n",
              largeFrame * 1e3, 1 / largeFrame, smallFrame * 1e3, largeFrame / smallFrame);
  return 0;
}
