#pragma once

// The application's hold on its automation server: starts it from the user
// defaults, restarts it on request, and follows `automation.enabled` as the
// user switches it. The application delegate owns one; its callback
// installer fills each new server's slots before the server starts. Lives on
// the main sequence.

#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/core/main_executor.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/automation/automation_server.h"

namespace halcyte {

class AutomationServerOwner {
 public:
  using CallbackInstaller = std::function<void(AutomationCallbacks&)>;

  AutomationServerOwner(UserDefaults& defaults, MainExecutor& executor, CallbackInstaller installCallbacks,
                        std::filesystem::path tokenPath, AutomationServerOptions options = {});
  ~AutomationServerOwner();  // stops the observer and the server
  AutomationServerOwner(const AutomationServerOwner&) = delete;
  AutomationServerOwner& operator=(const AutomationServerOwner&) = delete;

  // When `automation.enabled` is true: stops and drops the current server,
  // then builds, fills and starts a new one with the current port and address
  // (a restart). When false: leaves things as they are. A stored port outside
  // 0 to 65535, or a token that cannot be stored, is logged and starts nothing.
  // A server that failed to bind is still kept as the current one.
  void startAutomationServerIfNeeded();

  // The scripting command that sets `automation.enabled`: true restarts,
  // false stops and drops the server.
  void setAutomationEnabled(bool enabled);

  // Follows changes of `automation.enabled`: on, with no server, starts one;
  // off, with a server, stops and drops it. A change of port or address alone
  // restarts nothing.
  void observeDefaults();

  AutomationServer* automationServer() const { return automationServer_.get(); }

 private:
  void dropServer();
  void defaultsChanged();

  UserDefaults& defaults_;
  MainExecutor& executor_;
  CallbackInstaller installCallbacks_;
  std::filesystem::path tokenPath_;
  AutomationServerOptions options_;
  std::unique_ptr<AutomationServer> automationServer_;
  UserDefaults::ObserverId observer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyte
