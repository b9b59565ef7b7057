#pragma once

// The logic of the Settings window, without a display: the sixteen settings
// read through the app-settings table and written through at once, the
// selected pane, the held-back keyboard and scrolling values with their
// "Rebuild required" confirmation, the base-image reset confirmation, the
// managed-profile form, and the copy confirmations. Settings that shape new
// VMs restart the pool once per real change; the kernel-options and DNS
// fields, stored as typed, restart it once their edits pause for a second (or
// at once on flush(), when the window closes). Without an application state
// every action on it does nothing; the settings are still stored.
//
// Main sequence only. onChange runs after every change of what the model
// reports, including stored settings changed elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/settings/app_settings_category.h"
#include "halcyte/settings/settings_app_state.h"
#include "halcyte/settings/settings_host.h"

namespace halcyte {

class Clipboard;

class SettingsModel {
 public:
  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    Clipboard& clipboard;
    SettingsHost host;
    std::shared_ptr<SettingsAppState> state;  // none: rendering only
  };

  // A choice of a picker: its label (English text or data) and stored value.
  template <typename T>
  struct Choice {
    std::string label;
    T value;
  };

  static constexpr MainExecutor::Duration kQuietPeriod = std::chrono::seconds(1);
  static constexpr MainExecutor::Duration kCopiedDuration = std::chrono::milliseconds(1500);

  SettingsModel(Environment environment, const std::optional<std::string>& initialPane);
  ~SettingsModel();
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  void setOnChange(std::function<void()> callback) { onChange_ = std::move(callback); }

  const SettingsHost& host() const { return env_.host; }
  bool hasState() const { return env_.state != nullptr; }
  SettingsAppState* state() const { return env_.state.get(); }

  // ---- Panes ----
  AppSettingsCategory selectedCategory() const { return selected_; }
  void select(AppSettingsCategory category);

  // Loads the local copies (keyboard layout, scrolling, scale) from the
  // stored or detected values; the window calls it each time it is shown.
  void load();
  // Restarts the pool now when a quiet period is still running.
  void flush();

  // ---- General ----
  std::string launchProfileID() const;
  std::string linksProfileID() const;
  void setLaunchProfileID(const std::string& id);
  void setLinksProfileID(const std::string& id);
  // "" (first, labelled `firstLabel`) and then every profile.
  std::vector<Choice<std::string>> profileChoices(const std::string& firstLabel) const;

  // ---- Hardware ----
  bool metalRendererShown() const;  // the toggle's value
  bool metalRendererEditable() const { return env_.host.rendererAvailable; }
  void setMetalRendererEnabled(bool enabled);
  std::int64_t memoryGB() const;  // as stored (0: automatic)
  // The picker's value: the stored size, or the automatic one when none is stored.
  std::int64_t memorySelection() const;
  static const std::vector<Choice<std::int64_t>>& memoryChoices();
  void setMemoryGB(std::int64_t gb);
  std::int64_t cpuCount() const;
  // The processor count "automatic" gives, by the session configuration's rule.
  std::int64_t autoCPU() const;
  std::vector<Choice<std::int64_t>> cpuChoices() const;  // "Automatic (n)" then 1..host
  void setCPUCount(std::int64_t count);
  std::string energyMode() const;
  static const std::vector<Choice<std::string>>& energyChoices();
  void setEnergyMode(const std::string& mode);
  std::string extraKernelOptions() const;
  bool kernelOptionsWarningShown() const;
  void setExtraKernelOptions(const std::string& text);  // as typed
  void resetKernelOptions();

  // ---- Input ----
  static const std::vector<Choice<std::string>>& keyboardChoices();
  const std::string& keyboardLayout() const { return keyboardLayout_; }
  bool naturalScrolling() const { return naturalScrolling_; }
  void chooseKeyboardLayout(const std::string& layout);
  void chooseNaturalScrolling(bool on);
  bool swapCmdCtrl() const;
  void setSwapCmdCtrl(bool on);
  // The "Rebuild required" confirmation.
  bool rebuildConfirmShown() const { return showRebuildConfirm_; }
  const std::optional<std::string>& pendingKeyboard() const { return pendingKeyboard_; }
  const std::optional<bool>& pendingScrolling() const { return pendingScrolling_; }
  void answerRebuild(bool rebuild);

  // ---- Display ----
  std::int64_t displayScale() const { return displayScale_; }
  static const std::vector<Choice<std::int64_t>>& scaleChoices();
  void setDisplayScale(std::int64_t scale);
  std::string appearance() const;
  static const std::vector<Choice<std::string>>& appearanceChoices();
  void setAppearance(const std::string& appearance);

