/*
 * Decides at start-up whether a VM pool can run from the image on disk, builds and restarts that
 * pool, and tells observers about changes to the state. checkState chooses between starting the
 * pool, reinstalling the image and waiting for setup. Readiness has two sources, the pool and the
 * profile store: startPool and profilesDidBecomeReady both end in markReadyIfProfilesLoaded, and
 * whichever comes last opens the gate. Setters store first and notify afterwards, so an observer
 * reading back sees the new value. The code runs on the main sequence without locks, and deferred
 * work holds the state weakly until it starts.
 */
#include "halcyte/app-state/app_state.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <sstream>

#include "Platform/core/log.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "SandboxEngine/vm/mac_address_pool.h"
#include "SandboxEngine/vm/switch_network_provider.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/app-state/installation_task.h"

namespace halcyte {

namespace {

constexpr const char* kAppStateTag = "AppState";

// Bytes in one GiB, 2^30 = 1073741824. It is unsigned 64-bit so that the memory product in
// buildBaseConfig is computed in that type.
constexpr std::uint64_t kGiB = 1ull << 30;

// Keeps the pool alive until its shutdown has finished.
Task<void> shutDown(std::shared_ptr<VMPool> pool) {
  auto stopping = pool->shutdown();
  co_await stopping;
}

}  // namespace

bool AppState::Phase::operator==(const Phase& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::initializing:
      return status == other.status && progress == other.progress;
    case Kind::error:
      return message == other.message;
    default:
      return true;
  }
}

std::string AppState::Phase::text() const {
  switch (kind) {
    case Kind::initializing: return "initializing: " + status;
    case Kind::error: return "error: " + message;
    case Kind::checking: return "checking";
    case Kind::needsSetup: return "needsSetup";
    case Kind::warmingUp: return "warmingUp";
    case Kind::ready: return "ready";
  }
  // The switch has no default, so the compiler can warn when a new kind lacks a text. This line is
  // reached only if kind holds a value outside the enumeration.
  return "checking";
}

const char* rawValue(AppState::InstallReason reason) {
  switch (reason) {
    case AppState::InstallReason::firstRun:
      return "firstRun";
    case AppState::InstallReason::rebuild:
      return "rebuild";
    case AppState::InstallReason::refresh:
      return "refresh";
    case AppState::InstallReason::update:
      return "update";
  }
  return "firstRun";
}

// Construction

std::shared_ptr<AppState> AppState::create(Environment environment) {
  // Worked out in its own statement because the next one moves environment away. Argument
  // evaluation order is unspecified, so reading storageDir inside that call could see a moved-from
  // object.
  auto storage = environment.storageDir.value_or(VMConfig::defaultStorageDirectory());
  // The constructor is private, which rules out make_shared. The hooks wait until the shared_ptr
  // exists because weak_from_this yields an empty pointer inside the constructor, and a hook made
  // there would never reach the state.
  std::shared_ptr<AppState> state(new AppState(std::move(environment), std::move(storage), true));
  state->installHooks();
  state->installManagedSyncHook();
  return state;
}

std::shared_ptr<AppState> AppState::createPreview(const std::filesystem::path& previewStorage,
                                                  Environment environment) {
  return std::shared_ptr<AppState>(new AppState(std::move(environment), previewStorage, false));
}

// Members are initialized in declaration order: env_, then storageDir_, then imageManager_, which
// reads storageDir_. Reordering them in the class would hand the image manager an unset path. The
// body must read env_, since the parameter has been moved from by then.
AppState::AppState(Environment environment, std::filesystem::path storageDir, bool managedProfiles)
    : env_(std::move(environment)), storageDir_(std::move(storageDir)), imageManager_(storageDir_) {
  ProfileManager::Environment profiles{env_.executor, env_.keychain, env_.defaults, env_.managedSource};
  profiles.cloudContainer = env_.cloudContainer;
  profileManager_ = std::make_unique<ProfileManager>(storageDir_, managedProfiles, std::move(profiles));
}

