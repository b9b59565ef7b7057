#pragma once

// The default subcommand `launch`: the windowed application. It creates the
// QApplication, the Qt main executor and the application state, shows the
// state's window and runs the Qt loop until the application quits. SIGTERM
// and SIGINT quit it cleanly: a running installation is cancelled and the VM
// pool shut down before the loop ends.

#include <filesystem>
#include <optional>

#include "halcyte/app/app_state.h"

namespace halcyte {

class Launch {
 public:
  struct Options {
    // The application's storage root; none: the default one.
    std::optional<std::filesystem::path> storageDir;
    // VM settings every session VM takes (`halcyte run`).
    std::optional<AppState::SessionOverrides> sessionOverrides;
  };

  // Returns when the application has quit; throws when it cannot start.
  static void run(const Options& options = {});

  // Throws when no display is configured, before Qt would abort the process.
  static void requireDisplay();
};

}  // namespace halcyte
