// The settings panel: what the editor is built from, Save with its restart
// offer, Cancel and the close button, and what another request does to a
// panel that is open.

#include <QCoreApplication>
#include <filesystem>
#include <fstream>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "halcyte/profile-windows/profile_editor_test_support.h"
#include "testing/hanging_keychain.h"

namespace halcyte {
namespace {

using testing::ProfileEditorFixture;

using SettingsPanel = ProfileEditorFixture;

// Only the exact case names choose a category; anything else opens General.
TEST_F(SettingsPanel, OpensOnTheCategoryNamedExactly) {
  struct Case {
    std::optional<std::string> name;
    SettingsCategory expected;
  } cases[] = {
      {"privacy", SettingsCategory::privacy},   {"fileTransfer", SettingsCategory::fileTransfer},
      {"advanced", SettingsCategory::advanced}, {"Privacy", SettingsCategory::general},
      {"file-transfer", SettingsCategory::general}, {"", SettingsCategory::general},
      {std::nullopt, SettingsCategory::general},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsCategory(c.name), c.expected) << c.name.value_or("(none)");
  makeController();
  presentSettings(addProfile("Work"), "network");
  ASSERT_EQ(settingsViews.size(), 1u);
  EXPECT_EQ(settingsViews[0].initialCategory, SettingsCategory::network);
}

// The editor's facts and the six secrets come from the store, the sessions
// and the keychain; a stored certificate shows as "Imported".
TEST_F(SettingsPanel, BuildsTheEditorFromTheStoreSessionsAndKeychain) {
  UUID corp = putManaged("Corp");
  makeController();
  auto work = addProfile("Work", ProfileColor::blue, true);
  VPNKeychain secrets(keychain);
  ASSERT_TRUE(secrets.store(work.id(), VPNKeychain::ikev2Password, "pw"));
  ASSERT_TRUE(secrets.store(work.id(), VPNKeychain::ikev2Cert, "Q0VSVA=="));
  ASSERT_TRUE(secrets.store(work.id(), VPNKeychain::openVPNPassword, "ovpn"));
  auto disk = state->profileManager().profileDiskURL(work.id());
  std::filesystem::create_directories(disk.parent_path());
  std::ofstream(disk) << "x";
  host->addSession(work.id());

  presentSettings(work, std::nullopt);
  ASSERT_EQ(settingsViews.size(), 1u);
  const auto& inputs = settingsViews[0];
  EXPECT_EQ(inputs.draft, work);
  EXPECT_TRUE(inputs.profileDiskExists);
  EXPECT_TRUE(inputs.hasActiveSession);
  EXPECT_FALSE(inputs.isReadOnly);
  ProfileSettingsInputs::Secrets expected{"pw", "", "Q0VSVA==", "", "Imported", "ovpn"};
  EXPECT_EQ(inputs.secrets, expected);
  QWidget* panel = controller->settingsPanel();
  ASSERT_TRUE(panel && panel->isVisible());
  EXPECT_EQ(panel->windowTitle(), "Profile Settings \u2014 Work");
  EXPECT_EQ(panel->size(), QSize(680, 560));

  presentSettings(*state->profileManager().profile(corp), std::nullopt);
  ASSERT_EQ(settingsViews.size(), 2u);
  EXPECT_TRUE(settingsViews[1].isReadOnly);
  EXPECT_FALSE(settingsViews[1].hasActiveSession);
  EXPECT_EQ(settingsViews[1].secrets, ProfileSettingsInputs::Secrets{});
  EXPECT_EQ(controller->settingsPanel()->windowTitle(), "Managed Profile \u2014 Corp");
  settle();
}

// Save stores and bumps in every case; the restart offer comes only when a
// setting changed and a session of the profile is open, singular or plural.
TEST_F(SettingsPanel, SaveStoresAndOffersToRestartTheAffectedSessions) {
  makeController();
  struct Case {
    const char* what;
    bool changeSettings;
    int sessions;
    std::optional<std::string> offer;  // the informative text, none: no alert
  } cases[] = {
      {"a new name only", false, 2, std::nullopt},
      {"changed settings, no session", true, 0, std::nullopt},
      {"one session", true, 1, "Settings have changed. Restart the browser session to apply them?"},
      {"three sessions", true, 3, "Settings have changed. Restart 3 browser sessions to apply them?"},
  };
  for (const auto& c : cases) {
    auto profile = addProfile("Work");
    host->open.clear();
    host->addSession(UUID::random());  // another profile's session is never offered
    for (int i = 0; i < c.sessions; ++i) host->addSession(profile.id());
    presentSettings(profile, std::nullopt);
    Profile edited = settingsViews.back().draft;
    edited.name = "Renamed";
    if (c.changeSettings) edited.settings.homePage = "https://example.org/";
    auto version = state->profileVersion();
    auto shown = alerts.shown().size();
    if (c.offer) alerts.answer(1);  // Later
    settingsViews.back().onSave(edited);
    EXPECT_EQ(state->profileManager().profile(profile.id())->name, "Renamed") << c.what;
    EXPECT_EQ(state->profileVersion(), version + 1) << c.what;
    EXPECT_EQ(controller->settingsPanel(), nullptr) << c.what;
    ASSERT_EQ(alerts.shown().size(), shown + (c.offer ? 1 : 0)) << c.what;
    if (c.offer) {
      EXPECT_EQ(alerts.shown().back().alert.messageText, "Restart session?");
      EXPECT_EQ(alerts.shown().back().alert.informativeText, *c.offer);
      EXPECT_EQ(alerts.shown().back().alert.buttons, (std::vector<std::string>{"Restart", "Later"}));
    }
    EXPECT_TRUE(host->restarted.empty()) << "Later restarts nothing";
    settle();
  }
}

// Save while the keyring hangs and then fails the secret: the file takes the
// other edits at once; the panel stays open with its draft, says why (the
// keyring's reason, through the editor's hook, or an alert once the panel is
// gone), and offers no restart. A save the keyring then takes closes the
// panel and offers the restart.
struct SettingsPanelOnAHangingKeyring : ProfileEditorFixture {
  testing::HangingKeychain hanging;  // outlives the fixture's state
  SettingsPanelOnAHangingKeyring() { stateKeychain = &hanging; }
};

TEST_F(SettingsPanelOnAHangingKeyring, ASaveTheKeyringFailsKeepsThePanelOpenAndSaysWhy) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool hangs;             // else the keyring refuses the write
    bool panelClosedFirst;  // the user closed the panel before the answer
    const char* reason;
  } cases[] = {
      {"time-out", true, false, "did not answer in time"},
      {"refusal", false, false, "cannot store proxyPassword: "},
      {"time-out after the panel closed", true, true, "did not answer in time"},
  };
  makeController();
  KeychainWorker::shared().setTimeLimit(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = addProfile("Work");
    host->open.clear();
    host->addSession(profile.id());
    presentSettings(profile, std::nullopt);
    const std::size_t views = settingsViews.size();
    std::vector<std::string> told;
    *settingsViews.back().showSaveFailure = [&](std::string reason) { told.push_back(std::move(reason)); };
    Profile edited = settingsViews.back().draft;
    edited.name = "Renamed";
    edited.settings.proxyPassword = "typed";
    auto shown = alerts.shown().size();
    if (c.hangs) {
      hanging.hang();
    } else {
      hanging.inner.failWrites = true;
    }
    const int calls = hanging.calls();
    settingsViews.back().onSave(edited);
    std::string file = *readFile(state->profileManager().localDir() / profile.id().string() / "profile.json");
    EXPECT_NE(file.find("Renamed"), std::string::npos) << "the file takes the other edits at once";
    EXPECT_EQ(file.find("typed"), std::string::npos);
    if (c.panelClosedFirst) {
      alerts.answer(0);  // OK
      settingsViews.back().onCancel();
    }
    if (c.hangs) {
      ASSERT_TRUE(testing::waitUntil([&] { return hanging.calls() > calls; }));
      executor.advance(5s);
    } else {
      ASSERT_TRUE(testing::waitUntil([&] {
        executor.runPending();
        return !told.empty();
      }));
    }
    if (c.panelClosedFirst) {
      EXPECT_TRUE(told.empty());
      ASSERT_EQ(alerts.shown().size(), shown + 1);
      EXPECT_NE(alerts.shown().back().alert.informativeText.find(c.reason), std::string::npos);
      EXPECT_EQ(alerts.shown().back().alert.messageText, "\u201cRenamed\u201d could not be saved completely");
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(c.reason), std::string::npos) << told[0];
      EXPECT_NE(controller->settingsPanel(), nullptr) << "the panel stays open";
      EXPECT_EQ(settingsViews.size(), views) << "with its draft: the editor is not rebuilt";
      EXPECT_EQ(alerts.shown().size(), shown) << "no restart is offered";
    }
    EXPECT_EQ(state->profileManager().profile(profile.id())->settings.proxyPassword, "typed");
    hanging.release();
    hanging.inner.failWrites = false;
    awaitKeychainWorker();
    if (c.panelClosedFirst) continue;