AppState::~AppState() {
  // A running installation must not outlive the state unnoticed: its engine
  // operation is told to stop, and its progress is dropped from here on.
  if (initTask_) initTask_->token.cancel();
}

void AppState::installHooks() {
  // The store reports readiness through the main sequence, so the hook is in
  // place before it can fire.
  std::weak_ptr<AppState> weak = weak_from_this();
  // The state owns the profile manager, so a strong capture here would form a cycle and neither
  // would ever be destroyed.
  profileManager_->onReady = [weak] {
    if (auto self = weak.lock()) self->profilesDidBecomeReady();
  };
}

// The order matters: migration runs first so that a migrated profile counts as existing and
// suppresses the default one. The selection is settled before readiness is reported, so
// onPoolReady_ callbacks already find a selected profile.
void AppState::profilesDidBecomeReady() {
  if (auto migrated = profileManager_->migrateFromUserDefaults()) setSelectedProfileID(migrated->id());
  if (profileManager_->allProfiles().empty()) {
    ProfileSettings settings;
    settings.enableGPU = true;
    settings.enableClipboardSharing = true;
    settings.enableLinkSender = true;
    settings.enableAudio = true;
    settings.allowAutomation = true;
    auto profile = profileManager_->createProfile(
        tr("Private Browsing"),
        tr("Fully stateless browsing. Nothing is saved between sessions — no cookies, no history, no cache. Only "
           "the clipboard is shared with your computer."),
        std::nullopt, std::move(settings));
    setSelectedProfileID(profile.id());
  }
  // Reached without a selection when profiles already existed and nothing was migrated. The first
  // profile is then taken, while an earlier selection is left alone.
  if (!selectedProfileID_) {
    auto profiles = profileManager_->allProfiles();
    setSelectedProfileID(profiles.empty() ? std::nullopt : std::optional<UUID>(profiles.front().id()));
  }
  markReadyIfProfilesLoaded();
}

// Observation

