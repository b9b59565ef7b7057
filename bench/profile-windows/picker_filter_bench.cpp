// One keystroke in the Profiles window's search with 5,000 profiles: the
// query set on the view, the list filtered and its visible rows painted,
// against filtering the same names alone, measured in the same run. The
// goal is a keystroke under 16 ms (one frame).

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>

#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/profile-windows/profile_picker_view.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/memory_keychain.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProfiles = 5000;
constexpr int kRounds = 20;
const char* const kWords[] = {"Work", "Home", "Research", "Banking", "Travel", "Shopping", "Client", "Test"};
// Each keystroke types one more letter, then the query starts over.
const char* const kQueries[] = {"c", "cl", "cli", "clie", "client", "", "r", "re", "res", "rese", "2", "21", ""};

double millisecondsSince(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  applyShotLook(Brand::Scheme::light);
  QTemporaryDir dir;
  QtMainExecutor executor;
  testing::MemoryKeychain keychain;
  UserDefaults defaults(std::filesystem::path(dir.path().toStdString()) / "defaults.json");
  auto state = AppState::createPreview(dir.path().toStdString(),
                                       AppState::Environment{executor, defaults, HostSettings::current(), keychain});
  QElapsedTimer waited;
  waited.start();
  while (!state->profileManager().isReady() && waited.elapsed() < 5000) QCoreApplication::processEvents();

  std::vector<QString> names;
  for (int i = 0; i < kProfiles; ++i) {
    std::string name = std::string(kWords[i % 8]) + " " + std::to_string(i);
    names.push_back(QString::fromStdString(name));
    state->profileManager().createProfile(name, "", std::nullopt, ProfileSettings());
  }
  state->incrementProfileVersion();

  ProfilePickerView::Callbacks callbacks;
  callbacks.isUnavailable = [](const UUID&) { return false; };
  callbacks.onOpen = [](const UUID&) {};
  callbacks.onEdit = [](const UUID&) {};
  callbacks.onNew = [] {};
  callbacks.onDelete = [](const std::set<UUID>&) {};
  ProfilePickerView view(state, callbacks);
  view.resize(700, 560);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QCoreApplication::processEvents();
  QImage frame(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(2);

  // Baseline: the names filtered alone.
  std::size_t kept = 0;
  auto started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const char* query : kQueries) {
      QString q = QString::fromUtf8(query);
      for (const QString& name : names) kept += q.isEmpty() || name.contains(q, Qt::CaseInsensitive);
    }
  }
  double filterOnly = millisecondsSince(started) / (kRounds * std::size(kQueries));

  // A keystroke: the query reaches the model, the list is rebuilt and painted.
  started = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const char* query : kQueries) {
      view.searchField()->setText(QString::fromUtf8(query));
      view.render(&frame);
    }
  }
  double keystroke = millisecondsSince(started) / (kRounds * std::size(kQueries));

  std::printf("%d profiles (%zu matches counted)\n", kProfiles, kept);
  std::printf("%-24s %10s\n", "", "ms");
  std::printf("%-24s %10.3f\n", "filter alone", filterOnly);
  std::printf("%-24s %10.3f   %.1fx the filter%s\n", "keystroke to painted", keystroke, keystroke / filterOnly,
              keystroke < 16 ? "" : "  (over 16 ms)");
  return 0;
}
