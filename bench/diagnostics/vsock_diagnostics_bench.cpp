// One refresh of the VM services window with 20 sessions (340 rows) against
// building the provider's records alone, measured in the same run. A refresh
// is the records rebuilt, the cards and rows updated in place, and the
// window's layout and painting of what changed, as the Qt loop does them.
// The window refreshes once a second; the goal is under 2 ms of main thread
// per refresh. Measured for a steady refresh (nothing changed, the usual
// case), for one where a service of every session changes state (moving
// between its card's rows and disclosure), and, apart, for a full paint of
// the window at 2 device pixels per point, which only an exposure costs.
// Each figure is wall time and the process's CPU time.

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "halcyte/diagnostics/vsock_diagnostic_view.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "halcyte/window-kit/shot_look.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 20;
constexpr int kServices = 17;
constexpr int kRounds = 200;

double cpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct Cost {
  double wall = 0, cpu = 0;  // milliseconds per round
};

template <class Round>
Cost perRound(Round round) {
  auto started = Clock::now();
  double cpuStarted = cpuMilliseconds();
  for (int i = 0; i < kRounds; ++i) round(i);
  return {std::chrono::duration<double, std::milli>(Clock::now() - started).count() / kRounds,
          (cpuMilliseconds() - cpuStarted) / kRounds};
}

// Fresh records as the sessions build them each tick; `tick` moves one state of every session along.
std::vector<SessionDiagnostic> records(const std::vector<UUID>& ids, int tick) {
  static const char* const names[kServices] = {
      "File Transfer", "Credentials", "Link Sender", "Webcam", "Keyboard Layout", "CJK Input",
      "CDP Automation", "File Picker", "WARP VPN", "WireGuard VPN", "IKEv2 VPN", "OpenVPN",
      "Shell", "Native Tab Bar", "HTTP Trace", "Network Refresh", "Phishing Analysis"};
  std::vector<SessionDiagnostic> list;
  list.reserve(ids.size());
  for (std::size_t s = 0; s < ids.size(); ++s) {
    SessionDiagnostic session{ids[s], "Profile " + std::to_string(s), {}};
    std::string prefix = ids[s].string();
    for (int i = 0; i < kServices; ++i) {
      auto state = VsockServiceStatus::State((i + s + (i == 2 ? tick : 0)) % 3);
      session.services.push_back({prefix + "-" + names[i], names[i], std::uint32_t(5000 + i), state});
    }
    list.push_back(std::move(session));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  applyShotLook(Brand::Scheme::light);
  QtMainExecutor executor;
  std::vector<UUID> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(UUID::random());

  std::size_t built = 0;
  Cost recordsOnly = perRound([&](int round) { built += records(ids, round).size(); });

  int tick = 0;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* view = new VsockDiagnosticView(executor, [&] { return records(ids, tick); });
  layout->addWidget(view);
  window.resize(420, 400);
  window.show();
  QCoreApplication::processEvents();
  view->model().stop();  // the bench drives the refreshes
  // Every card with its disclosure open, so that moving rows shows.
  for (auto* card : view->cards()) {
    if (!card->isExpanded()) card->toggleDisclosure();
  }
  QCoreApplication::processEvents();

  auto refresh = [&](int nextTick) {
    tick = nextTick;
    view->model().refresh();
    QCoreApplication::processEvents();  // layout and painting catch up
  };
  Cost steady = perRound([&](int) { refresh(tick); });
  Cost changing = perRound([&](int round) { refresh(round + 1); });

  QImage frame(window.size() * 2, QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(2);
  Cost paint = perRound([&](int) { window.render(&frame); });

  std::printf("%d sessions, %d rows (%zu records built)\n", kSessions, kSessions * kServices, built);
  std::printf("%-34s %10s %10s\n", "", "wall ms", "cpu ms");
  auto line = [&](const char* name, Cost cost, bool goal) {
    std::printf("%-34s %10.3f %10.3f   %6.1fx the records%s\n", name, cost.wall, cost.cpu, cost.cpu / recordsOnly.cpu,
                goal && cost.cpu >= 2 ? "  (over 2 ms)" : "");
  };
  line("records alone", recordsOnly, false);
  line("steady refresh", steady, true);
  line("refresh, a state per session moves", changing, true);
  line("full paint at 2x (exposure only)", paint, false);
  return 0;
}
