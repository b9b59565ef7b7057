// The rules of the Privacy & Safety, Extensions, VPN & Ads, Enterprise and
// Advanced pages on the editor's model, without a display.

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "halcyte/profile-settings/profile_settings_model.h"
#include "testing/fake_main_executor.h"
#include "testing/hanging_keychain.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Field = ProfileSettingsModel::Field;
using Secret = VPNSecrets::Secret;

// Answers no request: the tests here never download.
class SilentCache final : public ExtensionCacheQueue {
 public:
  void download(const std::string&, std::function<void(std::optional<std::string>)>) override {}
  void extractName(const std::string&, std::function<void(std::optional<std::string>)>) override {}
};

// The callbacks built here capture the fixture and append to its vectors, so a model has to be
// gone before the fixture is. The tests keep their models in locals, which end first. Defaults and
// request lists are shared by all models of one test, so table loops reset them for each row.
class ProfileSettingsRulesTest : public ::testing::Test {
 protected:
  ProfileSettingsInputs inputs(ProfileSettings settings = {}) {
    ProfileSettingsInputs in{.draft = Profile("Work", "", ProfileColor::blue, std::move(settings))};
    in.onSave = [this](Profile p) { saved.push_back(std::move(p)); };
    in.onSaveKeepingOpen = [this](Profile p) { savedKeepingOpen.push_back(std::move(p)); };
    in.onCancel = [this] { ++cancels; };
    in.keychain = &keychain;
    return in;
  }
  // With the presenter's two consent windows, which keep their completion for the test to answer.
  ProfileSettingsInputs withConsentWindows(ProfileSettingsInputs in) {
    // The completion is only stored, so the model stays undecided until a test runs it through
    // accept() or drops it, which stands for declining.
    in.onShowPhishingConsent = [this](std::function<void()> done) { phishingRequests.push_back(std::move(done)); };
    in.onShowWarpEULA = [this](std::function<void()> done) { warpRequests.push_back(std::move(done)); };
    return in;
  }
  // The inputs are taken by value, so a test can keep its own copy, change one flag and build a
  // second model from it. The model gets the fixture's own defaults, which lets a test change a
  // key after the model exists.
  std::unique_ptr<ProfileSettingsModel> make(ProfileSettingsInputs in, SettingsCategory page) {
    in.initialCategory = page;
    ProfileSettingsModel::Environment env{main, defaults, nullptr, [] { return std::vector<VMConfig::BridgedInterface>(); },
                                          [](const std::optional<std::string>&) {
                                            return std::vector<WebcamQuality>{WebcamQuality::high};
                                          }};
    env.extensionCache = &cache;
    return std::make_unique<ProfileSettingsModel>(std::move(in), env);
  }
  // The user accepts a consent window: the presenter records it, then calls back.
  void accept(std::vector<std::function<void()>>& requests, const char* key) {
    // A fatal assertion in a helper returns from the helper only, not from the calling test. Here
    // it keeps front() from being reached on an empty list.
    ASSERT_FALSE(requests.empty());
    // The key is written before the completion runs, in the order the real presenter keeps, so a
    // completion that reads the defaults finds the consent recorded.
    defaults.set(key, true);
    // The completion is moved out and erased before it is called, so a request that it adds to the
    // same list can't invalidate the one being run.
    auto done = std::move(requests.front());
    requests.erase(requests.begin());
    done();
  }

  // Save writes the secrets on the keychain worker: runs the loop until it is done.
  void finishSave(ProfileSettingsModel& model) {
    // The worker's answer arrives as a task on the main executor, so each poll runs the pending
    // tasks before it reads the flag. Waiting on the flag alone would never see it drop.
    ASSERT_TRUE(testing::waitUntil([&] {
      main.runPending();
      return !model.savingVPNSecrets();
    }));
  }

