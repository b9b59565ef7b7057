/*
 * Holds at most one automation server and replaces it instead of reconfiguring it. Explicit starts
 * and settings changes meet in startAutomationServerIfNeeded, which reads the settings afresh each
 * time. Change notices are posted to the executor and compared with whether a server exists, so
 * repeated notices do no harm.
 */
#include "halcyte/automation/automation_server_owner.h"

#include "Platform/core/log.h"
#include "halcyte/automation/automation_settings.h"
#include "halcyte/automation/automation_token.h"

namespace halcyte {

AutomationServerOwner::AutomationServerOwner(UserDefaults& defaults, MainExecutor& executor,
                                             CallbackInstaller installCallbacks, std::filesystem::path tokenPath,
                                             AutomationServerOptions options)
    : defaults_(defaults),
      executor_(executor),
      installCallbacks_(std::move(installCallbacks)),
      tokenPath_(std::move(tokenPath)),
      options_(std::move(options)) {}

AutomationServerOwner::~AutomationServerOwner() {
  *alive_ = false;
  if (observer_ != 0) defaults_.removeObserver(observer_);
  dropServer();
}

void AutomationServerOwner::startAutomationServerIfNeeded() {
  auto settings = AutomationSettings::read(defaults_);
  if (!settings.enabled) return;
  // Dropped before the port and token checks: the old server's port is free for the new one, and a
  // failed check leaves no server at all.
  dropServer();
  if (!settings.port) {
    logLine("AutomationServer", "ERROR: automation.port " + std::to_string(settings.storedPort) +
                                    " is not a port (0 to 65535); not starting");
    return;
  }
  auto token = ensureAutomationToken(tokenPath_);
  if (!token) {
    logLine("AutomationServer", "ERROR: cannot store the API token: " + token.error().description());
    return;
  }
  automationServer_ =
      std::make_unique<AutomationServer>(*settings.port, settings.bindAddress, std::move(*token), executor_, options_);
  // Must come before start(), since connection threads read the slots without a lock.
  if (installCallbacks_) installCallbacks_(automationServer_->callbacks());
  automationServer_->start();
}

void AutomationServerOwner::setAutomationEnabled(bool enabled) {
  // An observer woken by this write only posts its work; when that runs, the server already
  // matches the setting and nothing restarts.
  defaults_.set(AutomationSettings::kEnabledKey, enabled);
  if (enabled)
    startAutomationServerIfNeeded();
  else
    dropServer();
}

void AutomationServerOwner::observeDefaults() {
  if (observer_ != 0) return;
  // Observers run on the thread that changed the value: hop to the main sequence.
  // Every change is looked at: a server that could not start (a bad port)
  // starts once the port is mended while the switch is on.
  observer_ = defaults_.addObserver([this, alive = alive_](const std::string&) {
    // The closure may outlive this object, so it holds its own share of the flag and tests it
    // before touching a member.
    executor_.post([this, alive] {
      if (*alive) defaultsChanged();
    });
  });
}

void AutomationServerOwner::defaultsChanged() {
  bool enabled = AutomationSettings::read(defaults_).enabled;
  if (enabled && !automationServer_)
    startAutomationServerIfNeeded();
  else if (!enabled && automationServer_)
    dropServer();
}

void AutomationServerOwner::dropServer() {
  if (!automationServer_) return;
  automationServer_->stop();
  automationServer_.reset();
}

}  // namespace halcyte
