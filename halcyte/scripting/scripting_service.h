#pragma once

// The script commands on the session bus: the application owns the name
// "io.halcyte.Halcyte" and serves the object "/io/halcyte/Scripting" with the
// interface "io.halcyte.Scripting1", one method per command, each taking the
// direct parameter and the named arguments, (s, a{sv}), and answering a text
// (empty for nothing). A rejection is the error "io.halcyte.Scripting1.Error"
// with the command's message. The introspection data is the scripting
// dictionary in the resources.
//
// Requests are handled on the main thread as they arrive; a command that
// waits for the user (the restart question) answers later through a delayed
// reply, so the loop keeps turning. Without a session bus, or when another
// process holds the name, start() logs one line and scripting is off; a bus
// that goes away later only ends scripting.

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>

#include "halcyte/scripting/script_commands.h"

namespace halcyte {

class ScriptingObject;

class ScriptingService {
 public:
  static constexpr const char* kServiceName = "io.halcyte.Halcyte";
  static constexpr const char* kObjectPath = "/io/halcyte/Scripting";
  static constexpr const char* kInterface = "io.halcyte.Scripting1";
  static constexpr const char* kErrorName = "io.halcyte.Scripting1.Error";

  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    HostSettings& hostSettings;
    // Must answer beginSheet without a window asynchronously in the GUI (detached_alert_presenter.h).
    AlertPresenter& alerts;
    // The application while it is there; none: not ready.
    std::function<std::shared_ptr<ScriptingHost>()> app;
  };

  // On `connection` (the session bus unless given).
  explicit ScriptingService(Environment environment, std::optional<QDBusConnection> connection = std::nullopt);
  ~ScriptingService();  // stops
  ScriptingService(const ScriptingService&) = delete;
  ScriptingService& operator=(const ScriptingService&) = delete;

  // Exports the object and takes the name; false (logged) when either fails.
  bool start();
  // Gives the name and the object back; pending delayed replies are still sent.
  void stop();
  bool isRunning() const { return running_; }

  // The interface element of the scripting dictionary.
  static QString introspectionXML();

 private:
  Environment env_;
  QDBusConnection connection_;
  std::unique_ptr<ScriptingObject> object_;
  bool running_ = false;
};

}  // namespace halcyte
