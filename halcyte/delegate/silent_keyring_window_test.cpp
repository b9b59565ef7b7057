// Opening a profile's window against a Secret Service that never answers:
// the loop keeps beating while the window waits for its disk key, and the
// keyring's time-out ends in the window's error, with no VM claimed. The
// script commands that reach the keyring (deleting a profile, setting a
// secret) answer the time-out the same way, and a window opened while the
// renderer's capability probe still runs does not wait for it. Opening a
// window marks its profile used without the keyring, and the start-up lists
// the profiles without it; a window whose profile's secrets the keyring has
// not given yet waits for them and ends in the time-out, as does a managed
// profile's window waiting for its client certificate's key; Settings →
// Unenroll answers the time-out without blocking and keeps the enrolment.

#include <gtest/gtest.h>

#include <future>

#include "Platform/core/paths.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/gpu/renderer_capability.h"
#include "SandboxEngine/profiles/profile_file.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/delegate/delegate_scripting_host.h"
#include "halcyte/delegate/gui_app_delegate_test_support.h"
#include "halcyte/delegate/managed_profile_services.h"
#include "halcyte/scripting/script_commands.h"
#include "halcyte/scripting/script_setting_keys.h"
#include "halcyte/settings/settings_model.h"
#include "halcyte/settings/settings_test_support.h"
#include "testing/fake_control_plane.h"
#include "testing/silent_keyring_loop.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// The application wired as at launch with managed profiles on: the state
// lists the managed profiles, its pools look their settings up and the
// delegate reads their client certificates, all through the managed-profile
// services over the profile store's keychain.
struct SilentKeyringWindow : testing::DelegateFixture, testing::SilentKeyringTest {
  SecretServiceKeychain secretService;
  testing::EventLoopHeartbeat heartbeat;
  // The profile store's keychain: in memory until the test switches it to the silent one.
  testing::SwitchingKeychain storeKeychain{keychain};
  std::shared_ptr<ManagedProfileServices> managed;

  SilentKeyringWindow() { stateKeychain = &storeKeychain; }

  void SetUp() override {
    testing::DelegateFixture::SetUp();
    managed = std::make_shared<ManagedProfileServices>(storage(), storeKeychain, defaults);
    customize = [this, inner = customize](AppState::Environment& env) {
      inner(env);
      env.managedSource = &managed->store;
      env.managedProfiles = std::shared_ptr<ManagedProfileLookup>(managed, &managed->store);
      env.managedSync = ManagedSyncService::over(std::shared_ptr<ManagedProfileSync>(managed, &managed->sync));
    };
    customizeDelegate = [this](GUIAppDelegate::Environment& env) { env.mtlsRenewal = ManagedMTLSRenewal::over(managed); };
  }

  void TearDown() override {
    drainKeychainWorker(executor);
    testing::DelegateFixture::TearDown();
    managed.reset();
  }

  // Enrols with `plane`, which assigns one profile with a client
  // certificate, while the keyring is the in-memory one; the managed
  // profile's id.
  UUID enrollCertifiedProfile(testing::FakeControlPlane& plane) {
    testing::FakeControlPlane::Profile assigned;
    assigned.mtls = true;
    plane.profiles = {assigned};
    bool done = false;
    std::exception_ptr failure;
    spawn(state->enrollManagedProfile(plane.code, plane.baseURL(), "Build Box"), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done && !state->managedSyncInFlight(); }));
    EXPECT_FALSE(failure) << AppState::localizedMessage(failure);
    awaitKeychainWorker();  // the issued leaf's renewal notice reads it
    executor.runPending();
    EXPECT_TRUE(managed->store.mtlsMaterial(assigned.id)) << "the enrolment issued the client certificate";
    return assigned.id;
  }

  // Runs right after the script command has been handed over.
  std::function<void()> afterCommand = [] {};

  // Runs a script command on the application's own scripting host, whose
  // keyring is the silent one, with the loop beating until it answers.
  std::optional<ScriptResult> runScript(ScriptCommand command, ScriptInput input) {
    auto scripting = std::make_shared<DelegateScriptingHost>(delegate, secretService, executor);
    ScriptContext context{executor, defaults, host, alerts, scripting};
    std::optional<ScriptResult> answer;
    bool answeredAtOnce = false;
    testing::runBeatingAfter(
        heartbeat, executor,
        [&] {
          ScriptCommands::perform(command, context, input, [&](ScriptResult result) { answer = result; });
          answeredAtOnce = answer.has_value();
          afterCommand();
        },
        [&] { return answer.has_value(); });
    EXPECT_FALSE(answeredAtOnce) << "answered before the keyring did";
    return answer;
  }
};

