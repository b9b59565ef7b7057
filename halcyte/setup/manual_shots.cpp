/*
 * Renders one named screen to a PNG from the command line and ends the process with an exit code.
 * run checks the arguments, and render prepares the environment, creates the application and the
 * window, lets events run for a while and saves the image. The platform choice and the scratch
 * directory must come before the QApplication. shots lists every accepted name, while
 * registeredShots holds the ones that can be built.
 */
#include "halcyte/setup/manual_shots.h"

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "halcyte/setup/brand_clock.h"
#include "halcyte/setup/shot_look.h"
#include "halcyte/setup/starting_panel.h"

namespace halcyte {
namespace {

using Factory = std::function<std::unique_ptr<QWidget>()>;

// Screens that have landed. A name of the shot list without an entry here
// ends the command with a notice and exit code 1.
const std::map<std::string, Factory>& registeredShots() {
  // Holds factories rather than widgets, because render looks a name up before the QApplication
  // exists and no widget may be created until then.
  static const std::map<std::string, Factory> table = {
      {"starting", [] { return std::make_unique<StartingPanel>(); }},
  };
  return table;
}

// Shots that keep a preview application state in a scratch directory.
bool needsScratchDir(const std::string& shot) {
  return shot == "setup-welcome" || shot == "setup-progress" || shot == "setup-error" || shot == "starting" ||
         shot == "enrollment";
}

}  // namespace

const std::vector<std::string>& ManualShots::shots() {
  // Built once, on the first call, so the returned reference stays valid. The prefixes keep the
  // groups apart: "general" occurs in both and becomes "profile-general" and "settings-general".
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list = {"setup-welcome", "setup-progress",   "setup-error", "starting",
                                     "launch-picker", "new-profile",      "enrollment",  "phishing-consent",
                                     "warp-eula",     "trace-viewer"};
    for (const char* slug : {"general", "performance", "media", "file-transfer", "host-isolation",
                             "network-isolation", "privacy", "extensions", "vpn-ads", "enterprise", "advanced"}) {
      list.push_back(std::string("profile-") + slug);
    }
    for (const char* slug : {"general", "hardware", "input", "display", "network", "automation", "managed",
                             "storage"}) {
      list.push_back(std::string("settings-") + slug);
    }
    return list;
  }();
  return names;
}

std::string ManualShots::usage() {
  std::string text = "usage: halcyte __shot-ui <shot> <out.png> [light|dark]\nshots:";
  for (const auto& name : shots()) text += " " + name;
  return text + "\n";
}

// Needs a live QApplication. Returns null for a name without a factory, even if shots lists it.
std::unique_ptr<QWidget> ManualShots::makeWindow(const std::string& shot) {
  auto entry = registeredShots().find(shot);
  if (entry == registeredShots().end()) return nullptr;
  auto window = entry->second();
  window->setWindowTitle(QStringLiteral("Halcyte"));
  window->adjustSize();
  return window;
}

std::optional<std::filesystem::path> ManualShots::scratchDir() {
  // A predictable name in a shared directory could be claimed by another
  // user first, so the name gets a random part and is created 0700 by mkdtemp.
  std::string base;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    // The first variable that is set and not empty wins; an empty one counts as unset, and /tmp is
    // the last resort.
    if (value != nullptr && *value != '\0') {
      base = value;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/halcyte-shot-ui-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards. It fails, for example, when the base directory does not exist.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

void ManualShots::pump(double seconds) {
  QElapsedTimer clock;
  clock.start();
  const auto deadline = static_cast<qint64>(seconds * 1000);
  while (clock.elapsed() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents does not carry out deleteLater requests when no event loop is running, so they
    // are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // processEvents returns at once when nothing is pending, so this sleep keeps the loop from
    // spinning. It lasts 5 ms, or less near the end: with 3 ms left it is 3000 microseconds.
    if (clock.elapsed() < deadline) ::usleep(static_cast<useconds_t>(std::min<qint64>(deadline - clock.elapsed(), 5) * 1000));
  }
}

int ManualShots::render(const std::string& shot, const std::string& path, bool dark) {
  // The shot never goes to a display: without a choice, Qt's offscreen platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (auto pinned = qEnvironmentVariable("HALCYTE_SHOT_TIME"); !pinned.isEmpty()) {
    bool ok = false;
    double seconds = pinned.toDouble(&ok);
    // Text that is not a number, and values such as "inf" or "nan", are ignored and the clock is
    // left unpinned.
    if (ok && std::isfinite(seconds)) BrandClock::pin(seconds);
  }
  // A listed name without a factory ends here with code 1; a name not in the list has already
  // ended in run with code 2.
  if (registeredShots().count(shot) == 0) {
    std::fprintf(stderr, "[Shots] The screen \"%s\" is not available in this build yet.\n", shot.c_str());
    return 1;
  }
  // Before the application exists: Qt makes a missing runtime directory on start-up.
  if (needsScratchDir(shot) && !scratchDir()) {
    std::fprintf(stderr, "[Shots] Could not create a scratch directory for \"%s\".\n", shot.c_str());
    return 1;
  }
  int argc = 1;
  char name[] = "halcyte";
  char* argv[] = {name, nullptr};
  // Qt keeps references to argc and argv, so both must live as long as the application. The window
  // is declared later and is therefore destroyed first, as Qt requires.
  QApplication application(argc, argv);
  applyShotLook(dark ? Brand::Scheme::dark : Brand::Scheme::light);
  auto window = makeWindow(shot);
  if (!window) return 1;
  // Moved before it is shown, so that it stays out of sight if the environment selected a platform
  // with a real display.
  window->move(-20000, -20000);
  window->show();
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
  // Any third argument other than exactly "dark" gives the light look, as does leaving it out.
  bool dark = arguments.size() > 2 && arguments[2] == "dark";
  int code = render(arguments[0], arguments[1], dark);
  std::fflush(stderr);
  // Does not return to the caller. By now render has returned, so its window and application are
  // already destroyed.
  std::exit(code);
}

}  // namespace halcyte
