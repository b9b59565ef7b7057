#pragma once

// The one application-wide state of the graphical application: the storage
// root, the image manager, the profile store and, once a usable base image
// exists, the VM pool. It decides the start-up phase (is there a usable image,
// must one be installed, may browser windows open) and runs the base-image
// installation with its progress.
//
// Lives on the main sequence: every member is called there and observers run
// there. Observable properties notify only when a written value differs from
// the stored one; the list and callback properties (and appends) notify on
// every write. Plain C++: views subscribe with addObserver and redraw.
//
// Create it with AppState::create (shared ownership: hooks, progress handlers
// and tasks hold it weakly and do nothing once it is gone).

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/progress_event.h"
#include "SandboxEngine/managed/managed_profile_source.h"
#include "SandboxEngine/profiles/profile_manager.h"
#include "SandboxEngine/vm/vm_pool.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app/installation_engine.h"

namespace halcyte {

class InstallationTask;

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // The start-up phase. Two phases are equal when they are the same case with
  // equal payloads (only the payload of that case counts).
  struct Phase {
    enum class Kind { initializing, error, checking, needsSetup, warmingUp, ready };

    Kind kind = Kind::checking;
    std::string status;              // initializing: the status line
    std::optional<double> progress;  // initializing: 0 to 1, when known
    std::string message;             // error: the user-facing message

    static Phase initializing(std::string status, std::optional<double> progress = std::nullopt) {
      return {Kind::initializing, std::move(status), progress, {}};
    }
    static Phase error(std::string message) { return {Kind::error, {}, std::nullopt, std::move(message)}; }
    static Phase checking() { return {Kind::checking}; }
    static Phase needsSetup() { return {Kind::needsSetup}; }
    static Phase warmingUp() { return {Kind::warmingUp}; }
    static Phase ready() { return {Kind::ready}; }

    bool operator==(const Phase& other) const;
  };

  enum class InstallReason { firstRun, rebuild, refresh, update };

  // One named step of the running installation (a row in the setup window).
  struct InitStep {
    UUID id;  // made when the step starts
    std::string name;
    bool done = false;
    bool operator==(const InitStep&) const = default;
  };

  // The observable properties, in declaration order; an observer is told which one changed.
  enum class Property {
    phase,
    poolReady,
    sessionCount,
    profileVersion,
    isLaunching,
    initSteps,
    consoleLog,
    installReason,
    managedSyncStatus,
    managedLastSyncedAt,
    managedSyncInFlight,
    pool,
    initTask,
    selectedProfileID,
    onCloseAllSessions,
    onPoolReady,
    onOpenProfileSettings,
    onShowEnrollment,
    updateAlertActive,
    retryAfterNetworkChange,
  };
  using Observer = std::function<void(Property)>;
  using ObserverId = std::uint64_t;

  // Makes a machine for the pool (creates, does not start).
  using MachineFactory = std::function<Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure>(
      VirtualMachineConfiguration)>;