TEST_F(SilentKeyringWindow, AnEncryptedProfileWaitsWithoutBlockingThenShowsTheTimeOut) {
  delegateKeychain = &secretService;
  startReady();
  auto profile = addProfile("Vault", true, true);
  ProfilePrefs(defaults).setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, profile.id());
  alerts.answer(0);

  delegate->openNewBrowser(profile);
  EXPECT_TRUE(state->isLaunching());
  bool shown = testing::runBeating(heartbeat, executor, [&] { return !alerts.shown().empty(); });

  ASSERT_TRUE(shown);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Cannot open browser");
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos)
      << alerts.shown()[0].alert.informativeText;
  EXPECT_EQ(claimsStarted(), 0u) << "the window never boots without its key";
  EXPECT_FALSE(state->isLaunching());
}

// A private profile with an IKEv2 password waits for it the same way.
TEST_F(SilentKeyringWindow, AVPNProfileWaitsForItsPassword) {
  delegateKeychain = &secretService;
  startReady();
  ProfileSettings settings;
  settings.vpnMode = VPNMode::ikev2;
  settings.ikev2Server = "vpn.example.org";
  auto profile = state->profileManager().createProfile("Road", "", std::nullopt, settings);
  alerts.answer(0);

  delegate->openNewBrowser(profile);
  bool shown = testing::runBeating(heartbeat, executor, [&] { return !alerts.shown().empty(); });

  ASSERT_TRUE(shown);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos);
  EXPECT_EQ(claimsStarted(), 0u);
}

// A scripted delete takes the profile off the list at once and answers when
// the keyring's time limit has passed, naming the secrets and the disk key
// that stayed.
TEST_F(SilentKeyringWindow, AScriptedDeleteAnswersTheTimeOutWithWhatStayed) {
  startReady();
  auto work = addProfile("Work");
  storeKeychain.switchTo(secretService);
  bool goneAtOnce = false;
  afterCommand = [&] { goneAtOnce = !state->profileManager().profile(work.id()); };

  auto answer = runScript(ScriptCommand::deleteProfile, ScriptInput{"Work", nlohmann::json::object()});

  ASSERT_TRUE(answer);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_TRUE(goneAtOnce) << "the profile left the list before the keyring answered";
  EXPECT_EQ(*answer, ScriptResult::failure("Profile not fully removed: Work\n"
                                           "its passwords and VPN secrets in the keychain\n"
                                           "its disk key in the keychain"));
}

// A script setting a VPN secret answers when the keyring's time limit has
// passed, with the time-out as its failure.
TEST_F(SilentKeyringWindow, AScriptedSecretAnswersTheTimeOut) {
  startReady();
  addProfile("Work");

  auto answer = runScript(ScriptCommand::setProfileSetting,
                          ScriptInput{"Work", {{"key", ScriptSettingKeys::kIKEv2Secret}, {"toValue", "s3cret"}}});

  ASSERT_TRUE(answer);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_EQ(*answer, ScriptResult::failure("Keyring error: " + KeychainWorker::timedOut().description()));
}

// The renderer's capability probe hangs: a window opens meanwhile on the
// application's own graphics factory, without waiting, and renders in
// software as on a host without a renderer.
TEST_F(SilentKeyringWindow, AWindowOpensWhileTheRendererProbeRuns) {
  std::promise<void> release = testing::hangingRendererProbe(executor);
  graphics = AppState::platformEnvironment(executor, defaults, host, keychain).graphics;
  (void)writeFileAtomically(storage() / "graphics-capabilities.json",
                            R"({"configVersion": 1, "graphicsBackends": ["software", "virgl"],)"
                            R"( "pointerProtocolVersion": 1, "pointerPort": 5821})");
  startReady();
  auto work = addProfile("Work");

  bool opened = testing::runBeatingAfter(
      heartbeat, executor, [&] { delegate->openNewBrowser(work); },
      [&] { return delegate->sessions().size() == 1; });

  ASSERT_TRUE(opened);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_FALSE(RendererCapability::known()) << "the window waited for the probe";
  ASSERT_FALSE(machineConfigurations.empty());
  EXPECT_TRUE(machineConfigurations.back().gpuDevices.empty()) << "software rendering";
  release.set_value();
  RendererCapability::resetForTest();
}

// Opening a window saves the profile's time of use; no secret changed, and
// the profile is not a managed one whose client certificate its guest would
// get, so the keyring is not asked and the window opens on its VM.
TEST_F(SilentKeyringWindow, OpeningAWindowMarksItsUseWithoutTheKeyring) {
  startReady();
  auto work = addProfile("Work");
  storeKeychain.switchTo(secretService);
  ProfilePrefs(defaults).setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, work.id());

  bool opened = testing::runBeatingAfter(
      heartbeat, executor, [&] { delegate->openNewBrowser(work); },
      [&] { return delegate->sessions().size() == 1; });

  ASSERT_TRUE(opened);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  auto file = readFile(state->profileManager().localDir() / work.id().string() / "profile.json");
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("lastUsedAt"), std::string::npos) << "the use is saved at once";
}