AppState::ObserverId AppState::addObserver(Observer observer) {
  // Ids count up from 1 and are not reused after removal, so a stale id cannot remove a later
  // observer.
  auto id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void AppState::removeObserver(ObserverId id) { observers_.erase(id); }

// Iterates over a copy, so changes to observers_ cannot invalidate the loop, and an observer that
// removes itself stays alive until its call returns. The lookup skips observers removed during
// this round. Ones added meanwhile hear only of later changes.
void AppState::notify(Property property) {
  // Observers may add or remove observers, or write properties, while told.
  auto observers = observers_;
  for (auto& [id, observer] : observers) {
    if (observers_.count(id)) observer(property);
  }
}

namespace {
// Stores value and returns true only if it differs from the field. Callers notify on true, which
// also ends recursion when an observer writes back the value it was just told about.
template <class T>
bool appStateStore(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}
}  // namespace

void AppState::setPhase(Phase phase) {
  if (appStateStore(phase_, std::move(phase))) notify(Property::phase);
}
void AppState::setPoolReady(bool ready) {
  if (appStateStore(poolReady_, ready)) notify(Property::poolReady);
}
void AppState::setSessionCount(std::int64_t count) {
  if (appStateStore(sessionCount_, count)) notify(Property::sessionCount);
}
void AppState::incrementProfileVersion() {
  ++profileVersion_;
  notify(Property::profileVersion);
}
void AppState::setIsLaunching(bool launching) {
  if (appStateStore(isLaunching_, launching)) notify(Property::isLaunching);
}
void AppState::setInitSteps(std::vector<InitStep> steps) {
  initSteps_ = std::move(steps);
  notify(Property::initSteps);
}
void AppState::setConsoleLog(std::string text) {
  if (appStateStore(consoleLog_, std::move(text))) notify(Property::consoleLog);
}
void AppState::setInstallReason(InstallReason reason) {
  if (appStateStore(installReason_, reason)) notify(Property::installReason);
}
void AppState::setManagedSyncStatus(std::string status) {
  if (appStateStore(managedSyncStatus_, std::move(status))) notify(Property::managedSyncStatus);
}
void AppState::setManagedLastSyncedAt(std::optional<std::chrono::system_clock::time_point> time) {
  if (appStateStore(managedLastSyncedAt_, time)) notify(Property::managedLastSyncedAt);
}
void AppState::setManagedSyncInFlight(bool inFlight) {
  if (appStateStore(managedSyncInFlight_, inFlight)) notify(Property::managedSyncInFlight);
}
void AppState::setPool(std::shared_ptr<VMPool> pool) {
  pool_ = std::move(pool);
  notify(Property::pool);
}
void AppState::setSelectedProfileID(std::optional<UUID> id) {
  if (appStateStore(selectedProfileID_, id)) notify(Property::selectedProfileID);
}
void AppState::setOnCloseAllSessions(std::function<Task<void>()> callback) {
  onCloseAllSessions_ = std::move(callback);
  notify(Property::onCloseAllSessions);
}
void AppState::setOnPoolReady(std::function<void()> callback) {
  onPoolReady_ = std::move(callback);
  notify(Property::onPoolReady);
}
void AppState::setOnOpenProfileSettings(std::function<void(const UUID&, const std::optional<std::string>&)> callback) {
  onOpenProfileSettings_ = std::move(callback);
  notify(Property::onOpenProfileSettings);
}
void AppState::setOnShowEnrollment(std::function<void()> callback) {
  onShowEnrollment_ = std::move(callback);
  notify(Property::onShowEnrollment);
}
void AppState::setUpdateAlertActive(std::function<bool()> callback) {
  // An empty callback becomes one that answers false, so callers can invoke updateAlertActive()
  // without testing it first.
  updateAlertActive_ = callback ? std::move(callback) : [] { return false; };
  notify(Property::updateAlertActive);
}
void AppState::setRetryAfterNetworkChange(std::function<void()> callback) {
  retryAfterNetworkChange_ = std::move(callback);
  notify(Property::retryAfterNetworkChange);
}

// Start-up

void AppState::checkState() {
  // With a pool in place there is nothing to decide, so repeated calls do not build a second one.
  if (pool_) return;
  if (imageManager_.baseImageExists()) {
    // Must come before startPool, which moves the phase on to ready at once if the profiles are
    // already loaded. Set afterwards, warmingUp would overwrite ready.
    setPhase(Phase::warmingUp());
    startPool();
    scheduleImageMaintenance();
    return;
  }
  // Image files are present but do not count as a base image, so the installation starts without
  // going through needsSetup. The reason is set first so that it is in place when the installation
  // begins.
  if (imageManager_.hasImageFiles()) {
    setInstallReason(InstallReason::update);
    startInit();
    return;
  }
  setPhase(Phase::needsSetup());
}

std::int64_t AppState::defaultMemoryGB(std::uint64_t bytes) { return AppSettingsKeys::automaticMemoryGB(bytes); }

std::uint64_t AppState::hostPhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which would turn into a huge unsigned number. Zero stands for
  // an unknown size. For example, 4194304 pages of 4096 bytes give 17179869184 bytes, or 16 GiB.
  if (pages <= 0 || pageSize <= 0) return 0;
  return std::uint64_t(pages) * std::uint64_t(pageSize);
}

VMConfig AppState::buildBaseConfig() const {
  const auto& defaults = env_.defaults;
  VMConfig::HostDefaults host;
  // A missing, zero or negative count leaves the default of HostDefaults in place.
  if (auto cpus = defaults.integerValue("vm.cpuCount"); cpus && *cpus > 0) host.cpuCount = *cpus;
  host.keyboardLayout = VMConfig::detectKeyboardLayout(env_.host, defaults);
  host.naturalScrolling = VMConfig::detectNaturalScrolling(env_.host, defaults);
  host.locale = VMConfig::detectLocale(env_.host);
  VMConfig config(host);

  std::int64_t memoryGB = 0;
  auto stored = defaults.integerValue("vm.memoryGB");
  // The largest GiB count whose byte size fits in 64 bits: (2^64 - 1) / 2^30 = 17179869183. One
  // more would make the multiplication into memorySize below wrap around to 0.
  constexpr std::int64_t kMaxMemoryGB = std::int64_t(std::numeric_limits<std::uint64_t>::max() / kGiB);
  if (stored && *stored > 0 && *stored <= kMaxMemoryGB) {
    memoryGB = *stored;
  } else {
    // The callback may be empty, in which case the host is asked directly.
    memoryGB = defaultMemoryGB(env_.physicalMemory ? env_.physicalMemory() : hostPhysicalMemory());
    if (stored && *stored > kMaxMemoryGB) {
      logLine(kAppStateTag, "vm.memoryGB " + std::to_string(*stored) + " is too large; using the default of " +
                        std::to_string(memoryGB) + " GiB");
    } else if (stored && *stored != 0) {  // 0: automatic
      logLine(kAppStateTag, "vm.memoryGB " + std::to_string(*stored) + " is not a positive size; using the default of " +
                        std::to_string(memoryGB) + " GiB");
    } else if (!defaults.value("vm.memoryGB").is_null()) {
      logLine(kAppStateTag, "vm.memoryGB is not a whole number; using the default of " + std::to_string(memoryGB) + " GiB");
    }
  }
  config.memorySize = std::uint64_t(memoryGB) * kGiB;

  config.displayWidth = 1920;
  config.displayHeight = 1080;
  config.pixelsPerInch = 144;
  config.enableAudio = true;
  config.audioVolume = 100;
  config.vpnMode = VPNMode::none;
  config.forceDarkMode = false;
  config.enableAdBlocking = false;
  config.swapCmdCtrl = AppSettingsKeys::boolValue(defaults, AppSettingsKeys::kSwapCmdCtrl);
  config.homePage = VMConfig::defaultHomePage();
  config.userAgent.clear();
  config.browser = BrowserChoice::chromium;
  config.chromeEnrollmentToken.reset();
  config.enableGPU = true;
  config.enableMetalRenderer = true;
  config.enableZeroCopy = true;
  config.enableSmoothScrolling = true;
  config.strictSiteIsolation = true;
  config.enableFileTransfer = true;
  config.enableClipboardSharing = true;
  config.enableWebGL = false;
  config.blockMalwareSites = false;
  config.phishingWarning = false;
  config.enablePasskeys = false;
  config.enablePasswords = false;
  config.enableLinkSender = false;
  config.enableWebcam = false;
  config.enableMicrophone = false;
  config.webcamQuality = WebcamQuality::high;
  config.isolateFromLAN = false;
  config.directConnection = false;
  config.exposeCDPOverLAN = false;
  config.blockDownloads = false;
  config.enableAutomation = false;
  config.nativeChrome = false;
  config.nativeChromeInset = 0;
  config.allowPrinting = false;
  config.testSuite = false;
  config.traceLevel = TraceLevel::disabled;
  config.matchKeyboardLayout = true;
  config.extraKernelOptions = VMConfig::defaultExtraKernelOptions();
  // Applied last so that the command line wins over both the stored settings and the fixed values
  // above.
  return applyingSessionOverrides(std::move(config));
}

// Only cpuCount is optional, so once overrides exist the other fields replace the configuration
// even where they hold their defaults. With vm.memoryGB at 8 and an untouched SessionOverrides,
// the VM gets 2 GiB, not 8.
VMConfig AppState::applyingSessionOverrides(VMConfig config) const {
  if (!env_.sessionOverrides) return config;
  const auto& overrides = *env_.sessionOverrides;
  if (overrides.cpuCount) config.cpuCount = *overrides.cpuCount;
  config.memorySize = overrides.memorySize;
  config.displayWidth = overrides.displayWidth;
  config.displayHeight = overrides.displayHeight;
  config.pixelsPerInch = 144;
  config.enableAudio = overrides.enableAudio;
  config.audioVolume = 100;
  return config;
}