  testing::FakeMainExecutor main;
  UserDefaults defaults{""};
  testing::MemoryKeychain keychain;
  SilentCache cache;
  std::vector<Profile> saved;
  std::vector<Profile> savedKeepingOpen;  // the draft stored while the VPN secrets failed
  int cancels = 0;
  std::vector<std::function<void()>> phishingRequests;
  std::vector<std::function<void()>> warpRequests;
};

// Persistence is tested before consent. In the first row consent is already recorded, yet the
// switch stays off, the persistence alert is raised and no consent window is requested.
TEST_F(ProfileSettingsRulesTest, PhishingDetectionNeedsPersistenceThenConsent) {
  ProfileSettings persistent;
  persistent.persistent = true;
  struct Row {
    const char* name;
    bool persistent;
    bool callback;
    bool consent;
    bool on;            // the switch after the change
    bool persistenceAlert;
    bool consentAsked;
  };
  // With persistence on, a recorded consent turns the switch on at once, with or without a
  // callback. Without a record the switch stays off, and a request is made only if there is a
  // callback to make it through.
  const Row rows[] = {
      {"not persistent", false, true, true, false, true, false},
      {"consent recorded", true, true, true, true, false, false},
      {"consent asked", true, true, false, false, false, true},
      {"no way to ask, nothing recorded", true, false, false, false, false, false},
      {"no way to ask, consent recorded", true, false, true, true, false, false},
  };
  for (const auto& row : rows) {
    // The defaults outlive each row, so the key is written in both cases. The null replaces a true
    // left by the row before.
    defaults.set(ProfileSettingsModel::kPhishingConsentKey, row.consent ? nlohmann::json(true) : nlohmann::json());
    phishingRequests.clear();
    ProfileSettings settings;
    settings.persistent = row.persistent;
    auto in = inputs(settings);
    if (row.callback) in = withConsentWindows(std::move(in));
    auto model = make(std::move(in), SettingsCategory::privacy);
    model->setPhishingWarning(true);
    EXPECT_EQ(model->settings().phishingWarning, row.on) << row.name;
    EXPECT_EQ(model->showPhishingPersistenceAlert(), row.persistenceAlert) << row.name;
    EXPECT_EQ(phishingRequests.size(), row.consentAsked ? 1u : 0u) << row.name;
    model->setPhishingWarning(false);
    EXPECT_FALSE(model->settings().phishingWarning);
    // In the row that asks for consent this still expects false, because nobody answered the
    // window. In the rows with a record it expects the true that was set above.
    EXPECT_EQ(defaults.boolValue(ProfileSettingsModel::kPhishingConsentKey).value_or(false), row.consent)
        << "turning it off never clears the consent";
  }
}

// A completion may run long after the request: after a second request, after a change of page, or
// after its model is destroyed. Each block below takes one of these cases.
TEST_F(ProfileSettingsRulesTest, ConsentAnswersArrivingLater) {
  ProfileSettings settings;
  settings.persistent = true;
  auto model = make(withConsentWindows(inputs(settings)), SettingsCategory::privacy);
  model->setPhishingWarning(true);
  model->setPhishingWarning(true);  // asked twice before any answer
  // The model doesn't merge requests: while no consent is recorded, each attempt opens its own.
  // Dropping the first must leave the second able to turn the switch on.
  ASSERT_EQ(phishingRequests.size(), 2u);
  // Declining runs nothing; accepting turns the switch on, once.
  phishingRequests.erase(phishingRequests.begin());
  accept(phishingRequests, ProfileSettingsModel::kPhishingConsentKey);
  EXPECT_TRUE(model->settings().phishingWarning);

  // "Enable Both" turns persistence on, then asks for consent unless it is recorded.
  defaults.remove(ProfileSettingsModel::kPhishingConsentKey);
  // This draft isn't persistent, so the first attempt stops at the persistence alert, and the
  // consent request can come only from the answer to that alert.
  auto other = make(withConsentWindows(inputs()), SettingsCategory::privacy);
  other->setPhishingWarning(true);
  ASSERT_TRUE(other->showPhishingPersistenceAlert());
  other->answerPhishingPersistenceAlert(true);
  EXPECT_TRUE(other->settings().persistent);
  EXPECT_FALSE(other->settings().phishingWarning);
  // Both earlier requests are gone, one declined and one accepted, so the single entry belongs to
  // this model. Persistence is already on while the switch still waits for consent.
  ASSERT_EQ(phishingRequests.size(), 1u);
  // The answer comes while another page is shown: the switch turns on without a rule.
  other->selectCategory(SettingsCategory::general);
  accept(phishingRequests, ProfileSettingsModel::kPhishingConsentKey);
  EXPECT_TRUE(other->settings().phishingWarning);

  // An answer after the panel is gone reaches nothing.
  defaults.remove(ProfileSettingsModel::kPhishingConsentKey);
  // These settings are persistent and the consent was just removed, so the attempt goes straight
  // to a request, whose completion then outlives the model.
  auto closed = make(withConsentWindows(inputs(settings)), SettingsCategory::privacy);
  closed->setPhishingWarning(true);
  closed.reset();
  accept(phishingRequests, ProfileSettingsModel::kPhishingConsentKey);
}