// The start-up lists the profiles from their files while the keyring stays
// silent; a window of a profile with a proxy password then waits for it and
// ends in the time-out rather than boot without it.
TEST_F(SilentKeyringWindow, StartingUpListsTheProfilesThenAWindowWaitsForItsSecrets) {
  ProfileSettings settings;
  settings.proxyHost = "proxy.example.org";
  settings.proxyPort = 3128;
  Profile proxied("Proxied", "", std::nullopt, settings);
  auto folder = storage() / "profiles" / proxied.id().string();
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(ProfileFile::writeDocument(proxied, folder / "profile.json").ok());
  ASSERT_TRUE(VPNKeychain(keychain).store(proxied.id(), VPNKeychain::proxyPassword, "pp").ok());
  storeKeychain.switchTo(secretService);
  delegateKeychain = &secretService;
  writeBootableImage();

  bool ready = testing::runBeatingAfter(
      heartbeat, executor, [&] { make(); }, [&] { return state && state->profileManager().isReady(); });
  ASSERT_TRUE(ready);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  ASSERT_TRUE(state->profileManager().profile(proxied.id()));
  EXPECT_FALSE(state->profileManager().secretsLoaded(proxied.id())) << "the keyring has not answered";

  makeDelegate();
  delegate->applicationDidFinishLaunching();
  picker->close();
  picker->shows.clear();
  executor.runPending();
  ProfilePrefs(defaults).setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, proxied.id());
  alerts.answer(0);
  bool shown = testing::runBeatingAfter(
      heartbeat, executor, [&] { delegate->openNewBrowser(proxied); }, [&] { return !alerts.shown().empty(); });

  ASSERT_TRUE(shown);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos)
      << alerts.shown()[0].alert.informativeText;
  EXPECT_EQ(claimsStarted(), 0u) << "the window never boots without its proxy password";
}

// A managed profile's window reads its client certificate's key before its
// claim: the loop keeps beating while the keyring stays silent, and the
// time-out ends in the window's error, with no VM claimed.
TEST_F(SilentKeyringWindow, AManagedProfilesWindowWaitsForItsCertificateThenShowsTheTimeOut) {
  testing::FakeControlPlane plane;
  startReady();
  auto id = enrollCertifiedProfile(plane);
  auto profile = state->profileManager().profile(id);
  ASSERT_TRUE(profile && state->profileManager().isManaged(id));
  storeKeychain.switchTo(secretService);
  alerts.answer(0);

  bool shown = testing::runBeatingAfter(
      heartbeat, executor, [&] { delegate->openNewBrowser(*profile); }, [&] { return !alerts.shown().empty(); });

  ASSERT_TRUE(shown);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Cannot open browser");
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos)
      << alerts.shown()[0].alert.informativeText;
  EXPECT_EQ(claimsStarted(), 0u) << "the window never boots without its client certificate";
  EXPECT_FALSE(state->isLaunching());
}

// Settings → Unenroll deletes the enrolment's keychain items on the keychain
// worker: the loop keeps beating while the keyring stays silent, and the
// time-out fails the unenrolment with the keyring's reason; the enrolment
// and its profile stay.
TEST_F(SilentKeyringWindow, UnenrollingWaitsWithoutBlockingThenShowsTheTimeOut) {
  testing::FakeControlPlane plane;
  startReady();
  auto id = enrollCertifiedProfile(plane);
  ASSERT_EQ(state->managedEnrollments().size(), 1u);
  std::string installId = state->managedEnrollments()[0].installId;
  testing::RecordingClipboard clipboard;
  SettingsModel model({executor, defaults, clipboard, testing::fakeSettingsHost(), SettingsAppState::over(state)},
                      std::nullopt);
  storeKeychain.switchTo(secretService);

  bool asked = false;
  bool answeredAtOnce = false;
  bool answered = testing::runBeatingAfter(
      heartbeat, executor,
      [&] {
        model.requestUnenroll(installId);
        model.answerUnenroll(true);
        asked = true;
        answeredAtOnce = !model.unenrollInFlight();
      },
      [&] { return asked && !model.unenrollInFlight(); });

  ASSERT_TRUE(answered);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_FALSE(answeredAtOnce) << "answered before the keyring did";
  ASSERT_TRUE(model.unenrollError());
  EXPECT_NE(model.unenrollError()->find("did not answer in time"), std::string::npos) << *model.unenrollError();
  EXPECT_EQ(state->managedEnrollments().size(), 1u) << "the enrolment stays";
  EXPECT_TRUE(state->profileManager().isManaged(id));
}

}  // namespace
}  // namespace halcyte
