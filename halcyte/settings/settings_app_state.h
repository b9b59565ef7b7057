#pragma once

// What the Settings window asks of the application state: the pool restart,
// the image rebuild and reset, the disk figure, the profiles its pickers
// list, and the managed-profile enrolments with their sync. over() adapts
// the application's AppState; tests give a counting fake. A window built
// without one (screenshots) does none of these actions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SandboxEngine/managed/install_identity.h"

namespace halcyte {

class AppState;

class SettingsAppState {
 public:
  using Observer = std::function<void()>;
  using ObserverId = std::uint64_t;

  struct ProfileEntry {
    std::string id;  // the UUID's text
    std::string name;
    bool managed = false;
  };

  virtual ~SettingsAppState() = default;

  virtual void restartPool() = 0;
  virtual void regenerateImage() = 0;
  virtual void resetBaseImage() = 0;
  // "vm.naturalScrolling" when it holds a Bool, else the host's setting.
  virtual bool currentNaturalScrolling() const = 0;
  virtual std::string diskUsage() const = 0;
  // Every profile, most recently used first.
  virtual std::vector<ProfileEntry> profiles() const = 0;

  virtual std::vector<InstallIdentity> managedEnrollments() const = 0;
  virtual std::string managedSyncStatus() const = 0;
  virtual bool managedSyncInFlight() const = 0;
  virtual std::optional<std::chrono::system_clock::time_point> managedLastSyncedAt() const = 0;
  // Enrols with `code` at `serverURL` (none: the default server); `done`
  // runs on the main sequence with none on success, else the failure's text.
  virtual void enrollManagedProfile(std::string code, std::optional<std::string> serverURL,
                                    std::function<void(std::optional<std::string> error)> done) = 0;
  // Removes the enrolment locally; `done` runs on the main sequence with none
  // on success, else the failure's text (the enrolment then stays).
  virtual void unenrollManagedProfile(const std::string& installId,
                                      std::function<void(std::optional<std::string> error)> done) = 0;
  virtual void syncManagedProfiles(const std::string& trigger) = 0;
  // Opens the separate enrolment window, when the application has one.
  virtual void showEnrollment() = 0;

  // Called after any change of what the members above report.
  virtual ObserverId addObserver(Observer observer) = 0;
  virtual void removeObserver(ObserverId id) = 0;

  // The application's state; null for null.
  static std::shared_ptr<SettingsAppState> over(std::shared_ptr<AppState> state);
};

}  // namespace halcyte