  // Everything the state works with, chosen once where it is built
  // (platformEnvironment() in the application, fakes in tests). The
  // references must outlive the state.
  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    HostSettings& host;
    Keychain& keychain;
    std::shared_ptr<InstallationEngine> installer = InstallationEngine::unavailable();
    // A fresh set of the pool's collaborators for each new pool.
    std::function<VMPoolEnvironment()> poolEnvironment;
    // The GPU subsystem's renderer; its availability gates shared windows.
    std::shared_ptr<HostGraphicsSessionFactory> graphics = HostGraphicsSessionFactory::unavailable();
    ManagedProfileSource* managedSource = nullptr;
    // The profile store's cloud lookup; empty: none (Linux has no cloud documents).
    ProfileManager::CloudContainerLookup cloudContainer;
    // The storage root; none: VMConfig::defaultStorageDirectory().
    std::optional<std::filesystem::path> storageDir;
    // The host's physical memory in bytes.
    std::function<std::uint64_t()> physicalMemory = hostPhysicalMemory;
  };

  // The application's state over the storage root: managed profiles on and the
  // profile store's ready hook installed.
  static std::shared_ptr<AppState> create(Environment environment);
  // A state for previews and test commands over `previewStorage`: managed
  // profiles off, no hook installed (nothing becomes ready by itself).
  static std::shared_ptr<AppState> createPreview(const std::filesystem::path& previewStorage,
                                                 Environment environment);

  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The platform's collaborators: QEMU machines (TCG when "vm.forceTCG" is
  // on), the shared user-space switch, no GPU renderer, no managed profiles yet.
  static Environment platformEnvironment(MainExecutor& executor, UserDefaults& defaults, HostSettings& host,
                                         Keychain& keychain);
  // sysconf(_SC_PHYS_PAGES) x sysconf(_SC_PAGESIZE).
  static std::uint64_t hostPhysicalMemory();

  // Observation.
  ObserverId addObserver(Observer observer);
  void removeObserver(ObserverId id);

  // Observable properties (read).
  const Phase& phase() const { return phase_; }
  bool poolReady() const { return poolReady_; }
  std::int64_t sessionCount() const { return sessionCount_; }
  std::int64_t profileVersion() const { return profileVersion_; }
  bool isLaunching() const { return isLaunching_; }
  const std::vector<InitStep>& initSteps() const { return initSteps_; }
  const std::string& consoleLog() const { return consoleLog_; }
  InstallReason installReason() const { return installReason_; }
  const std::string& managedSyncStatus() const { return managedSyncStatus_; }
  std::optional<std::chrono::system_clock::time_point> managedLastSyncedAt() const { return managedLastSyncedAt_; }
  bool managedSyncInFlight() const { return managedSyncInFlight_; }
  const std::shared_ptr<VMPool>& pool() const { return pool_; }
  std::optional<UUID> selectedProfileID() const { return selectedProfileID_; }
  const std::function<Task<void>()>& onCloseAllSessions() const { return onCloseAllSessions_; }
  const std::function<void()>& onPoolReady() const { return onPoolReady_; }
  const std::function<void(const UUID&, const std::optional<std::string>&)>& onOpenProfileSettings() const {
    return onOpenProfileSettings_;
  }
  const std::function<void()>& onShowEnrollment() const { return onShowEnrollment_; }
  const std::function<bool()>& updateAlertActive() const { return updateAlertActive_; }
  const std::function<void()>& retryAfterNetworkChange() const { return retryAfterNetworkChange_; }

  // Observable properties (write).
  void setPhase(Phase phase);
  void setPoolReady(bool ready);
  void setSessionCount(std::int64_t count);
  void incrementProfileVersion();
  void setIsLaunching(bool launching);
  void setInitSteps(std::vector<InitStep> steps);
  void setConsoleLog(std::string text);
  void setInstallReason(InstallReason reason);
  void setManagedSyncStatus(std::string status);
  void setManagedLastSyncedAt(std::optional<std::chrono::system_clock::time_point> time);
  void setManagedSyncInFlight(bool inFlight);
  void setPool(std::shared_ptr<VMPool> pool);
  void setSelectedProfileID(std::optional<UUID> id);
  void setOnCloseAllSessions(std::function<Task<void>()> callback);
  void setOnPoolReady(std::function<void()> callback);
  void setOnOpenProfileSettings(std::function<void(const UUID&, const std::optional<std::string>&)> callback);
  void setOnShowEnrollment(std::function<void()> callback);
  void setUpdateAlertActive(std::function<bool()> callback);
  void setRetryAfterNetworkChange(std::function<void()> callback);

  // Constant members.
  const std::filesystem::path& storageDir() const { return storageDir_; }
  LinuxImageManager& imageManager() { return imageManager_; }
  const LinuxImageManager& imageManager() const { return imageManager_; }
  ProfileManager& profileManager() { return *profileManager_; }
  const ProfileManager& profileManager() const { return *profileManager_; }

  // Start-up.
  void checkState();
  void startPool();
  void markReadyIfProfilesLoaded();
  void restartPool();
  void hostNetworkDidChange();

  // The configuration with the shared-window kernel argument added when this
  // host can serve shared browser windows.
  VMConfig sharedWindowConfig(VMConfig config) const;

  // The user-facing message for an error.
  static std::string localizedMessage(const std::exception_ptr& error);
  static std::string localizedMessage(const std::exception& error);
  // The application's text for an English key. Until translations ship it is the key itself.
  static std::string tr(const char* englishKey);

  // "vm.naturalScrolling" when it holds a Bool, else the host's setting.
  bool currentNaturalScrolling() const;
  // Backed by "launch.defaultProfileID": none when missing or unparsable;
  // writing none stores an empty text.
  std::optional<UUID> launchProfileID() const;
  void setLaunchProfileID(std::optional<UUID> id);

  // Image installation: the download with its personalisation, the local
  // build when the download side fails, the previous bootable image kept when
  // a reinstallation fails. Returns at once; does not cancel a running one.
  void startInit();
  // True while the installation task has not ended.
  bool installationRunning() const;
  // Cancels the running installation and completes once its task, and the
  // engine operation it awaits, have ended; at once when none runs. The
  // cancelled installation changes nothing afterwards.
  Task<void> cancelInstallation();

  // Progress of the local build and of post-install runs, applied directly.
  void handleProgress(const ProgressEvent& event);
  // Progress of the download path, through that installation's mapper.
  void handleDownloadProgress(const ProgressEvent& event, DownloadProgressMapper& mapper);

  // Console output of the installation kept at most this long, in user-perceived characters.
  static constexpr std::size_t kConsoleLogLimit = 8192;
  static constexpr std::size_t kConsoleLogKeep = 4096;
  // Disk of a local build.
  static constexpr std::uint64_t kLocalBuildDiskSizeMB = 5120;
  static constexpr const char* kSharedWindowsArgument = "halcyte.shared_windows=";
  static constexpr int kSharedWindowCount = 16;

  // The base configuration of pool VMs from the user's defaults and the host.
  VMConfig buildBaseConfig() const;
  // Default guest memory in GiB for a host with `bytes` of physical memory.
  static std::int64_t defaultMemoryGB(std::uint64_t bytes);

 private:
  struct InstallSettings;

  AppState(Environment environment, std::filesystem::path storageDir, bool managedProfiles);
  void installHooks();
  void profilesDidBecomeReady();
  void scheduleImageMaintenance();
  void notify(Property property);
  void setInitTask(std::shared_ptr<InstallationTask> task);
  void appendConsole(std::string_view text);
  void markStepDone(const std::string& name);
  Task<void> installation(std::shared_ptr<InstallationTask> task, InstallSettings settings);
  Task<void> restartTask();

  Environment env_;
  std::filesystem::path storageDir_;
  LinuxImageManager imageManager_;
  std::unique_ptr<ProfileManager> profileManager_;

  Phase phase_;
  bool poolReady_ = false;
  std::int64_t sessionCount_ = 0;
  std::int64_t profileVersion_ = 0;
  bool isLaunching_ = false;
  std::vector<InitStep> initSteps_;
  std::string consoleLog_;
  InstallReason installReason_ = InstallReason::firstRun;
  std::string managedSyncStatus_;
  std::optional<std::chrono::system_clock::time_point> managedLastSyncedAt_;
  bool managedSyncInFlight_ = false;
  std::shared_ptr<VMPool> pool_;
  std::shared_ptr<InstallationTask> initTask_;
  std::optional<UUID> selectedProfileID_;
  std::function<Task<void>()> onCloseAllSessions_;
  std::function<void()> onPoolReady_;
  std::function<void(const UUID&, const std::optional<std::string>&)> onOpenProfileSettings_;
  std::function<void()> onShowEnrollment_;
  std::function<bool()> updateAlertActive_ = [] { return false; };
  std::function<void()> retryAfterNetworkChange_;

  bool restarting_ = false;
  std::map<ObserverId, Observer> observers_;
  ObserverId nextObserver_ = 1;
};

const char* rawValue(AppState::InstallReason reason);

}  // namespace halcyte