// The configuration is read from the defaults on each call, so settings changed since the last
// pool take effect with this one.
void AppState::startPool() {
  auto config = buildBaseConfig();
  VMPoolSettings settings;
  settings.storageDir = storageDir_;
  settings.isolatePeers = true;
  settings.requireImageVersion = true;
  settings.automaticallyReplenishes = false;
  auto environment = env_.poolEnvironment();
  // Replaces whatever the factory supplied, so that the pool and sharedWindowConfig ask the same
  // renderer. The managed-profile lookup is treated differently: it only fills a gap and leaves
  // one the factory set.
  environment.graphics = env_.graphics;
  if (!environment.managedProfiles) environment.managedProfiles = env_.managedProfiles;
  setPool(VMPool::create(std::move(config), std::move(settings), std::move(environment)));
  markReadyIfProfilesLoaded();
}

void AppState::markReadyIfProfilesLoaded() {
  // Needs a pool and a loaded profile store, and acts once until restartPool clears poolReady_.
  // The flag is set before the phase and the callback, so a nested call from an observer returns
  // here and onPoolReady_ does not run twice.
  if (!pool_ || poolReady_ || !profileManager_->isReady()) return;
  setPoolReady(true);
  setPhase(Phase::ready());
  if (onPoolReady_) onPoolReady_();
}

void AppState::restartPool() {
  // An installation is under way, so the request is dropped, not queued.
  if (phase_.kind == Phase::Kind::initializing) return;
  if (imageManager_.bootableImageExists()) {
    // Clearing this now makes poolReady() false while the old pool shuts down, and lets
    // markReadyIfProfilesLoaded run again for the new pool.
    setPoolReady(false);
    // A restart already on its way builds the new pool from the settings of
    // the moment it builds, so a second request adds nothing.
    if (restarting_) return;
    restarting_ = true;
    // Starts on the main sequence after the caller's work, as a task of its own.
    std::weak_ptr<AppState> weak = weak_from_this();
    env_.executor.post([weak] {
      if (auto self = weak.lock()) spawn(self->restartTask());
    });
    return;
  }
  // The old pool still gives back whatever it holds, in the background.
  if (pool_) spawn(shutDown(pool_));
  setPool(nullptr);
  setPoolReady(false);
  setPhase(Phase::needsSetup());
}

// Waits for the old pool to finish shutting down before building its successor, so the two do not
// hold the same resources at once.
Task<void> AppState::restartTask() {
  // Holds the state until the new pool exists.
  auto self = shared_from_this();
  if (auto old = self->pool_) {
    auto shutdown = old->shutdown();
    co_await shutdown;
  }
  // Cleared before startPool because that call can run observers and onPoolReady_. A restart
  // requested from there must be scheduled, not taken for part of this one.
  self->restarting_ = false;
  self->setPool(nullptr);
  self->startPool();
}

void AppState::hostNetworkDidChange() {
  // Without a pool, a network change is a chance to look at the image again, unless an
  // installation is running. checkState may create the pool, which is why the next line tests
  // pool_ afresh.
  if (!pool_ && phase_.kind != Phase::Kind::initializing) checkState();
  if (pool_ && poolReady_ && retryAfterNetworkChange_) {
    // Taken out before the call so that each registered retry runs at most once and may register a
    // new one while running. The explicit reset is needed because a moved-from std::function has
    // unspecified contents.
    auto retry = std::move(retryAfterNetworkChange_);
    setRetryAfterNetworkChange(nullptr);
    retry();
  }
}

VMConfig AppState::sharedWindowConfig(VMConfig config) const {
  // Shared browser windows need the GPU renderer on this host, switched on for
  // the session and by the user, and an image whose agents speak the protocol.
  bool supported = env_.graphics && env_.graphics->available() && config.enableMetalRenderer &&
                   MetalRendererPreference::isEnabled(env_.defaults) && imageManager_.supportsSharedWindows();
  if (!supported) return config;
  std::istringstream pieces(config.extraKernelOptions);
  std::string piece;
  while (pieces >> piece) {
    // A prefix match at position 0, so an argument already present keeps its own count. "quiet
    // halcyte.shared_windows=4" comes back unchanged, while "quiet" becomes "quiet
    // halcyte.shared_windows=16".
    if (piece.rfind(kSharedWindowsArgument, 0) == 0) return config;
  }
  config.extraKernelOptions += std::string(" ") + kSharedWindowsArgument + std::to_string(kSharedWindowCount);
  return config;
}