    alerts.answer(1);  // Later
    settingsViews.back().onSave(edited);
    ASSERT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return controller->settingsPanel() == nullptr;
    }));
    ASSERT_EQ(alerts.shown().size(), shown + 1);
    EXPECT_EQ(alerts.shown().back().alert.messageText, "Restart session?");
    EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(profile.id(), VPNKeychain::proxyPassword), "typed");
    settle();
  }
  KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
}

// Save while the VPN secrets failed: the rest of the draft is stored, and the
// panel stays open without a restart offer.
TEST_F(SettingsPanel, ASaveWhoseVPNSecretsFailedStoresTheRestAndKeepsThePanel) {
  makeController();
  auto profile = addProfile("Work");
  host->addSession(profile.id());
  presentSettings(profile, std::nullopt);
  Profile edited = settingsViews.back().draft;
  edited.name = "Renamed";
  edited.settings.homePage = "https://example.org/";
  auto shown = alerts.shown().size();
  settingsViews.back().onSaveKeepingOpen(edited);
  settle();
  executor.runPending();
  EXPECT_EQ(state->profileManager().profile(profile.id())->name, "Renamed");
  EXPECT_NE(readFile(state->profileManager().localDir() / profile.id().string() / "profile.json")->find("Renamed"),
            std::string::npos);
  EXPECT_NE(controller->settingsPanel(), nullptr);
  EXPECT_EQ(alerts.shown().size(), shown) << "no restart is offered";
}

