/*
 * Draws one named screen into a PNG and turns the outcome into the process's exit code. run checks
 * the arguments and render does the rest: it fixes the surroundings, asks the catalogue for the
 * window, shows it, pumps events and captures it. The order in render matters, since platform,
 * clock, transitions and preferences must be settled before makeWindow builds anything that reads
 * them.
 */
#include "halcyte/screenshots/manual_shots.h"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Platform/settings/user_defaults.h"
#include "halcyte/setup/transition.h"
#include "halcyte/window-kit/brand_clock.h"
#include "halcyte/window-kit/shot_look.h"

namespace halcyte {
namespace {

void notAvailable(const std::string& shot) {
  std::fprintf(stderr, "[Shots] The screen \"%s\" is not available in this build yet.\n", shot.c_str());
}

}  // namespace

std::string ManualShots::usage() {
  std::string text = "usage: halcyte __shot-ui <shot> <out.png> [light|dark]\nshots:";
  for (const auto& name : shots()) text += " " + name;
  return text + "\n";
}

std::optional<std::filesystem::path> ManualShots::scratchDir() {
  // A predictable name in a shared directory could be claimed by another
  // user first, so the name gets a random part and is created 0700 by mkdtemp.
  std::string base;
  // The first variable that is set and not empty wins; an empty one counts as unset.
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      base = value;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/halcyte-shot-ui-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

void ManualShots::pump(double seconds) {
  QElapsedTimer clock;
  clock.start();
  const auto deadline = static_cast<qint64>(seconds * 1000);
  while (clock.elapsed() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents alone does not deliver deferred deletions when no event loop is running, so
    // deleteLater objects would pile up here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (clock.elapsed() < deadline) {
      ::usleep(static_cast<useconds_t>(std::min<qint64>(deadline - clock.elapsed(), 5) * 1000));
    }
  }
}

int ManualShots::render(const std::string& shot, const std::string& path, bool dark) {
  // The shot never goes to a display: without a choice, Qt's offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (auto pinned = qEnvironmentVariable("HALCYTE_SHOT_TIME"); !pinned.isEmpty()) {
    bool ok = false;
    double seconds = pinned.toDouble(&ok);
    if (ok && std::isfinite(seconds)) BrandClock::pin(seconds);
  }
  // A shot shows every state as it ends, never half-way through a transition.
  Transitions::setEnabled(false);
  if (!isRegistered(shot)) {
    notAvailable(shot);
    return 1;
  }
  maskPreferences(UserDefaults::standard());
  // Before the application exists: Qt makes a missing runtime directory on start-up.
  std::optional<std::filesystem::path> scratch;
  // The && stops early, so a shot without preview state creates no directory and passes nullopt
  // on.
  if (needsScratchDir(shot) && !(scratch = scratchDir())) {
    std::fprintf(stderr, "[Shots] Could not create a scratch directory for \"%s\".\n", shot.c_str());
    return 1;
  }
  // QApplication keeps a reference to argc and uses argv for its whole life, so both are locals
  // that outlive it.
  int argc = 1;
  char name[] = "halcyte";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  applyShotLook(dark ? Brand::Scheme::dark : Brand::Scheme::light);
  // Declared after the application so that it is destroyed first; a widget must not outlive
  // QApplication.
  auto window = makeWindow(shot, scratch);
  if (!window) {
    notAvailable(shot);
    return 1;
  }
  window->move(-20000, -20000);
  window->show();
  window->activateWindow();
  pump(1.5);
  return renderToPNG(*window, QString::fromStdString(path), 2) ? 0 : 1;
}

void ManualShots::run(const std::vector<std::string>& arguments) {
  const auto& names = shots();
  if (arguments.size() < 2 || std::find(names.begin(), names.end(), arguments[0]) == names.end()) {
    std::string text = usage();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  bool dark = arguments.size() > 2 && arguments[2] == "dark";
  int code = render(arguments[0], arguments[1], dark);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace halcyte