// Texts

std::string AppState::tr(const char* englishKey) { return englishKey; }

std::string AppState::localizedMessage(const std::exception& error) {
  if (auto sandbox = dynamic_cast<const SandboxError*>(&error)) {
    if (sandbox->code() == SandboxError::Code::diskFull) {
      // "Error shown when the host disk is nearly full"
      auto text = tr("Not enough disk space (%llu MB available). Free up space and try again.");
      char buffer[256];
      // The text serves as the format string, so a translation must keep exactly one %llu. The
      // cast matches that specifier on every platform, and snprintf cuts text beyond 255 bytes
      // instead of overrunning the buffer.
      std::snprintf(buffer, sizeof buffer, text.c_str(), static_cast<unsigned long long>(sandbox->availableMB()));
      return buffer;
    }
    if (sandbox->code() == SandboxError::Code::networkFilterFailed) {
      // "Error shown when VM networking couldn't be set up"
      return tr("Couldn't set up networking. Halcyte tries again when your network changes, or click Try Again.");
    }
    return sandbox->description();
  }
  return error.what();
}

std::string AppState::localizedMessage(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so no error gives an empty message.
  if (!error) return {};
  try {
    // An exception_ptr cannot be inspected directly. Rethrowing it recovers the type, so the
    // overload above can still recognize a SandboxError, and the last handler catches thrown
    // values that do not derive from std::exception.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return localizedMessage(e);
  } catch (...) {
    return tr("An unknown error occurred.");
  }
}

// Defaults read by the windows

bool AppState::currentNaturalScrolling() const {
  if (auto stored = env_.defaults.boolValue("vm.naturalScrolling")) return *stored;
  return VMConfig::detectNaturalScrolling(env_.host, env_.defaults);
}

std::optional<UUID> AppState::launchProfileID() const {
  auto text = env_.defaults.stringValue("launch.defaultProfileID");
  // Missing and empty both mean that no profile was chosen and pass silently. Only text that fails
  // to parse is logged.
  if (!text || text->empty()) return std::nullopt;
  auto id = UUID::parse(*text);
  if (!id) logLine(kAppStateTag, "launch.defaultProfileID is not a profile identifier; no launch profile");
  return id;
}

void AppState::setLaunchProfileID(std::optional<UUID> id) {
  env_.defaults.set("launch.defaultProfileID", id ? id->string() : std::string());
}

// The platform's collaborators

AppState::Environment AppState::platformEnvironment(MainExecutor& executor, UserDefaults& defaults,
                                                    HostSettings& host, Keychain& keychain) {
  Environment environment{executor, defaults, host, keychain};
  // Real GPU sessions only where the renderer, KVM and QEMU's device are all
  // there, as the capability probe run at start-up found; every pool takes
  // this factory (startPool), and shared windows ask it too.
  environment.graphics = HostGraphicsSessionFactory::forHost(defaults, executor);
  // Called once for each new pool. The lambdas capture executor, defaults and host by reference,
  // so these must outlive the pools and not just this call.
  environment.poolEnvironment = [&executor, &defaults, &host] {
    VMPoolEnvironment pool{executor, defaults, host, MACAddressPool::shared(),
                           std::make_shared<SwitchNetworkProvider>(VMNetSwitch::shared())};
    pool.makeMachine = [&executor, &defaults](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      // /dev/kvm can exist and still hang guests on some hosts; the setting
      // forces emulation there.
      QemuMachineOptions options;
      // Read for each machine, so a changed setting applies to the next one created without
      // restarting the pool. When unset, the accelerator stays at the default of
      // QemuMachineOptions.
      if (defaults.boolValue("vm.forceTCG").value_or(false)) options.accelerator = QemuMachineOptions::Accelerator::tcg;
      auto machine = QemuMachine::create(std::move(configuration), executor, std::move(options));
      if (!machine) return fail(machine.error());
      return std::shared_ptr<VirtualMachine>(std::move(*machine));
    };
    return pool;
  };
  return environment;
}

}  // namespace halcyte