// "Restart" restarts each session of the profile once, in session order, with
// the saved profile; a restart that fails does not end the others.
TEST_F(SettingsPanel, RestartGoesThroughTheSessionsInOrder) {
  makeController();
  auto profile = addProfile("Work");
  auto first = host->addSession(profile.id());
  host->addSession(UUID::random());
  auto second = host->addSession(profile.id());
  host->failingRestarts.insert(first.handle);
  LogCapture log;
  presentSettings(profile, std::nullopt);
  Profile edited = settingsViews.back().draft;
  edited.settings.enableAudio = !edited.settings.enableAudio;
  alerts.answer(0);
  settingsViews.back().onSave(edited);
  ASSERT_EQ(host->restarted.size(), 2u);
  EXPECT_EQ(host->restarted[0].first, first.handle);
  EXPECT_EQ(host->restarted[1].first, second.handle);
  EXPECT_EQ(host->restarted[1].second, profile.id());
  EXPECT_TRUE(log.contains("[ProfileEditor] session restart failed: Cannot open browser")) << log.text();
  settle();
}

// The close button is Cancel: nothing stored, no bump, the panel let go.
// Deleting the disk keeps the panel and its draft.
TEST_F(SettingsPanel, CloseButtonCancelsAndDeletingTheDiskKeepsThePanel) {
  makeController();
  auto profile = addProfile("Work", std::nullopt, true);
  auto disk = state->profileManager().profileDiskURL(profile.id());
  std::filesystem::create_directories(disk.parent_path());
  std::ofstream(disk) << "x";
  presentSettings(profile, std::nullopt);
  QWidget* panel = controller->settingsPanel();
  auto version = state->profileVersion();
  EXPECT_TRUE(settingsViews.back().onDeleteProfileDisk());
  EXPECT_FALSE(std::filesystem::exists(disk));
  EXPECT_TRUE(settingsViews.back().onDeleteProfileDisk());  // already gone: nothing left to delete
  // A deletion that fails says why (here: something else holds the image's place).
  std::filesystem::create_directories(disk / "x");
  auto refused = settingsViews.back().onDeleteProfileDisk();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_TRUE(std::filesystem::exists(disk));
  std::filesystem::remove_all(disk);
  EXPECT_EQ(controller->settingsPanel(), panel);
  EXPECT_EQ(state->profileVersion(), version);

  panel->close();
  EXPECT_EQ(controller->settingsPanel(), nullptr);
  EXPECT_EQ(state->profileVersion(), version);
  EXPECT_EQ(*state->profileManager().profile(profile.id()), profile);
  settle();
}

// Another request while a panel is open: the same profile's panel comes
// forward with its draft, turned to the category asked for; another profile
// replaces an unedited panel at once, and an edited one only after "Discard".
TEST_F(SettingsPanel, AnotherRequestKeepsUnsavedEditsUnlessDiscarded) {
  makeController();
  auto a = addProfile("Alpha");
  auto b = addProfile("Beta");
  presentSettings(a, std::nullopt);
  std::vector<SettingsCategory> turnedTo;
  *settingsViews[0].showCategory = [&](SettingsCategory category) { turnedTo.push_back(category); };
  QWidget* panel = controller->settingsPanel();
  presentSettings(a, "privacy");
  presentSettings(a, std::nullopt);  // no category: the page stays
  EXPECT_EQ(controller->settingsPanel(), panel);
  EXPECT_EQ(settingsViews.size(), 1u);
  EXPECT_EQ(turnedTo, std::vector<SettingsCategory>{SettingsCategory::privacy});

  presentSettings(b, std::nullopt);
  EXPECT_TRUE(alerts.shown().empty()) << "nothing to lose";
  ASSERT_EQ(settingsViews.size(), 2u);
  EXPECT_EQ(settingsViews[1].draft.id(), b.id());
  settle();

  settingsViews[1].onEdited();
  panel = controller->settingsPanel();
  alerts.answer(1);  // Keep Editing
  presentSettings(a, std::nullopt);
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Discard your changes to \u201CBeta\u201D?");
  EXPECT_EQ(alerts.shown()[0].alert.buttons[0], "Discard");
  EXPECT_EQ(controller->settingsPanel(), panel);
  EXPECT_EQ(settingsViews.size(), 2u);

  alerts.answer(0);  // Discard
  presentSettings(a, std::nullopt);
  EXPECT_EQ(settingsViews.size(), 3u);
  EXPECT_EQ(settingsViews[2].draft.id(), a.id());
  settle();
}

}  // namespace
}  // namespace halcyte