  // ---- Network ----
  std::string networkMode() const;
  bool bridged() const { return networkMode() == "bridged"; }
  void setNetworkMode(const std::string& mode);
  std::string bridgedInterface() const;
  // "Select…" ("") then each interface; empty when the host offers none.
  std::vector<Choice<std::string>> interfaceChoices() const;
  void setBridgedInterface(const std::string& id);
  std::string dnsServers() const;
  void setDNSServers(const std::string& text);  // as typed
  std::string phishingServerURL() const;
  bool phishingResetShown() const;
  void setPhishingServerURL(const std::string& text);
  void resetPhishingServerURL();

  // ---- Automation ----
  bool automationEnabled() const;
  void setAutomationEnabled(bool on);
  std::int64_t automationPort() const;  // as stored
  std::string portText() const;
  // Stores the port when `text` is one (AutomationReference::parsePort); false otherwise.
  bool setPortText(const std::string& text);
  std::string bindAddress() const;
  static const std::vector<Choice<std::string>>& bindChoices();
  void setBindAddress(const std::string& address);
  bool allInterfacesWarningShown() const { return bindAddress() == "0.0.0.0"; }
  std::string mcpSnippet() const;

  // ---- Copy buttons ----
  void copy(const std::string& text, const std::string& id);
  const std::optional<std::string>& copiedID() const { return copiedID_; }

  // ---- Managed profile ----
  bool enrolled() const;
  std::vector<InstallIdentity> enrollments() const;
  std::vector<SettingsAppState::ProfileEntry> managedProfiles() const;
  const std::string& enrollCode() const { return enrollCode_; }
  const std::string& managedServerURL() const { return managedServerURL_; }
  void setEnrollCode(const std::string& code);
  void setManagedServerURL(const std::string& url);
  bool enrollInFlight() const { return enrollInFlight_; }
  const std::optional<std::string>& enrollError() const { return enrollError_; }
  bool enrollEnabled() const;
  void enrollTapped();
  const std::optional<std::string>& pendingUnenroll() const { return pendingUnenroll_; }
  // Asks to confirm; ignored while an unenrolment runs.
  void requestUnenroll(const std::string& installId);
  void answerUnenroll(bool unenroll);
  bool unenrollInFlight() const { return unenrollInFlight_; }
  // Why the last unenrolment failed, while its enrolment stays (its keychain
  // items may still go after all); cleared by the next unenrolment.
  std::optional<std::string> unenrollError() const;
  bool syncInFlight() const;
  void syncNow();
  void enrollAnother();

  // ---- Storage ----
  std::string diskUsage() const;  // "—" without a state
  std::string storagePath() const;  // the home folder as "~"
  bool resetConfirmShown() const { return showResetConfirm_; }
  void requestReset();
  void answerReset(bool remove);

  // Trims spaces and tabs from both ends (not line breaks).
  static std::string trimBlanks(const std::string& text);

  // Fired when a confirmation must be shown (the window presents it).
  enum class Confirmation { rebuild, reset, unenroll };
  void setOnConfirm(std::function<void(Confirmation)> callback) { onConfirm_ = std::move(callback); }

 private:
  void changed();
  void restartPool();
  void restartAfterQuietPeriod();
  void confirm(Confirmation what);
  std::string storedKeyboardLayout() const;
  bool storedNaturalScrolling() const;
  std::int64_t storedDisplayScale() const;
  // Stores `value` under `key` and restarts the pool when it changed the value read.
  void storeRestarting(const char* key, std::int64_t value);
  void storeRestarting(const char* key, const std::string& value);

  Environment env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> onChange_;
  std::function<void(Confirmation)> onConfirm_;
  UserDefaults::ObserverId defaultsObserver_ = 0;
  SettingsAppState::ObserverId stateObserver_ = 0;

  AppSettingsCategory selected_;
  bool showResetConfirm_ = false;
  bool showRebuildConfirm_ = false;
  std::optional<std::string> pendingKeyboard_;
  std::optional<bool> pendingScrolling_;
  std::string keyboardLayout_;
  bool naturalScrolling_ = true;
  std::int64_t displayScale_ = 2;
  std::string enrollCode_;
  std::string managedServerURL_;
  bool enrollInFlight_ = false;
  std::optional<std::string> enrollError_;
  std::optional<std::string> pendingUnenroll_;
  bool unenrollInFlight_ = false;
  std::optional<std::string> unenrollError_;
  std::string unenrollFailedInstall_;
  std::optional<std::string> copiedID_;

  ScopedTimer quietRestart_;
  std::map<std::uint64_t, ScopedTimer> copyResets_;
  std::uint64_t nextCopy_ = 1;
};

}  // namespace halcyte
