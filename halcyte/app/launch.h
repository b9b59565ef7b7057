#pragma once

// The default subcommand `launch`: the windowed application. It creates the
// QApplication, the Qt main executor and the application state, shows the
// state's window and runs the Qt loop until the application quits. SIGTERM
// and SIGINT quit it cleanly: a running installation is cancelled and the VM
// pool shut down before the loop ends.

namespace halcyte {

class Launch {
 public:
  // Returns when the application has quit; throws when it cannot start.
  static void run();

  // Throws when no display is configured, before Qt would abort the process.
  static void requireDisplay();
};

}  // namespace halcyte
