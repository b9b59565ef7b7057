// A profile's Settings against a Secret Service that never answers: the loop
// keeps beating while the panel waits for its secrets; the time-out is told
// in an alert, and the panel then opens without them. Deleting a profile
// takes it off the list at once and tells what the keyring kept once its
// time limit has passed; the panel's environment never waits for the
// renderer's capability probe. Saving the panel and creating a profile write
// no secret on the loop: one that changed goes to the keyring on its worker,
// and its refusal is logged and told when the time limit has passed.

#include <gtest/gtest.h>

#include <QPushButton>
#include <future>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/gpu/renderer_capability.h"
#include "halcyte/profile-settings/profile_settings_environment.h"
#include "halcyte/profile-windows/profile_editor_test_support.h"
#include "halcyte/profile-windows/profile_picker_view.h"
#include "testing/silent_keyring_loop.h"

namespace halcyte {
namespace {

struct SilentKeyringSettings : testing::ProfileEditorFixture, testing::SilentKeyringTest {
  SecretServiceKeychain secretService;
  testing::EventLoopHeartbeat heartbeat;
  // The profile store's keychain: in memory until the test switches it to the silent one.
  testing::SwitchingKeychain storeKeychain{keychain};

  SilentKeyringSettings() { stateKeychain = &storeKeychain; }

  void TearDown() override {
    drainKeychainWorker(executor);
    testing::ProfileEditorFixture::TearDown();
  }

  std::string profileFile(const Profile& profile) {
    return readFile(state->profileManager().localDir() / profile.id().string() / "profile.json").valueOr("<missing>");
  }
};

TEST_F(SilentKeyringSettings, OpeningSettingsWaitsWithoutBlockingThenShowsTheTimeOut) {
  controllerKeychain = &secretService;
  makeController();
  auto work = addProfile("Work");
  alerts.answer(0);

  controller->presentSettings(work, std::nullopt);
  EXPECT_TRUE(controller->settingsPending());
  bool opened = testing::runBeating(heartbeat, executor, [&] { return !settingsViews.empty(); });

  ASSERT_TRUE(opened);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "The VPN passwords could not be read from your keyring");
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos);
  EXPECT_EQ(settingsViews[0].secrets, ProfileSettingsInputs::Secrets{});
}

// Deleting two profiles from the editor: they leave the list at once, and
// one alert names what the keyring kept once both deletions have answered.
TEST_F(SilentKeyringSettings, DeletingWaitsWithoutBlockingThenNamesWhatTheKeyringKept) {
  makeController();
  auto work = addProfile("Work");
  auto home = addProfile("Home");
  storeKeychain.switchTo(secretService);
  alerts.answer(0);  // Delete
  alerts.answer(0);  // OK

  controller->presentPicker();
  auto* picker = controller->pickerWindow()->findChild<ProfilePickerView*>();
  ASSERT_TRUE(picker);
  picker->model().setTicked(work.id(), true);
  picker->model().setTicked(home.id(), true);
  bool goneAtOnce = false;
  std::size_t alertsAtOnce = 0;
  bool reported = testing::runBeatingAfter(
      heartbeat, executor,
      [&] {
        picker->deleteButton()->click();
        goneAtOnce = names().empty();
        alertsAtOnce = alerts.shown().size();
      },
      [&] { return alerts.shown().size() == 2; });

  ASSERT_TRUE(reported);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_TRUE(goneAtOnce) << "the profiles leave the list before the keyring answers";
  EXPECT_EQ(alertsAtOnce, 1u) << "the report waits for the keyring";
  const Alert& report = alerts.shown()[1].alert;
  EXPECT_EQ(report.messageText, "Some browsing data could not be deleted");
  for (const char* line : {"Work: its passwords and VPN secrets in the keychain", "Work: its disk key in the keychain",
                           "Home: its passwords and VPN secrets in the keychain", "Home: its disk key in the keychain"}) {
    EXPECT_NE(report.informativeText.find(line), std::string::npos) << report.informativeText;
  }
  controller->pickerWindow()->hide();
}

// The renderer's capability probe hangs: the settings panel's environment is
// made at once and offers no renderer until the probe has answered.
TEST_F(SilentKeyringSettings, ThePanelsEnvironmentTakesTheProbesAnswerWithoutWaiting) {
  std::promise<void> release = testing::hangingRendererProbe(executor);
  std::optional<bool> offered;
  heartbeat.start();
  offered = ProfileSettingsEnvironment::application(executor, defaults, alerts).model.rendererAvailable;
  QCoreApplication::processEvents();
  heartbeat.stop();
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_EQ(offered, false) << "not known yet reads as no renderer";

  release.set_value();
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return RendererCapability::known().has_value();
  }));
  EXPECT_TRUE(ProfileSettingsEnvironment::application(executor, defaults, alerts).model.rendererAvailable);
  RendererCapability::resetForTest();
}

// The panel's Save of a profile whose secrets did not change and the New
// Profile window's creation write their files without asking the keyring.
TEST_F(SilentKeyringSettings, SavingAndCreatingNeverWaitForTheKeyring) {
  makeController();
  auto work = addProfile("Work");
  presentSettings(work, std::nullopt);
  ASSERT_EQ(settingsViews.size(), 1u);
  storeKeychain.switchTo(secretService);
  Profile edited = settingsViews.back().draft;
  edited.name = "Renamed";
  std::optional<Profile> created;
  bool done = false;
  testing::runBeatingAfter(
      heartbeat, executor,
      [&] {
        settingsViews.back().onSave(edited);
        created = controller->createProfile("Home", std::nullopt);
        done = true;
      },
      [&] { return done; });

  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_NE(profileFile(work).find("Renamed"), std::string::npos) << "written at once";
  ASSERT_TRUE(created);
  EXPECT_NE(profileFile(*created).find("Home"), std::string::npos) << "written at once";
}

// A proxy password changed in the panel goes to the keyring on its worker;
// when the keyring does not answer in time the save is reported failed as
// any refused secret is, the file takes the save's other edits, the panel
// stays open and the password stays in memory.
TEST_F(SilentKeyringSettings, ASecretSavedFromThePanelReportsTheTimeOut) {
  makeController();
  auto work = addProfile("Work");
  presentSettings(work, std::nullopt);
  storeKeychain.switchTo(secretService);
  Profile edited = settingsViews.back().draft;
  edited.name = "Renamed";
  edited.settings.proxyPassword = "typed";
  std::optional<std::string> reason;
  state->profileManager().onSaveFailed = [&](const Profile&, const std::string& why) { reason = why; };
  alerts.answer(0);  // OK to the failure, told by the presenter: the test's editor has no hook
  LogCapture log;
  bool reported = testing::runBeatingAfter(
      heartbeat, executor, [&] { settingsViews.back().onSave(edited); }, [&] { return reason.has_value(); });

  ASSERT_TRUE(reported);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  std::string expected = "cannot store proxyPassword: " + KeychainWorker::timedOut().description();
  EXPECT_EQ(*reason, expected);
  EXPECT_TRUE(log.contains("[Profiles] Failed to save profile 'Renamed': " + expected));
  EXPECT_NE(profileFile(work).find("Renamed"), std::string::npos) << "the file takes the other edits at once";
  EXPECT_EQ(profileFile(work).find("typed"), std::string::npos);
  EXPECT_NE(controller->settingsPanel(), nullptr) << "the panel stays open";
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find(expected), std::string::npos);
  EXPECT_EQ(state->profileManager().profile(work.id())->settings.proxyPassword, "typed");
}

}  // namespace
}  // namespace halcyte