// Terms come first, then memory. Without accepted terms the mode stays none and the memory
// question isn't raised, even at 1 GB.
TEST_F(ProfileSettingsRulesTest, WarpNeedsItsTermsAndEnoughMemory) {
  struct Row {
    const char* name;
    bool callback;
    bool accepted;
    std::optional<int> memory;
    VPNMode mode;  // after choosing WARP
    bool memoryConfirm;
    bool termsShown;
  };
  // The memory confirmation doesn't hold back the mode: at 1 GB WARP is already chosen when the
  // question appears. 2 GB is enough, and an automatic size, stored as no value, raises no
  // question.
  const Row rows[] = {
      {"terms shown", true, false, 1, VPNMode::none, false, true},
      {"accepted, 1 GB", true, true, 1, VPNMode::cloudflareWarp, true, false},
      {"accepted, automatic size", true, true, std::nullopt, VPNMode::cloudflareWarp, false, false},
      {"accepted, 2 GB", true, true, 2, VPNMode::cloudflareWarp, false, false},
      {"no terms window, accepted", false, true, 1, VPNMode::cloudflareWarp, true, false},
      {"no terms window, never accepted", false, false, 1, VPNMode::none, false, false},
  };
  for (const auto& row : rows) {
    defaults.set(ProfileSettingsModel::kWarpEULAAcceptedKey, row.accepted ? nlohmann::json(true) : nlohmann::json());
    defaults.set(ProfileSettingsModel::kMemoryGBKey, row.memory ? nlohmann::json(*row.memory) : nlohmann::json());
    warpRequests.clear();
    auto in = inputs();
    if (row.callback) in = withConsentWindows(std::move(in));
    auto model = make(std::move(in), SettingsCategory::vpnAds);
    model->setVPNMode(VPNMode::cloudflareWarp);
    EXPECT_EQ(model->settings().vpnMode, row.mode) << row.name;
    EXPECT_EQ(model->showWarpMemoryConfirm(), row.memoryConfirm) << row.name;
    EXPECT_EQ(warpRequests.size(), row.termsShown ? 1u : 0u) << row.name;
  }
  // Accepted later on this page: WARP, then the memory rule.
  defaults.remove(ProfileSettingsModel::kWarpEULAAcceptedKey);
  defaults.set(ProfileSettingsModel::kMemoryGBKey, 1);
  warpRequests.clear();
  auto model = make(withConsentWindows(inputs()), SettingsCategory::vpnAds);
  model->setVPNMode(VPNMode::cloudflareWarp);
  // The late completion must change the mode in the current settings. Restoring a copy taken when
  // the terms were requested would lose this edit.
  model->setToggle(&ProfileSettings::enableAdBlocking, true);  // an edit made meanwhile stays
  accept(warpRequests, ProfileSettingsModel::kWarpEULAAcceptedKey);
  EXPECT_EQ(model->settings().vpnMode, VPNMode::cloudflareWarp);
  EXPECT_TRUE(model->settings().enableAdBlocking);
  EXPECT_TRUE(model->showWarpMemoryConfirm());
  // Accepted while another page is shown: WARP without the memory rule.
  defaults.remove(ProfileSettingsModel::kWarpEULAAcceptedKey);
  auto elsewhere = make(withConsentWindows(inputs()), SettingsCategory::vpnAds);
  elsewhere->setVPNMode(VPNMode::cloudflareWarp);
  elsewhere->selectCategory(SettingsCategory::enterprise);
  // The stored memory size is still 1 here, so the missing confirmation below comes from the page
  // change and not from a larger machine.
  accept(warpRequests, ProfileSettingsModel::kWarpEULAAcceptedKey);
  EXPECT_EQ(elsewhere->settings().vpnMode, VPNMode::cloudflareWarp);
  EXPECT_FALSE(elsewhere->showWarpMemoryConfirm());
}

