// The application state's start-up: the base-image check and its phases,
// readiness in either order, change notification, pool restarts, the host
// network retry, the base configuration's memory and the shared-window
// argument, and the defaults it reads from untrusted storage.

#include "halcyte/app-state/app_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "Platform/core/log.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "halcyte/app-state/app_state_test_support.h"

namespace halcyte {
namespace {

using Kind = AppState::Phase::Kind;
using Property = AppState::Property;
using Op = testing::FakeInstallationEngine::Operation::Kind;

using AppStateTest = testing::AppStateFixture;

// The base-image check decides the phase from the files in the storage root;
// nothing installs by itself without image files.
TEST_F(AppStateTest, TheBaseImageCheckPicksThePhaseFromTheStorageRoot) {
  struct Case {
    const char* name;
    std::function<void(testing::AppStateFixture&)> prepare;
    Kind phase;
    bool pool;
    std::size_t downloads;
    AppState::InstallReason reason;
  };
  std::vector<Case> cases = {
      {"no image files", [](auto&) {}, Kind::needsSetup, false, 0, AppState::InstallReason::firstRun},
      {"usable image", [](auto& f) { f.writeBootableImage(); }, Kind::warmingUp, true, 0,
       AppState::InstallReason::firstRun},
      {"an older image", [](auto& f) { f.writeBootableImage(), f.writeImageVersion("503"); }, Kind::initializing,
       false, 1, AppState::InstallReason::update},
      {"a disk only", [](auto& f) { (void)writeFileAtomically(f.storage() / "linux-base.img", "x"); },
       Kind::initializing, false, 1, AppState::InstallReason::update},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::filesystem::remove_all(storage());
    SetUp();
    engine = std::make_shared<testing::FakeInstallationEngine>();
    c.prepare(*this);
    make();
    state->checkState();
    EXPECT_EQ(state->phase().kind, c.phase);
    EXPECT_EQ(state->pool() != nullptr, c.pool);
    EXPECT_FALSE(state->poolReady());
    EXPECT_EQ(engine->count(Op::download), c.downloads);
    EXPECT_EQ(state->installReason(), c.reason);
    if (c.phase == Kind::initializing) {
      EXPECT_EQ(state->phase(), AppState::Phase::initializing("Preparing..."));
    }
  }
}

// Whichever of the pool and the profile store comes last makes the
// application ready, and onPoolReady runs once for it.
TEST_F(AppStateTest, BecomesReadyOnceWhenBothThePoolAndTheProfilesAreThereInEitherOrder) {
  writeBootableImage();
  // The pool first, then the profiles.
  make();
  state->checkState();
  EXPECT_EQ(state->phase().kind, Kind::warmingUp);
  EXPECT_EQ(poolReadyCalls, 0);
  ASSERT_TRUE(waitForProfiles());
  EXPECT_TRUE(state->poolReady());
  EXPECT_EQ(state->phase().kind, Kind::ready);
  EXPECT_EQ(poolReadyCalls, 1);
  state->markReadyIfProfilesLoaded();
  state->checkState();  // a pool exists: nothing happens
  EXPECT_EQ(poolReadyCalls, 1);

  // The profiles first, then the pool.
  TearDown();
  poolReadyCalls = 0;
  makeReady();
  EXPECT_EQ(state->phase().kind, Kind::checking);
  EXPECT_EQ(poolReadyCalls, 0);
  state->checkState();
  EXPECT_EQ(state->phase().kind, Kind::ready);
  EXPECT_EQ(poolReadyCalls, 1);
}

// The pool the state builds is a working one: it boots the simulated guest
// from the storage root with the base configuration's memory.
TEST_F(AppStateTest, ThePoolItStartsBootsAGuestWithTheBaseConfiguration) {
  writeBootableImage();
  defaults.set("vm.memoryGB", 3);
  makeReady();
  state->checkState();
  ASSERT_TRUE(state->pool());
  EXPECT_TRUE(machineConfigurations.empty());  // the state warms nothing itself
  bool warmed = false;
  spawn(state->pool()->warmUp(), [&](std::exception_ptr error) { warmed = !error; });
  ASSERT_TRUE(pumpUntil([&] { return warmed; }));
  ASSERT_TRUE(state->pool()->hasWarmVM());
  ASSERT_EQ(machineConfigurations.size(), 1u);
  EXPECT_EQ(machineConfigurations[0].memorySize, 3 * kGiB);
  ASSERT_TRUE(machineConfigurations[0].bootLoader);
  EXPECT_EQ(machineConfigurations[0].bootLoader->kernel, storage() / "vmlinuz");
}

// A preview state over another folder never becomes ready by itself.
TEST_F(AppStateTest, APreviewStateUsesItsFolderAndInstallsNoHook) {
  writeBootableImage();
  auto other = dir / "preview";
  std::filesystem::create_directories(other);
  state = AppState::createPreview(other, environment());
  state->setOnPoolReady([this] { ++poolReadyCalls; });
  ASSERT_TRUE(waitForProfiles());
  EXPECT_EQ(state->storageDir(), other);
  EXPECT_TRUE(state->profileManager().allProfiles().empty());
  state->checkState();
  EXPECT_EQ(state->phase().kind, Kind::needsSetup);  // the image is in the storage root, not here
  EXPECT_EQ(poolReadyCalls, 0);
}

// A first start creates exactly one stateless profile and selects it; later
// starts select the most recently used profile.
TEST_F(AppStateTest, AFirstStartCreatesOnePrivateProfileAndLaterStartsSelectTheLastUsed) {
  makeReady();
  auto profiles = state->profileManager().allProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].name, "Private Browsing");
  EXPECT_TRUE(profiles[0].settings.enableClipboardSharing);
  EXPECT_TRUE(profiles[0].settings.allowAutomation);
  EXPECT_EQ(state->selectedProfileID(), profiles[0].id());

  auto second = state->profileManager().createProfile("Work", "", std::nullopt, ProfileSettings());
  // Used later than the first profile was made (times are stored in whole seconds).
  second.lastUsedAt = profiles[0].createdAt + 60;
  state->profileManager().updateProfile(second);
  TearDown();
  makeReady();
  EXPECT_EQ(state->profileManager().allProfiles().size(), 2u);
  EXPECT_EQ(state->selectedProfileID(), second.id());
}

// Observers hear of a value change only; lists, the pool and callbacks on every write.
TEST_F(AppStateTest, NotifiesOnlyWhenAValueChangesButAlwaysForListsPoolAndCallbacks) {
  make();
  state->setPhase(AppState::Phase::needsSetup());
  state->setPhase(AppState::Phase::needsSetup());
  EXPECT_EQ(count(Property::phase), 1u);
  state->setPhase(AppState::Phase::initializing("Downloading...", 0.5));
  state->setPhase(AppState::Phase::initializing("Downloading...", 0.5));
  state->setPhase(AppState::Phase::initializing("Downloading...", 0.6));
  state->setPhase(AppState::Phase::initializing("Downloading..."));
  state->setPhase(AppState::Phase::initializing("Downloading..."));
  EXPECT_EQ(count(Property::phase), 4u);
  // A payload of another case does not count.
  auto error = AppState::Phase::error("x");
  error.status = "ignored";
  state->setPhase(AppState::Phase::error("x"));
  state->setPhase(error);
  EXPECT_EQ(count(Property::phase), 5u);

  auto id = UUID::random();
  state->setSelectedProfileID(id);
  state->setSelectedProfileID(id);
  state->setSessionCount(0);
  state->setInstallReason(AppState::InstallReason::firstRun);
  state->setConsoleLog("");
  EXPECT_EQ(count(Property::selectedProfileID), 1u);
  EXPECT_EQ(count(Property::sessionCount) + count(Property::installReason) + count(Property::consoleLog), 0u);

  state->setInitSteps({});
  state->setInitSteps({});
  state->setPool(nullptr);
  state->setRetryAfterNetworkChange(nullptr);
  state->setRetryAfterNetworkChange(nullptr);
  state->incrementProfileVersion();
  state->incrementProfileVersion();
  EXPECT_EQ(count(Property::initSteps), 2u);
  EXPECT_EQ(count(Property::pool), 1u);
  EXPECT_EQ(count(Property::retryAfterNetworkChange), 2u);
  EXPECT_EQ(count(Property::profileVersion), 2u);
  EXPECT_EQ(state->profileVersion(), 2);
  EXPECT_FALSE(state->updateAlertActive()());
}

// A restart replaces the pool so new VMs follow changed settings: readiness
// drops until the new pool exists; an installation in progress is left alone.
TEST_F(AppStateTest, RestartReplacesThePoolAndBecomesReadyAgain) {
  writeBootableImage();
  makeReady();
  state->checkState();
  auto old = state->pool();
  ASSERT_TRUE(old);
  ASSERT_EQ(poolReadyCalls, 1);

  defaults.set("vm.memoryGB", 5);
  state->restartPool();
  state->restartPool();  // a second request while the first runs adds nothing
  EXPECT_FALSE(state->poolReady());
  EXPECT_EQ(state->phase().kind, Kind::ready);  // the phase stays
  EXPECT_EQ(state->pool(), old);                // until the old pool has shut down
  ASSERT_TRUE(pumpUntil([&] { return state->poolReady(); }));
  EXPECT_NE(state->pool(), old);
  EXPECT_TRUE(old->shutdownRequested());
  EXPECT_EQ(poolReadyCalls, 2);
  executor.advance(std::chrono::seconds(1));
  EXPECT_EQ(poolReadyCalls, 2);

  // During an installation nothing happens.
  state->setInstallReason(AppState::InstallReason::refresh);
  state->startInit();
  auto current = state->pool();
  state->restartPool();
  executor.runPending();
  EXPECT_TRUE(state->poolReady());
  EXPECT_EQ(state->pool(), current);
  EXPECT_EQ(state->phase(), AppState::Phase::initializing("Preparing..."));
  bool cancelled = false;
  spawn(state->cancelInstallation(), [&](std::exception_ptr) { cancelled = true; });
  engine->last()->endCancelled();
  executor.runPending();
  ASSERT_TRUE(cancelled);

  // Without a bootable image the pool goes and setup is needed.
  state->setPhase(AppState::Phase::ready());
  writeImageVersion("400");
  auto dropped = state->pool();
  state->restartPool();
  EXPECT_EQ(state->pool(), nullptr);
  EXPECT_FALSE(state->poolReady());
  EXPECT_EQ(state->phase().kind, Kind::needsSetup);
  EXPECT_TRUE(pumpUntil([&] { return dropped->shutdownRequested(); }));  // still shut down
}

// A host network change re-runs the check while there is no pool, and runs an
// armed window retry once when ready.
TEST_F(AppStateTest, AHostNetworkChangeRechecksWithoutAPoolAndRunsAnArmedRetryOnce) {
  makeReady();
  state->setPhase(AppState::Phase::error("Couldn't set up networking."));
  int retries = 0;
  state->setRetryAfterNetworkChange([&] { ++retries; });
  state->hostNetworkDidChange();
  EXPECT_EQ(state->phase().kind, Kind::needsSetup);  // rechecked: no image
  EXPECT_EQ(retries, 0);                             // not ready: the retry stays armed

  writeBootableImage();
  state->hostNetworkDidChange();
  EXPECT_EQ(state->phase().kind, Kind::ready);
  EXPECT_EQ(retries, 1);
  EXPECT_FALSE(state->retryAfterNetworkChange());
  state->hostNetworkDidChange();
  EXPECT_EQ(retries, 1);

  // An installation in progress is not interrupted by a recheck.
  TearDown();
  makeReady();
  state->setPhase(AppState::Phase::initializing("Installing..."));
  state->hostNetworkDidChange();
  EXPECT_EQ(state->phase(), AppState::Phase::initializing("Installing..."));
}

// Guest memory follows "vm.memoryGB", else the host's size; values that are
// not a positive size, or whose byte count does not fit 64 bits, fall back
// to the default and say so.
TEST_F(AppStateTest, GuestMemoryDefaultsByHostSizeAndFallsBackOnUnusableSettings) {
  make();
  struct Case {
    std::uint64_t host;
    nlohmann::json setting;
    std::uint64_t expectedGiB;
    bool logged;
  };
  const std::uint64_t G = kGiB;
  std::vector<Case> cases = {
      {18 * G - 1, nullptr, 2, false},
      {18 * G, nullptr, 3, false},
      {36 * G - 1, nullptr, 3, false},
      {36 * G, nullptr, 4, false},
      {8 * G, 6, 6, false},
      {64 * G, 6, 6, false},
      {16 * G, 0, 2, true},
      {16 * G, -3, 2, true},
      {16 * G, std::int64_t(1) << 34, 2, true},  // 2^64 bytes
      {16 * G, "8", 2, true},
      {16 * G, 7.5, 2, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.setting.dump() + " on " + std::to_string(c.host));
    hostMemory = c.host;
    defaults.set("vm.memoryGB", c.setting);
    LogCapture log;
    auto config = state->buildBaseConfig();
    EXPECT_EQ(config.memorySize, c.expectedGiB * G);
    EXPECT_EQ(log.contains("[AppState] vm.memoryGB"), c.logged);
  }
  // The largest count that fits is used as given.
  defaults.set("vm.memoryGB", std::int64_t((std::uint64_t(-1)) >> 30));
  EXPECT_EQ(state->buildBaseConfig().memorySize, ((std::uint64_t(-1)) >> 30) << 30);

  defaults.set("vm.cpuCount", 0);
  EXPECT_EQ(state->buildBaseConfig().cpuCount, VMConfig::defaultCPUCount(::sysconf(_SC_NPROCESSORS_CONF)));
  defaults.set("vm.cpuCount", 3);
  EXPECT_EQ(state->buildBaseConfig().cpuCount, 3);
}

