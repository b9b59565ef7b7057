#pragma once

// The one application-wide state of the graphical application: the storage
// root, the image manager, the profile store and, once a usable base image
// exists, the VM pool. It decides the start-up phase (is there a usable image,
// must one be installed, may browser windows open), runs the base-image
// installation with its progress, keeps the installed image current (new
// post-install steps, stale images, rebuild and reset) and follows the
// managed-profile sync.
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
#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/managed/install_identity.h"
#include "SandboxEngine/managed/managed_profile_source.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/profiles/profile_manager.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/app-state/image_catalog_source.h"
#include "halcyte/app-state/installation_engine.h"
#include "halcyte/app-state/managed_sync_service.h"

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
    // The phase as the automation and scripting reports name it
    // ("initializing: <status>", "error: <message>", "ready", …).
    std::string text() const;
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
    managedEnrollments,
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

  // VM settings given on the command line (`halcyte run`) that every session
  // VM of the process takes in place of its profile's.
  struct SessionOverrides {
    std::optional<std::int64_t> cpuCount;  // none: the profile's (or the host default)
    std::uint64_t memorySize = 2ull << 30;
    std::int64_t displayWidth = 1920;
    std::int64_t displayHeight = 1080;
    bool enableAudio = true;
    bool operator==(const SessionOverrides&) const = default;
  };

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
    // What each pool's configuration push reads of managed profiles; none:
    // no managed settings reach the guests.
    std::shared_ptr<ManagedProfileLookup> managedProfiles;
    // The profile store's cloud lookup; empty: none (Linux has no cloud documents).
    ProfileManager::CloudContainerLookup cloudContainer;
    // The storage root; none: VMConfig::defaultStorageDirectory().
    std::optional<std::filesystem::path> storageDir;
    // The host's physical memory in bytes.
    std::function<std::uint64_t()> physicalMemory = hostPhysicalMemory;
    // The managed-profile sync service.
    std::shared_ptr<ManagedSyncService> managedSync = ManagedSyncService::unavailable();
    // The computer's name for enrolments; none when the system gives none.
    std::function<std::optional<std::string>()> computerName = hostComputerName;
    // The wall clock (time stamps, image age).
    std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
    // The browser image catalog; none: no image maintenance runs.
    std::shared_ptr<ImageCatalogSource> imageCatalog;
    // Shows the maintenance prompts; none: no prompt is shown.
    AlertPresenter* alerts = nullptr;
    // The window a sheet goes on: the key window, else the main window, else
    // the first visible one; none: the alert is application-modal.
    std::function<QWidget*()> sheetWindow;
    // Settings of `halcyte run` for every session VM.
    std::optional<SessionOverrides> sessionOverrides;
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
  const std::vector<InstallIdentity>& managedEnrollments() const { return managedEnrollments_; }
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

  // `config` with the command line's session settings, when there are any.
  VMConfig applyingSessionOverrides(VMConfig config) const;
  const std::optional<SessionOverrides>& sessionOverrides() const { return env_.sessionOverrides; }

  // The configuration with the shared-window kernel argument added when this
  // host can serve shared browser windows.
  VMConfig sharedWindowConfig(VMConfig config) const;

  // Developer preview of the setup window: writes a fixed, made-up install
  // state for `stage` ("welcome", "download", "personalize", "bake",
  // "rebuild", "launch", "error", "starting"; exact, case-sensitive) in the
  // order install reason, steps, console text, phase. "launch" and "error"
  // move the phase on once more 0.3 s later on the executor. False, with
  // nothing changed, for any other name. Starts nothing.
  bool applySetupPreview(const std::string& stage);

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

  // ---- Managed profiles ----

  // Syncs once now (trigger "launch") and then every 900 seconds, whether or
  // not anything is enrolled; a second call replaces the timer.
  void startManagedSync();
  // Reloads the enrolment list and, when there is one and no sync or
  // enrolment runs, syncs in a task on the main sequence. Returns at once.
  // `trigger` names the caller in the log line.
  void syncManagedProfiles(const std::string& trigger);
  // Enrols this machine (a sync may be running; the enrolment is not
  // refused) and reloads the managed state. Throws the enrolment's error
  // after the enrolment list has been reloaded.
  Task<void> enrollManagedProfile(std::string code, std::optional<std::string> serverURL,
                                  std::optional<std::string> deviceName);
  // Removes one enrolment and its profiles locally, the keychain items
  // through the keychain worker; `done` (when given) runs on the main
  // sequence with none, or with why the enrolment stays (the keychain's
  // failure or time-out).
  void unenrollManagedProfile(const std::string& installId, std::function<void(std::exception_ptr)> done = {});

  static constexpr std::chrono::seconds kManagedSyncInterval{900};

  // PRETTY_HOSTNAME of an /etc/machine-info text; none when absent or blank.
  static std::optional<std::string> prettyHostName(std::string_view machineInfo);
  // The pretty host name, else the host name; none when the system gives neither.
  static std::optional<std::string> hostComputerName();

  // ---- Image maintenance ----

  // Starts the maintenance task: records the image state of older installs,
  // refreshes the catalog and offers the post-install steps the image lacks,
  // or else the stale-image prompt. Ends silently without a catalog.
  void scheduleImageMaintenance();
  // Asks consent for `steps` (a sheet, else application-modal) and applies them.
  Task<void> promptAndApplyPostinstallSteps(std::vector<PostinstallStep> steps);
  // Offers a fresh image when the base disk is older than 30 days and the
  // offer was not made in the last 30 days (application-modal).
  void maybePromptForImageRefresh();
  // Cancels a running installation and, once it and its engine work have
  // ended, closes every session, shuts the pool down and installs afresh
  // (reason rebuild). Returns at once.
  void regenerateImage();
  // Cancels a running installation and, once it has ended, deletes the image
  // files and returns to needsSetup; sessions and pool close beside it.
  // Returns at once.
  void resetBaseImage();
  // Removes linux-base.img, vmlinuz, initrd, image-version and
  // image-state.json; each failure is ignored.
  void deleteImageFiles();
  // The size of the base disk, kernel and initrd, or "No base image".
  std::string diskUsage() const;

  // Both the stale age of the base disk and the pause between offers (30 days).
  static constexpr std::chrono::seconds kStaleImageInterval{2592000};

  // The base configuration of pool VMs from the user's defaults and the host.
  VMConfig buildBaseConfig() const;
  // Default guest memory in GiB for a host with `bytes` of physical memory.
  static std::int64_t defaultMemoryGB(std::uint64_t bytes);

 private:
  struct InstallSettings;

  AppState(Environment environment, std::filesystem::path storageDir, bool managedProfiles);
  void installHooks();
  void profilesDidBecomeReady();
  void installManagedSyncHook();
  void reloadManagedEnrollments();
  void updateManagedSyncInFlight();
  void managedStateDidChange();
  Task<void> managedSync(std::string trigger);
  static Task<void> imageMaintenance(std::weak_ptr<AppState> weak);
  Task<void> applyPostinstall(std::shared_ptr<InstallationTask> task, std::vector<PostinstallStep> steps);
  Task<void> rebuildAfterCancelling(std::uint64_t generation);
  Task<void> resetAfterCancelling(std::uint64_t generation);
  Task<void> closeSessionsAndPool();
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
  std::vector<InstallIdentity> managedEnrollments_;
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
  // The guard against overlapping syncs is the union of these two, so an
  // enrolment that ends never clears the guard of a sync still running.
  bool managedSyncRunning_ = false;
  int managedEnrollmentsRunning_ = 0;
  ScopedTimer managedSyncTimer_;
  // Bumped by each rebuild or reset, so that only the latest one acts once
  // the cancelled installation has ended.
  std::uint64_t maintenanceGeneration_ = 0;
  std::map<ObserverId, Observer> observers_;
  ObserverId nextObserver_ = 1;
};

const char* rawValue(AppState::InstallReason reason);

}  // namespace halcyte