// Three independent rules share this test: extensions and Native Tabs exclude each other, a proxy
// needs both a host and a port, and a first enrollment token raises a browser alert.
TEST_F(ProfileSettingsRulesTest, NativeTabsProxyStateAndEnrollment) {
  auto model = make(inputs(), SettingsCategory::extensions);
  // Native Tabs is on in the default draft, so the request is held back by the alert. Answering
  // false leaves both switches as they were; answering true turns extensions on and Native Tabs
  // off together.
  model->setExtensionsEnabled(true);
  EXPECT_FALSE(model->settings().extensionsEnabled);
  ASSERT_TRUE(model->showDisableNativeTabsAlert());
  model->answerDisableNativeTabsAlert(false);
  EXPECT_FALSE(model->settings().extensionsEnabled);
  EXPECT_TRUE(model->settings().nativeChrome);
  model->setExtensionsEnabled(true);
  model->answerDisableNativeTabsAlert(true);
  EXPECT_TRUE(model->settings().extensionsEnabled);
  EXPECT_FALSE(model->settings().nativeChrome);
  model->setExtensionsEnabled(false);
  EXPECT_FALSE(model->settings().nativeChrome) << "Native Tabs stays off";
  model->setExtensionsEnabled(true);
  EXPECT_TRUE(model->settings().extensionsEnabled) << "no alert with Native Tabs off";

  // One model goes through all three rows, so each row sets both values. A host with port 0 is
  // inactive, as is port 80 without a host.
  for (auto [host, port, active] : {std::tuple{"proxy", 0, false}, {"", 80, false}, {"proxy", 80, true}}) {
    model->setProxyHost(host);
    // The init-capture copies the port, since a structured binding can't be captured by its plain
    // name before C++20.
    model->editSettings([port = port](ProfileSettings& s) { s.proxyPort = port; });
    EXPECT_EQ(model->proxyActive(), active) << host << ":" << port;
  }

  // A token pasted into the empty field with Chromium raises the alert; Cancel
  // empties the field, so the next token pasted raises it again.
  model->setChromeEnrollmentToken("token");
  EXPECT_TRUE(model->showEnrollmentBrowserAlert());
  model->answerEnrollmentBrowserAlert(ProfileSettingsModel::EnrollmentAnswer::cancel);
  EXPECT_EQ(model->settings().chromeEnrollmentToken, "");
  EXPECT_FALSE(model->showEnrollmentBrowserAlert());
  // The alert depends on going from an empty field to a filled one. Cancel has emptied the field,
  // so this counts as a first token again.
  model->setChromeEnrollmentToken("token2");
  EXPECT_TRUE(model->showEnrollmentBrowserAlert());

  // Editing a token the page opened with raises nothing.
  ProfileSettings stored;
  stored.chromeEnrollmentToken = "token";
  auto opened = make(inputs(stored), SettingsCategory::enterprise);
  opened->setChromeEnrollmentToken("token2");
  opened->setChromeEnrollmentToken("");
  EXPECT_FALSE(opened->showEnrollmentBrowserAlert());
}