// The base configuration's fixed settings, which every pool VM starts from.
TEST_F(AppStateTest, TheBaseConfigurationTurnsOnTheSessionFeaturesAndKeepsTheArchitecturesKernelOptions) {
  make();
  auto config = state->buildBaseConfig();
  EXPECT_EQ(config.displayWidth, 1920);
  EXPECT_EQ(config.displayHeight, 1080);
  EXPECT_EQ(config.pixelsPerInch, 144);
  EXPECT_TRUE(config.enableFileTransfer);
  EXPECT_TRUE(config.enableClipboardSharing);
  EXPECT_FALSE(config.enableLinkSender);
  EXPECT_FALSE(config.enableWebcam);
  EXPECT_EQ(config.extraKernelOptions, VMConfig::defaultExtraKernelOptions());
}

class AvailableGraphics final : public HostGraphicsSessionFactory {
 public:
  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t, std::int64_t,
                                                                  std::int64_t) override {
    return fail(std::string("not in this test"));
  }
  bool available() const override { return true; }
};

// The shared-window argument is added once, only where the renderer, the
// session, the user's switch and the installed image all allow it.
TEST_F(AppStateTest, TheSharedWindowArgumentNeedsRendererSwitchAndImageAndIsAddedOnce) {
  writeBootableImage();
  (void)writeFileAtomically(storage() / "graphics-capabilities.json",
                            R"({"configVersion":1,"graphicsBackends":["software","virgl"],"pointerProtocolVersion":1,"pointerPort":5821,)"
                            R"("sharedWindowProtocolVersion":1,"controllerPort":5832})");
  VMConfig config({2, "us", true, "en_US"});
  config.extraKernelOptions = "quiet";

  make();  // no renderer on this host
  EXPECT_EQ(state->sharedWindowConfig(config).extraKernelOptions, "quiet");

  TearDown();
  graphics = std::make_shared<AvailableGraphics>();
  make();
  EXPECT_EQ(state->sharedWindowConfig(config).extraKernelOptions, "quiet halcyte.shared_windows=16");
  auto present = config;
  present.extraKernelOptions = "quiet  halcyte.shared_windows=2 ";
  EXPECT_EQ(state->sharedWindowConfig(present).extraKernelOptions, present.extraKernelOptions);
  auto off = config;
  off.enableMetalRenderer = false;
  EXPECT_EQ(state->sharedWindowConfig(off).extraKernelOptions, "quiet");
  defaults.set("vm.experimentalGPU", false);
  EXPECT_EQ(state->sharedWindowConfig(config).extraKernelOptions, "quiet");
  defaults.remove("vm.experimentalGPU");
  std::filesystem::remove(storage() / "graphics-capabilities.json");
  EXPECT_EQ(state->sharedWindowConfig(config).extraKernelOptions, "quiet");
}

// Stored defaults of the wrong shape read as absent, never as a crash.
TEST_F(AppStateTest, DefaultsOfTheWrongShapeReadAsAbsent) {
  make();
  for (nlohmann::json bad : {nlohmann::json("not-a-uuid"), nlohmann::json(42), nlohmann::json(""),
                             nlohmann::json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F-extra")}) {
    defaults.set("launch.defaultProfileID", bad);
    EXPECT_EQ(state->launchProfileID(), std::nullopt) << bad.dump();
  }
  auto id = UUID::random();
  state->setLaunchProfileID(id);
  EXPECT_EQ(state->launchProfileID(), id);
  state->setLaunchProfileID(std::nullopt);
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), "");
  EXPECT_EQ(state->launchProfileID(), std::nullopt);

  host.scrolling = false;
  defaults.set("vm.naturalScrolling", "yes");
  EXPECT_FALSE(state->currentNaturalScrolling());
  defaults.set("vm.naturalScrolling", 1);
  EXPECT_FALSE(state->currentNaturalScrolling());
  defaults.set("vm.naturalScrolling", true);
  EXPECT_TRUE(state->currentNaturalScrolling());
}

TEST(AppStateMessages, NamesDiskSpaceAndNetworkingAndOtherwiseTheErrorsOwnText) {
  EXPECT_EQ(AppState::localizedMessage(std::make_exception_ptr(SandboxError::diskFull(1234, "/data"))),
            "Not enough disk space (1234 MB available). Free up space and try again.");
  EXPECT_EQ(AppState::localizedMessage(std::make_exception_ptr(SandboxError::networkFilterFailed())),
            "Couldn't set up networking. Halcyte tries again when your network changes, or click Try Again.");
  EXPECT_EQ(AppState::localizedMessage(std::make_exception_ptr(SandboxError::baseImageNotFound())),
            SandboxError::baseImageNotFound().description());
  EXPECT_EQ(AppState::localizedMessage(std::make_exception_ptr(std::runtime_error("plain"))), "plain");
  EXPECT_FALSE(AppState::localizedMessage(std::make_exception_ptr(42)).empty());
}

}  // namespace
}  // namespace halcyte
