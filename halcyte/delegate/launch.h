#pragma once

// The default subcommand `launch`: the windowed application. When an
// instance already runs for this user, its links (or a bare reopen) are
// handed to it and the process ends. Otherwise it creates the QApplication,
// the Qt main executor, the application state and the application delegate
// and runs the Qt loop until the application quits. SIGTERM, SIGINT, SIGHUP
// and the session manager's quit end it without asking, after the same
// clean-up as the user's quit.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/app-state/app_state.h"

namespace halcyte {

class CameraSource;

class Launch {
 public:
  struct Options {
    // The application's storage root; none: the default one.
    std::optional<std::filesystem::path> storageDir;
    // VM settings every session VM takes (`halcyte run`).
    std::optional<AppState::SessionOverrides> sessionOverrides;
    // Links to open, as the desktop hands them over (`halcyte URL…`).
    std::vector<std::string> urls;
  };

  enum class Ending {
    quit,        // this process ran the application until it quit
    handedOver,  // a running instance took the links; nothing else of `options` reached it
  };

  // Returns when the application has quit, or at once when a running
  // instance took over; throws when it cannot start.
  static Ending run(const Options& options = {});

  // Throws when no display is configured, before Qt would abort the process.
  static void requireDisplay();

  // Makes every pool ask `cameras` for the size a session's camera delivers
  // at its quality (VMPool::webcamResolutionProbe). Called once, before any
  // pool exists; the pools call the probe on a worker thread.
  static void installWebcamProbe(std::shared_ptr<CameraSource> cameras);
};

}  // namespace halcyte