// The same request has three outcomes. With no disk it applies at once, with a disk it waits
// behind a warning, and with a running session it is refused.
TEST_F(ProfileSettingsRulesTest, EncryptionWithAndWithoutADiskAndDuringASession) {
  ProfileSettings settings;
  settings.persistent = true;
  auto noDisk = make(inputs(settings), SettingsCategory::advanced);
  noDisk->setEncryptOnDisk(true);
  EXPECT_TRUE(noDisk->settings().encryptOnDisk);
  EXPECT_FALSE(noDisk->showEncryptionWarning());

  auto in = inputs(settings);
  in.profileDiskExists = true;
  auto disk = make(in, SettingsCategory::advanced);
  EXPECT_TRUE(disk->encryptionToggleEnabled());
  disk->setEncryptOnDisk(true);
  // The setting itself is unchanged while the warning is up; the wanted value is held in
  // pendingEncryptOnDisk() until the user decides.
  EXPECT_FALSE(disk->settings().encryptOnDisk);
  EXPECT_TRUE(disk->showEncryptionWarning());
  EXPECT_TRUE(disk->pendingEncryptOnDisk());

  in.hasActiveSession = true;
  auto session = make(in, SettingsCategory::advanced);
  EXPECT_FALSE(session->encryptionToggleEnabled());
  // The setter is called although the toggle is disabled, to show that the model refuses by itself
  // and doesn't rely on the page greying out the control.
  session->setEncryptOnDisk(true);
  EXPECT_FALSE(session->showEncryptionWarning()) << "the disk in use is never offered for deletion";
  EXPECT_FALSE(session->settings().encryptOnDisk);

  // The automation notice follows the application's switch live.
  settings.allowAutomation = true;
  auto automation = make(inputs(settings), SettingsCategory::advanced);
  EXPECT_TRUE(automation->showsAutomationNotice());
  // The same model is asked again with no edit or refresh in between, so the notice must be worked
  // out from the defaults at each call, not stored at construction.
  defaults.set(ProfileSettingsModel::kAutomationEnabledKey, true);
  EXPECT_FALSE(automation->showsAutomationNotice());
}

TEST_F(ProfileSettingsRulesTest, SecretsReachTheKeyringOnlyOnSave) {
  auto in = inputs();
  const UUID id = in.draft.id();
  VPNKeychain store(keychain);
  // The keyring and the inputs are given the same old password, the state of a panel opened on a
  // profile with a stored secret.
  ASSERT_TRUE(store.store(id, VPNKeychain::openVPNPassword, "old"));
  in.secrets.openVPNPassword = "old";
  auto model = make(in, SettingsCategory::vpnAds);
  model->setVPNSecret(Secret::openVPNPassword, "new");
  model->setVPNSecret(Secret::ikev2PSK, "psk");
  model->cancel();
  EXPECT_EQ(store.retrieve(id, VPNKeychain::openVPNPassword), "old") << "Cancel writes nothing";
  EXPECT_EQ(store.retrieve(id, VPNKeychain::ikev2PSK), std::nullopt);

  keychain.failWrites = true;
  // Cancelling reported the wish to close but left the edits in this model, so this save still
  // carries both "new" and "psk". That is why "psk" can be found at the end without being set
  // again.
  model->save();
  finishSave(*model);
  EXPECT_TRUE(saved.empty()) << "a refusing keyring keeps the panel open";
  EXPECT_EQ(savedKeepingOpen.size(), 1u) << "the rest of the draft is stored all the same";
  ASSERT_TRUE(model->vpnSecretsSaveFailure());
  EXPECT_EQ(store.retrieve(id, VPNKeychain::openVPNPassword), "old");
  model->acknowledgeVPNSecretsSaveFailure();

  keychain.failWrites = false;
  // An empty secret stands for removal, so the save has to delete the entry rather than store an
  // empty string.
  model->setVPNSecret(Secret::openVPNPassword, "");
  model->save();
  EXPECT_TRUE(saved.empty()) << "the panel stays until the keyring has answered";
  finishSave(*model);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(store.retrieve(id, VPNKeychain::openVPNPassword), std::nullopt) << "emptied: removed";
  EXPECT_EQ(store.retrieve(id, VPNKeychain::ikev2PSK), "psk");

  // The VirusTotal check still comes first: nothing is written when it refuses.
  auto refused = make(inputs(), SettingsCategory::vpnAds);
  refused->editSettings([](ProfileSettings& s) { s.virusTotalEnabled = true; });
  refused->setVPNSecret(Secret::ikev2Password, "p");
  refused->save();
  // The refusal is visible straight after save(), with no loop run, so the check happens before
  // anything is handed to the worker.
  EXPECT_FALSE(refused->savingVPNSecrets());
  EXPECT_EQ(store.retrieve(refused->draft().id(), VPNKeychain::ikev2Password), std::nullopt);
}

