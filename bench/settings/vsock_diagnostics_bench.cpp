// One refresh of the VM services window with 20 sessions (340 rows): the
// provider's records rebuilt, the cards and rows updated in place and the
// window painted, against building the records alone, measured in the same
// run. The window refreshes once a second; the goal is under 2 ms of main
// thread per refresh.

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>

#include "halcyte/app/qt_main_executor.h"
#include "halcyte/settings/vsock_diagnostic_view.h"
#include "halcyte/setup/shot_look.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 20;
constexpr int kServices = 17;
constexpr int kRounds = 200;

double millisecondsSince(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// Fresh records as the sessions build them each tick; `tick` moves a few states along.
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

  // Baseline: the records alone.
  std::size_t built = 0;
  auto started = Clock::now();
  for (int round = 0; round < kRounds; ++round) built += records(ids, round).size();
  double recordsOnly = millisecondsSince(started) / kRounds;

  int tick = 0;
  QWidget window;
  window.setAttribute(Qt::WA_DontShowOnScreen);
  auto* layout = new QVBoxLayout(&window);
  auto* view = new VsockDiagnosticView(executor, [&] { return records(ids, tick); });
  layout->addWidget(view);
  window.resize(420, 400);
  window.show();
  QCoreApplication::processEvents();
  view->model().stop();  // the bench drives the refreshes
  QImage frame(window.size() * 2, QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(2);

  started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    tick = round;
    view->model().refresh();
    QCoreApplication::processEvents();  // the layout catches up
    window.render(&frame);
  }
  double refresh = millisecondsSince(started) / kRounds;

  std::printf("%d sessions, %d rows (%zu records built)\n", kSessions, kSessions * kServices, built);
  std::printf("%-26s %10s\n", "", "ms");
  std::printf("%-26s %10.3f\n", "records alone", recordsOnly);
  std::printf("%-26s %10.3f   %.1fx the records%s\n", "refresh to painted", refresh, refresh / recordsOnly,
              refresh < 2 ? "" : "  (over 2 ms)");
  return 0;
}