// A keyring that does not answer never holds up Save's caller: the panel
// stays open, a second Save waits for the first, and the time-out shows as
// the save's failure with the edits kept. When the write then lands late, a
// Save that puts the old value back writes it.
TEST_F(ProfileSettingsRulesTest, SaveAgainstASilentKeyringEndsInATimeOut) {
  // This test uses its own keychain, whose calls can be blocked and released. It is told to hang
  // only after the model is built and edited, so the save is what blocks.
  testing::HangingKeychain silent;
  auto in = inputs();
  in.keychain = &silent;
  auto model = make(in, SettingsCategory::vpnAds);
  model->setVPNSecret(Secret::ikev2PSK, "psk");
  silent.hang();
  model->save();
  model->save();
  EXPECT_TRUE(model->savingVPNSecrets());
  // The write has to be in progress before the clock moves, so that the time-out hits a running
  // call. The count of 1 also shows that two saves led to one call.
  EXPECT_TRUE(testing::waitUntil([&] { return silent.calls() == 1; }));
  // The executor's clock is fake, so the whole time limit passes at once and the time-out task
  // runs here.
  main.advance(KeychainWorker::shared().timeLimit());
  EXPECT_FALSE(model->savingVPNSecrets());
  ASSERT_TRUE(model->vpnSecretsSaveFailure());
  EXPECT_EQ(model->vpnSecretsSaveFailure()->error, KeychainError::timedOut);
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(model->vpnSecrets().value(Secret::ikev2PSK), "psk") << "the edits stay";
  EXPECT_EQ(savedKeepingOpen.size(), 1u);
  model->acknowledgeVPNSecretsSaveFailure();
  // The capture starts before the release, otherwise the late answer could be logged unseen. That
  // line is the signal awaited here, since the save has already ended as failed.
  LogCapture log;
  silent.release();
  ASSERT_TRUE(testing::waitUntil([&] {
    main.runPending();
    return log.contains("[Keychain] a call answered after its time-out: it returned; handed to its owner");
  }));
  EXPECT_EQ(VPNKeychain(silent.inner).retrieve(model->draft().id(), VPNKeychain::ikev2PSK), "psk") << "landed late";
  // The secret was empty when the panel opened, and the late write has left "psk" in the keyring.
  // Comparing only with the opening value would find no change and leave "psk" there.
  model->setVPNSecret(Secret::ikev2PSK, "");
  model->save();
  finishSave(*model);
  EXPECT_FALSE(model->vpnSecretsSaveFailure());
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(VPNKeychain(silent.inner).retrieve(model->draft().id(), VPNKeychain::ikev2PSK), std::nullopt);
  // Every call handed to the worker has answered on the main sequence
  // before the executor goes.
  bool answered = false;
  // The completion writes to a local by reference, so the wait below must finish before this
  // function returns.
  KeychainWorker::shared().run<void>(
      main, [] { return Result<void, KeychainFailure>(); },
      [&answered](Result<void, KeychainFailure>) { answered = true; });
  EXPECT_TRUE(testing::waitUntil([&] {
    main.runPending();
    return answered;
  }));
}

}  // namespace
}  // namespace halcyte
