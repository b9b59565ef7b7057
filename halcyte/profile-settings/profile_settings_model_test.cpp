/*
 * Checks the rules of the settings editor's model without a widget. The fixture builds inputs
 * whose callbacks record into presenter, and an environment whose key checks are parked until a
 * test answers them; models built by make() report their changed fields into heard. A test chooses
 * the stored settings, calls the model as a page would, then compares the draft, the dialog flags
 * and these records. Answers to a key check take effect when the test calls main.runPending(), so
 * the order of answer, run and expectation matters. The category names and the check against an
 * HTTPS server are tested without the fixture.
 */
#include "halcyte/profile-settings/profile_settings_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "halcyte/profile-settings/virus_total_key_check.h"
#include "testing/fake_main_executor.h"
#include "testing/http_test_server.h"
#include "testing/test_ca_http_client.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Field = ProfileSettingsModel::Field;

// The presenter's side: what the callbacks were asked to do.
struct Presenter {
  // One entry per onSave call, holding the draft as it was handed over.
  std::vector<Profile> saved;
  int cancels = 0;
  int deletions = 0;
  int edits = 0;
  std::optional<std::string> deletionFails;  // the system's text of a failing deletion
};

// The callbacks and the environment capture the fixture, so models built in one test share its
// defaults, presenter and heard. Two models therefore behave like two open panels of one app, and
// a test that builds several must reset the records it counts.
class ProfileSettingsModelTest : public ::testing::Test {
 protected:
  ProfileSettingsInputs inputs(ProfileSettings settings = {}, bool diskExists = false, bool activeSession = false) {
    // Callbacks not set below stay empty, and so does the keychain. With no onShowPhishingConsent
    // the phishing rule has no way to ask, so a test that wants the detection on must first record
    // the consent in defaults.
    ProfileSettingsInputs in{.draft = Profile("Work", "", ProfileColor::blue, std::move(settings))};
    in.profileDiskExists = diskExists;
    in.hasActiveSession = activeSession;
    in.onSave = [this](Profile p) { presenter.saved.push_back(std::move(p)); };
    in.onCancel = [this] { ++presenter.cancels; };
    in.onEdited = [this] { ++presenter.edits; };
    in.onDeleteProfileDisk = [this]() -> ProfileSettingsInputs::DiskDeletion {
      // Counted before the outcome is chosen, so deletions tells how often a deletion was
      // attempted, not how often it succeeded.
      ++presenter.deletions;
      if (presenter.deletionFails) return fail(*presenter.deletionFails);
      return {};
    };
    return in;
  }

  ProfileSettingsModel::Environment environment() {
    // The values are matched to Environment's members by position, so this list must follow their
    // declared order. The two lists are read through the fixture at call time and may be changed
    // after make(); rendererAvailable is copied here and must be set before it.
    return {main,
            defaults,
            [this](const std::string& key, ProfileSettingsModel::KeyCheckDone done) {
              // The check is parked, not answered: pendingChecks[n] belongs to checkedKeys[n], and
              // the model stays in its verifying state until a test calls it.
              checkedKeys.push_back(key);
              pendingChecks.push_back(std::move(done));
            },
            [this] { return interfaces; },
            [this](const std::optional<std::string>& camera) {
              askedCameras.push_back(camera);
              return qualities;
            },
            rendererAvailable};
  }

  std::unique_ptr<ProfileSettingsModel> make(ProfileSettingsInputs in) {
    auto model = std::make_unique<ProfileSettingsModel>(std::move(in), environment());
    // The observer joins once the constructor has returned, so heard holds what changes after the
    // panel has opened.
    model->addObserver([this](const ProfileSettingsModel::Fields& fields) {
      heard.insert(heard.end(), fields.begin(), fields.end());
    });
    return model;
  }

  // heard gathers fields from all models of a test and is not emptied between steps, so a match
  // means the field was reported at some point since the last clear.
  bool heardField(Field field) const { return std::find(heard.begin(), heard.end(), field) != heard.end(); }

  testing::FakeMainExecutor main;
  UserDefaults defaults{""};
  Presenter presenter;
  std::vector<std::string> checkedKeys;
  std::vector<ProfileSettingsModel::KeyCheckDone> pendingChecks;
  std::vector<VMConfig::BridgedInterface> interfaces;
  std::vector<WebcamQuality> qualities{WebcamQuality::high};
  std::vector<std::optional<std::string>> askedCameras;
  bool rendererAvailable = false;
  std::vector<Field> heard;
};

// The titles are the raw values; the presenter asks by case name.
TEST(SettingsCategoryNames, TitlesAndCaseNamesAreSeparateKeys) {
  // The two lookups fail differently: an unknown title gives no category, while an unknown case
  // name falls back to general. "VPN & Ads" is a title, so asked for as a case name it ends at
  // general.
  EXPECT_EQ(settingsCategoryWithTitle("Privacy & Safety"), SettingsCategory::privacy);
  EXPECT_EQ(settingsCategoryWithTitle("privacy"), std::nullopt);
  EXPECT_EQ(settingsCategory(std::string("vpnAds")), SettingsCategory::vpnAds);
  EXPECT_EQ(settingsCategory(std::string("VPN & Ads")), SettingsCategory::general);
  EXPECT_EQ(settingsCategory(std::nullopt), SettingsCategory::general);
  EXPECT_EQ(settingsCategory(std::string("Network")), SettingsCategory::general);
  // The round trip covers the whole table. Two categories sharing a title or a name would fail
  // here, since a lookup can return just one of them.
  for (const auto& info : settingsCategories()) {
    EXPECT_EQ(settingsCategory(std::string(info.name)), info.category);
    EXPECT_EQ(settingsCategoryWithTitle(info.title), info.category);
  }
}

// Save hands the draft over unless scanning is on without a key; the
// refusal's OK shows the File Transfer page.
TEST_F(ProfileSettingsModelTest, SaveRefusesScanningWithoutAKey) {
  struct Case {
    bool scanning;
    std::optional<std::string> key;
    bool saved;
  };
  // The third case marks the limit of the rule: one space is not empty, so it counts as a key and
  // the draft is saved. The last two show that the key is not looked at while scanning is off.
  for (const auto& c : std::vector<Case>{{true, std::nullopt, false},
                                         {true, "", false},
                                         {true, " ", true},
                                         {false, std::nullopt, true},
                                         {false, "", true}}) {
    ProfileSettings settings;
    settings.virusTotalEnabled = c.scanning;
    settings.virusTotalAPIKey = c.key;
    // Reset for each case, so that saved.size() counts this round's Save alone.
    presenter = {};
    auto model = make(inputs(settings));
    model->save();
    // Checked straight after save(): no VPN secret was edited, so the draft is expected within the
    // call, without main.runPending().
    EXPECT_EQ(presenter.saved.size(), c.saved ? 1u : 0u) << c.scanning << " [" << c.key.value_or("-") << "]";
    EXPECT_EQ(model->showVirusTotalKeyError(), !c.saved);
    if (!c.saved) {
      model->acknowledgeVirusTotalKeyError();
      EXPECT_FALSE(model->showVirusTotalKeyError());
      // The panel opened on general, so this shows that the acknowledgement itself moved the
      // selection.
      EXPECT_EQ(model->selectedCategory(), SettingsCategory::fileTransfer);
    } else {
      // Save passes the settings on as stored; the key of one space arrives untrimmed.
      EXPECT_EQ(presenter.saved[0].settings, settings);
    }
  }
  // A read-only panel never saves; its Close is Cancel.
  presenter = {};
  // Default settings have scanning off and would be saved in an editable panel, so isReadOnly is
  // the sole reason that nothing arrives.
  auto in = inputs();
  in.isReadOnly = true;
  auto model = make(std::move(in));
  model->save();
  model->cancel();
  EXPECT_TRUE(presenter.saved.empty());
  EXPECT_EQ(presenter.cancels, 1);
}

// The panel's dialogs: D1 writes the memory default, D2 deletes then sets
// the pending value (never under a session, never after a failed
// deletion), D3 enables both.
TEST_F(ProfileSettingsModelTest, DialogButtons) {
  // A disk exists and no session is open, so deletions go through to the presenter's callback.
  auto model = make(inputs({}, true));
  // Starting from 6 tells the two answers apart: keeping the current value leaves 6, increasing
  // writes 2.
  defaults.set(ProfileSettingsModel::kMemoryGBKey, 6);
  model->raiseWarpMemoryConfirm();
  EXPECT_TRUE(model->showWarpMemoryConfirm());
  model->answerWarpMemoryConfirm(false);
  EXPECT_EQ(defaults.integerValue("vm.memoryGB"), 6);
  model->raiseWarpMemoryConfirm();
  model->answerWarpMemoryConfirm(true);
  EXPECT_EQ(defaults.integerValue("vm.memoryGB"), 2);
  EXPECT_FALSE(model->showWarpMemoryConfirm());
  // The memory answer belongs to the app, not to the profile, so the draft must still equal the
  // defaults.
  EXPECT_EQ(model->draft().settings, ProfileSettings());

  model->raiseEncryptionWarning(true);
  // Raising the warning just parks the wanted value; the draft follows when the warning is
  // answered with true.
  EXPECT_TRUE(model->pendingEncryptOnDisk());
  model->answerEncryptionWarning(false);
  EXPECT_FALSE(model->settings().encryptOnDisk);
  EXPECT_EQ(presenter.deletions, 0);
  model->raiseEncryptionWarning(true);
  model->answerEncryptionWarning(true);
  EXPECT_TRUE(model->settings().encryptOnDisk);
  EXPECT_EQ(presenter.deletions, 1);
  EXPECT_FALSE(model->showEncryptionWarning());

  presenter.deletionFails = "Permission denied";
  // encryptOnDisk is true from the step before and the pending value is false. A model that
  // applied the value despite the failed deletion would show false below.
  model->raiseEncryptionWarning(false);
  model->answerEncryptionWarning(true);
  EXPECT_TRUE(model->settings().encryptOnDisk) << "the disk is still there: the setting stays";
  ASSERT_TRUE(model->diskDeletionFailure());
  // The flag is false because no session was in the way, and the system's text is passed on
  // unchanged.
  EXPECT_EQ(*model->diskDeletionFailure(), (ProfileSettingsModel::DiskDeletionFailure{false, "Permission denied"}));
  model->acknowledgeDiskDeletionFailure();
  EXPECT_FALSE(model->diskDeletionFailure());

  model->raisePhishingPersistenceAlert();
  model->answerPhishingPersistenceAlert(false);
  EXPECT_FALSE(model->settings().persistent);
  EXPECT_FALSE(model->settings().phishingWarning);
  model->raisePhishingPersistenceAlert();
  defaults.set(ProfileSettingsModel::kPhishingConsentKey, true);  // else the phishing rule keeps it off
  // Persistence is switched on first, so the phishing rule finds retained data as well as the
  // recorded consent and turns the detection on within the call.
  model->answerPhishingPersistenceAlert(true);
  EXPECT_TRUE(model->settings().persistent);
  EXPECT_TRUE(model->settings().phishingWarning);
  EXPECT_FALSE(model->showPhishingPersistenceAlert());

  // Under an open session the disk is in use: nothing is deleted or changed.
  presenter = {};
  // The reset above also cleared deletionFails. The refusal below therefore comes from the open
  // session, before the callback is reached, and deletions stays 0.
  auto busy = make(inputs({}, true, true));
  busy->raiseEncryptionWarning(true);
  busy->answerEncryptionWarning(true);
  EXPECT_EQ(presenter.deletions, 0);
  EXPECT_FALSE(busy->settings().encryptOnDisk);
  ASSERT_TRUE(busy->diskDeletionFailure());
  // This flag is how the view can tell an open session from a refusal by the system, which would
  // bring a text instead.
  EXPECT_TRUE(busy->diskDeletionFailure()->sessionOpen);

  // Without a callback only the draft changes.
  auto in = inputs();
  // deleteProfileDisk() treats a missing callback as success, so the answer goes on to set the
  // pending value and records no failure.
  in.onDeleteProfileDisk = nullptr;
  auto bare = make(std::move(in));
  bare->raiseEncryptionWarning(true);
  bare->answerEncryptionWarning(true);
  EXPECT_TRUE(bare->settings().encryptOnDisk);
  EXPECT_FALSE(bare->diskDeletionFailure());
}

// One app-wide default profile: two panels over the same defaults see
// each other's switch; "off" stores the empty text; lower case is not the id.
TEST_F(ProfileSettingsModelTest, DefaultProfileSwitchIsShared) {
  // Both models observe the fixture's one defaults store, and both append to heard.
  auto a = make(inputs());
  auto b = make(inputs());
  EXPECT_FALSE(a->isDefaultProfile());
  a->setDefaultProfile(true);
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), a->draft().id().string());
  EXPECT_TRUE(a->isDefaultProfile());
  // Drops what the first switch reported. The next write is then heard once through each model,
  // which gives the count of 2.
  heard.clear();
  b->setDefaultProfile(true);
  EXPECT_FALSE(a->isDefaultProfile());
  EXPECT_TRUE(b->isDefaultProfile());
  EXPECT_EQ(std::count(heard.begin(), heard.end(), Field::launchProfileID), 2) << "both panels hear the change";
  b->setDefaultProfile(false);
  // launchProfileID() reads an absent key and a stored empty text alike, so hasStoredValue is
  // needed to show that the key is still there.
  EXPECT_TRUE(defaults.hasStoredValue("launch.defaultProfileID"));
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), "");
  EXPECT_FALSE(b->isDefaultProfile());

  std::string lower = a->draft().id().string();
  // The parameter is unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  defaults.set("launch.defaultProfileID", lower);
  EXPECT_FALSE(a->isDefaultProfile());
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), lower) << "a value the switch does not show stays";
  // A number under a key that should hold text must leave the switch off and not break the read.
  defaults.set("launch.defaultProfileID", 42);
  EXPECT_FALSE(a->isDefaultProfile());
  EXPECT_FALSE(a->automationEnabled());
  defaults.set("automation.enabled", true);
  EXPECT_TRUE(a->automationEnabled());
}

// Rules run for edits only: the values a panel opens with stay as stored.
TEST_F(ProfileSettingsModelTest, RulesRunForEditsNeverForOpeningValues) {
  // These values contradict the rules on purpose: encryption and phishing detection without
  // persistence, and WebGL without the GPU. A rule that ran while the panel opened would clear
  // some of them and show up in the comparison below.
  ProfileSettings stored;
  stored.persistent = false;
  stored.encryptOnDisk = true;
  stored.phishingWarning = true;
  stored.enableGPU = false;
  stored.enableWebGL = true;
  stored.chromeEnrollmentToken = "token";
  auto model = make(inputs(stored));
  EXPECT_EQ(model->settings(), stored);
  EXPECT_FALSE(model->showEnrollmentBrowserAlert());
  EXPECT_EQ(presenter.edits, 0);
  EXPECT_TRUE(heard.empty());

  // Switching persistence on clears nothing; the stored encryption flag goes when it is switched
  // off again.
  model->setPersistent(true);
  EXPECT_TRUE(model->settings().encryptOnDisk);
  model->setPersistent(false);
  EXPECT_FALSE(model->settings().encryptOnDisk);
  EXPECT_FALSE(model->settings().phishingWarning);
  model->setPersistent(true);
  EXPECT_FALSE(model->settings().encryptOnDisk) << "turning persistence on brings nothing back";
  // Three calls changed the draft by now. The model remembers that it has reported an edit, so the
  // count stays at 1.
  EXPECT_EQ(presenter.edits, 1) << "the presenter hears of the first edit once";

  // WebGL was stored as on and survives the GPU being switched on. Switching the GPU off clears
  // it, and the second switch on does not restore it.
  model->setEnableGPU(true);
  EXPECT_TRUE(model->settings().enableWebGL);
  model->setEnableGPU(false);
  EXPECT_FALSE(model->settings().enableWebGL);
  // The renderer choice is treated differently from WebGL: its row is disabled while the GPU is
  // off, but the stored value stays.
  EXPECT_TRUE(model->settings().enableMetalRenderer);
  model->setEnableGPU(true);
  EXPECT_FALSE(model->settings().enableWebGL);
}

// The enrollment alert: from the browser rule (no disk: switch or cancel)
// and, with a disk, the OK variant.
TEST_F(ProfileSettingsModelTest, EnrollmentAlertVariants) {
  // Chrome with a token is the quiet starting point. Choosing Chromium then meets both conditions
  // of the browser rule at once.
  ProfileSettings chrome;
  chrome.browser = BrowserChoice::chrome;
  chrome.chromeEnrollmentToken = "token";
  auto model = make(inputs(chrome));
  model->setBrowser(BrowserChoice::chromium);
  ASSERT_TRUE(model->showEnrollmentBrowserAlert());
  EXPECT_TRUE(model->enrollmentAlertOffersSwitch());
  EXPECT_EQ(model->settings().browser, BrowserChoice::chromium) << "the choice stays until a button acts";
  model->answerEnrollmentBrowserAlert(ProfileSettingsModel::EnrollmentAnswer::switchToChrome);
  EXPECT_EQ(model->settings().browser, BrowserChoice::chrome);
  // Switching back to Chrome resolves the conflict through the browser, so the token is kept;
  // cancelling, below, keeps Chromium and empties the token instead.
  EXPECT_EQ(model->settings().chromeEnrollmentToken, "token");
  EXPECT_FALSE(model->showEnrollmentBrowserAlert());
  model->setBrowser(BrowserChoice::chromium);
  model->answerEnrollmentBrowserAlert(ProfileSettingsModel::EnrollmentAnswer::cancel);
  EXPECT_EQ(model->settings().browser, BrowserChoice::chromium);
  EXPECT_EQ(model->settings().chromeEnrollmentToken, "");
  // The token is empty after the cancel, so the same change of browser that raised the alert
  // before must now pass silently.
  model->setBrowser(BrowserChoice::chrome);
  model->setBrowser(BrowserChoice::chromium);
  EXPECT_FALSE(model->showEnrollmentBrowserAlert()) << "no token, no alert";

  // With a disk the browser menu is locked, so the alert is raised directly. OK can then resolve
  // the conflict just by emptying the token, and the browser stays as it was.
  auto locked = make(inputs(chrome, true));
  EXPECT_FALSE(locked->browserMenuEnabled());
  locked->raiseEnrollmentBrowserAlert();
  EXPECT_FALSE(locked->enrollmentAlertOffersSwitch());
  locked->answerEnrollmentBrowserAlert(ProfileSettingsModel::EnrollmentAnswer::ok);
  EXPECT_EQ(locked->settings().chromeEnrollmentToken, "");
  EXPECT_EQ(locked->settings().browser, BrowserChoice::chrome);
}

// Deleting browsing data: only with the data kept and a disk, never under a
// session; a failure is reported and the draft is left alone.
TEST_F(ProfileSettingsModelTest, DeletingBrowsingData) {
  ProfileSettings kept;
  kept.persistent = true;
  // The button needs both conditions. The first line has a disk but no kept data, the second kept
  // data but no disk.
  EXPECT_FALSE(make(inputs({}, true))->deleteDataButtonShown());
  EXPECT_FALSE(make(inputs(kept, false))->deleteDataButtonShown());

  auto busy = make(inputs(kept, true, true));
  EXPECT_TRUE(busy->deleteDataButtonShown());
  EXPECT_FALSE(busy->deleteDataButtonEnabled());
  // The request is refused by the model too, not just by the disabled button, so a call that
  // arrives during a session opens no confirmation.
  busy->requestDeleteData();
  EXPECT_FALSE(busy->showDeleteDataConfirm());

  auto model = make(inputs(kept, true));
  model->requestDeleteData();
  ASSERT_TRUE(model->showDeleteDataConfirm());
  model->answerDeleteData(false);
  EXPECT_EQ(presenter.deletions, 0);
  model->requestDeleteData();
  model->answerDeleteData(true);
  EXPECT_EQ(presenter.deletions, 1);
  EXPECT_FALSE(model->diskDeletionFailure());
  EXPECT_FALSE(model->showDeleteDataConfirm());
  EXPECT_TRUE(model->settings().persistent);
  // profileDiskExists is an input fixed when the panel opened. A successful deletion does not
  // update it, so the button remains for the life of this model.
  EXPECT_TRUE(model->deleteDataButtonShown()) << "the inputs are those of the presentation";

  presenter.deletionFails = "Operation not permitted";
  model->requestDeleteData();
  model->answerDeleteData(true);
  ASSERT_TRUE(model->diskDeletionFailure());
  // The failure takes the same route as in the encryption warning: the system's text is recorded
  // and Field::diskDeletionFailure is reported.
  EXPECT_EQ(model->diskDeletionFailure()->systemText, "Operation not permitted");
  EXPECT_TRUE(heardField(Field::diskDeletionFailure));
  EXPECT_EQ(model->draft().settings, kept);
}

// The renderer and WebGL rows for both capability values and both GPU values.
TEST_F(ProfileSettingsModelTest, PerformanceRows) {
  struct Case {
    bool available;
    bool gpu;
    bool rendererRow;
    bool webGLRow;
  };
  // The renderer row needs the host's capability and the GPU switch together, while the WebGL row
  // follows the GPU switch alone. In the first case the host lacks the capability and the GPU is
  // on: the renderer row is off, the WebGL row on.
  for (const auto& c : std::vector<Case>{
           {false, true, false, true}, {false, false, false, false}, {true, true, true, true}, {true, false, false, false}}) {
    // Must come before make(), because environment() copies the value into the model.
    rendererAvailable = c.available;
    ProfileSettings settings;
    settings.enableGPU = c.gpu;
    auto model = make(inputs(settings));
    EXPECT_EQ(model->rendererAvailable(), c.available);
    EXPECT_EQ(model->rendererRowEnabled(), c.rendererRow) << c.available << c.gpu;
    EXPECT_EQ(model->webGLRowEnabled(), c.webGLRow) << c.available << c.gpu;
    // The rows are merely disabled: the stored renderer choice stays on in all four cases.
    EXPECT_TRUE(model->settings().enableMetalRenderer);
  }
}

// The blocks of the Media page for every switch combination; one speaker
// picker at a time; the qualities of the chosen camera.
TEST_F(ProfileSettingsModelTest, MediaBlocksAndQualities) {
  using Blocks = ProfileSettingsModel::MediaBlocks;
  struct Case {
    bool audio, webcam, microphone;
    Blocks blocks;
  };
  // Volume follows audio and camera follows webcam, while speaker is the opposite of microphone in
  // each row. With audio and microphone on, the fourth case shows volume and microphone and hides
  // the speaker block.
  for (const auto& c : std::vector<Case>{{true, false, false, {true, false, false, true}},
                                         {false, false, false, {false, false, false, true}},
                                         {true, true, false, {true, true, false, true}},
                                         {true, false, true, {true, false, true, false}},
                                         {false, true, true, {false, true, true, false}}}) {
    ProfileSettings settings;
    settings.enableAudio = c.audio;
    settings.enableWebcam = c.webcam;
    settings.enableMicrophone = c.microphone;
    EXPECT_EQ(make(inputs(settings))->mediaBlocks(), c.blocks) << c.audio << c.webcam << c.microphone;
  }

  ProfileSettings settings;
  settings.webcamDeviceID = "gone";
  settings.webcamQuality = WebcamQuality::low;
  settings.audioVolume = 35;
  auto model = make(inputs(settings));
  // Changing the fixture's list after make() works because the callback reads it on each call. An
  // empty answer must still give the menu one entry, the high quality.
  qualities = {};  // no camera at all
  EXPECT_EQ(model->qualityOptions(), std::vector<WebcamQuality>{WebcamQuality::high});
  qualities = {WebcamQuality::high, WebcamQuality::low};
  // The list was given as high, low and comes back as low, high: the order is the model's, not
  // that of the provider.
  EXPECT_EQ(model->qualityOptions(), (std::vector<WebcamQuality>{WebcamQuality::low, WebcamQuality::high}));
  EXPECT_EQ(askedCameras.back(), std::optional<std::string>("gone"));
  EXPECT_EQ(model->settings().webcamQuality, WebcamQuality::low) << "the stored quality is not fitted";

  model->setAudioVolume(0);
  EXPECT_EQ(model->settings().audioVolume, 0);
  // The fraction is cut, not rounded, so 57.9 gives 57. Next, 250 is held to the upper limit of
  // 100, and after a NaN the volume still reads 100.
  model->setAudioVolume(57.9);
  EXPECT_EQ(model->settings().audioVolume, 57);
  model->setAudioVolume(250);
  EXPECT_EQ(model->settings().audioVolume, 100);
  model->setAudioVolume(std::nan(""));
  EXPECT_EQ(model->settings().audioVolume, 100);
  EXPECT_EQ(model->settings().webcamDeviceID, std::optional<std::string>("gone"));
}

// The File Transfer rows and the key field: the empty text is no key, any
// other text is stored as typed, and every edit removes the status.
TEST_F(ProfileSettingsModelTest, FileTransferRowsAndKeyField) {
  ProfileSettings settings;
  auto model = make(inputs(settings));
  EXPECT_EQ(model->fileTransferRows(), (ProfileSettingsModel::FileTransferRows{false, false}));
  // The scanning row depends on downloads being allowed; the key and blocking rows need scanning
  // switched on as well.
  model->setToggle(&ProfileSettings::canDownload, true);
  EXPECT_EQ(model->fileTransferRows(), (ProfileSettingsModel::FileTransferRows{true, false}));
  model->setToggle(&ProfileSettings::virusTotalEnabled, true);
  EXPECT_EQ(model->fileTransferRows(), (ProfileSettingsModel::FileTransferRows{true, true}));
  model->setToggle(&ProfileSettings::canDownload, false);
  EXPECT_EQ(model->fileTransferRows(), (ProfileSettingsModel::FileTransferRows{false, false}));
  // Forbidding downloads hides the rows but does not clear the switch behind them, so allowing
  // downloads again brings the choice back.
  EXPECT_TRUE(model->settings().virusTotalEnabled);

  model->setVirusTotalKeyText("  ");
  // Two spaces are stored as typed, without trimming. Just the empty text turns into an absent
  // key, which the field then shows as empty again.
  EXPECT_EQ(model->settings().virusTotalAPIKey, std::optional<std::string>("  "));
  model->setVirusTotalKeyText("");
  EXPECT_EQ(model->settings().virusTotalAPIKey, std::nullopt);
  EXPECT_EQ(model->virusTotalKeyText(), "");
}

// Verify: no key, a key accepted or refused, an edit during a check, a
// validator that throws or never answers, a panel closed before the end.
TEST_F(ProfileSettingsModelTest, VerifyKey) {
  auto model = make(inputs());
  model->verifyVirusTotalKey();
  // With no key the answer is set within the call: no check is started and no turn of the executor
  // is needed.
  EXPECT_EQ(model->vtKeyStatus(), VTKeyStatus::invalid(ProfileSettingsModel::kEnterKeyFirst));
  EXPECT_FALSE(model->vtKeyVerifying());
  EXPECT_TRUE(checkedKeys.empty());

  model->setVirusTotalKeyText("k1");
  EXPECT_EQ(model->vtKeyStatus(), std::nullopt);
  model->verifyVirusTotalKey();
  EXPECT_TRUE(model->vtKeyVerifying());
  // A second request during a check must not start another one, so checkedKeys still holds a
  // single entry.
  model->verifyVirusTotalKey();  // the button is disabled meanwhile
  ASSERT_EQ(checkedKeys, std::vector<std::string>{"k1"});
  // The running check was started with k1 and the field now says k12. The edit neither cancels nor
  // restarts it.
  model->setVirusTotalKeyText("k12");
  EXPECT_TRUE(model->vtKeyVerifying()) << "an edit does not stop the check";
  // The answer comes from a worker and lands on the main sequence only.
  std::thread([done = pendingChecks[0]] { done({}); }).join();
  // The join means the worker has already answered, yet the state is unchanged: the answer waits
  // in the executor until runPending().
  EXPECT_TRUE(model->vtKeyVerifying());
  main.runPending();
  EXPECT_FALSE(model->vtKeyVerifying());
  EXPECT_EQ(model->vtKeyStatus(), VTKeyStatus::accepted()) << "the result of the key it was started with";
  // The stored callback can still be called after its first use, so a validator that answers twice
  // must not overwrite the accepted status.
  pendingChecks[0](fail(std::string("late")));  // a second answer is ignored
  main.runPending();
  EXPECT_EQ(model->vtKeyStatus(), VTKeyStatus::accepted());
  model->setVirusTotalKeyText("k123");
  EXPECT_EQ(model->vtKeyStatus(), std::nullopt);

  model->verifyVirusTotalKey();
  // Index 1 is the check of k123, since the repeated request above added no entry. A refused key
  // stays in the draft; just the status tells of the refusal.
  pendingChecks[1](fail(std::string("The VirusTotal API key is invalid.")));
  main.runPending();
  EXPECT_EQ(model->vtKeyStatus(), VTKeyStatus::invalid("The VirusTotal API key is invalid."));
  EXPECT_EQ(model->draft().settings.virusTotalAPIKey, std::optional<std::string>("k123"));

  // Validators that throw any error, and one that never answers.
  for (auto thrower : std::vector<std::function<void()>>{[] { throw std::runtime_error("no route to host"); },
                                                          [] { throw 7; }}) {
    // One thrower raises a std::exception and the other a plain int, so handling standard
    // exceptions alone would not be enough. The copied environment still refers to the fixture's
    // executor and defaults.
    auto env = environment();
    env.validateKey = [thrower](const std::string&, ProfileSettingsModel::KeyCheckDone) { thrower(); };
    auto in = inputs();
    in.draft.settings.virusTotalAPIKey = "k";
    // Built directly, because make() would bring back the fixture's validator, which parks the
    // check instead of throwing.
    ProfileSettingsModel throwing(std::move(in), env);
    throwing.verifyVirusTotalKey();
    main.runPending();
    EXPECT_FALSE(throwing.vtKeyVerifying());
    ASSERT_TRUE(throwing.vtKeyStatus());
    EXPECT_FALSE(throwing.vtKeyStatus()->valid);
    EXPECT_FALSE(throwing.vtKeyStatus()->message.empty());
  }
  // This check is left unanswered. Running the executor brings nothing for it, so the verifying
  // state must hold.
  model->verifyVirusTotalKey();
  main.runPending();
  EXPECT_TRUE(model->vtKeyVerifying()) << "a check that never answers keeps the indicator";

  // The panel goes before its check ends: the late answer changes nothing.
  auto done = pendingChecks.back();
  // done is a copy that outlives the model. Its answer arrives from another thread after the
  // destruction, so whatever it leads to must test the model's expired token before touching the
  // model.
  model.reset();
  std::thread([done] { done({}); }).join();
  EXPECT_NO_FATAL_FAILURE(main.runPending());
}

// Host Isolation's two guards, alone and together; they disable, never clear.
TEST_F(ProfileSettingsModelTest, HostIsolationGuards) {
  struct Case {
    bool extensions, nativeChrome;
    bool tabsEnabled, extensionsNote, printingEnabled, printingNote;
  };
  // Native tabs are enabled exactly when extensions are off, and printing exactly when native
  // chrome is on. The four rows show that neither guard looks at the other's switch.
  for (const auto& c : std::vector<Case>{{false, true, true, false, true, false},
                                         {false, false, true, false, false, true},
                                         {true, true, false, true, true, false},
                                         {true, false, false, true, false, true}}) {
    ProfileSettings settings;
    settings.extensionsEnabled = c.extensions;
    settings.nativeChrome = c.nativeChrome;
    auto model = make(inputs(settings));
    EXPECT_EQ(model->nativeTabsEnabled(), c.tabsEnabled);
    EXPECT_EQ(model->extensionsNoteShown(), c.extensionsNote);
    EXPECT_EQ(model->printingEnabled(), c.printingEnabled);
    EXPECT_EQ(model->printingNoteShown(), c.printingNote);
    // Printing stays stored as allowed even where its row is disabled, so enabling native chrome
    // again restores the earlier choice.
    EXPECT_TRUE(model->settings().allowPrinting);
  }
}

// The interface choices follow the host's list each time; a stored
// interface the host no longer offers matches nothing and stays.
TEST_F(ProfileSettingsModelTest, NetworkOptions) {
  using Kind = ProfileSettingsModel::NetworkOption::Kind;
  ProfileSettings settings;
  // This interface is in none of the lists below, so the stored value has to survive without a
  // matching option.
  settings.networkInterface = "enp9s0";
  auto model = make(inputs(settings));
  auto options = model->networkOptions();
  // The host lists no interfaces yet, so just the two fixed choices are there, and the empty
  // stored value selects the first.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], (ProfileSettingsModel::NetworkOption{Kind::followApp, "", ""}));
  EXPECT_EQ(options[1], (ProfileSettingsModel::NetworkOption{Kind::nat, "nat", ""}));
  EXPECT_EQ(ProfileSettingsModel::networkSelection(options, ""), 0u);

  // One interface has a readable name and one has none. The first is shown as the name with the
  // identifier in brackets, the second as its identifier alone.
  interfaces = {{"wlp2s0", std::string("Wi-Fi")}, {"enp3s0", std::nullopt}};
  options = model->networkOptions();
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[2], (ProfileSettingsModel::NetworkOption{Kind::bridge, "wlp2s0", "Wi-Fi (wlp2s0)"}));
  EXPECT_EQ(options[3], (ProfileSettingsModel::NetworkOption{Kind::bridge, "enp3s0", "enp3s0"}));
  EXPECT_EQ(ProfileSettingsModel::networkSelection(options, "enp9s0"), std::nullopt);
  // Index 3 comes from the two fixed options at 0 and 1, then wlp2s0 at 2.
  EXPECT_EQ(ProfileSettingsModel::networkSelection(options, "enp3s0"), 3u);
  EXPECT_EQ(model->settings().networkInterface, "enp9s0");
}

// The language menu: absent shows "Same as System"; an unknown stored
// locale selects nothing and stays; "Same as System" stores absent.
TEST_F(ProfileSettingsModelTest, LanguageValue) {
  ProfileSettings settings;
  settings.locale = "sv_SE";
  auto model = make(inputs(settings));
  EXPECT_EQ(model->languageValue(), "sv_SE");
  const auto& languages = ProfileSettingsModel::languages();
  // Guards the premise of the test: if sv_SE joined the menu, the locale above would no longer be
  // an unknown one.
  EXPECT_TRUE(std::none_of(languages.begin(), languages.end(),
                           [](const auto& language) { return std::string(language.identifier) == "sv_SE"; }));
  model->setLanguage("ja_JP");
  EXPECT_EQ(model->settings().locale, std::optional<std::string>("ja_JP"));
  model->setLanguage("");
  // The empty identifier is turned into an absent locale, and languageValue() turns the absent
  // locale back into the empty identifier, so the menu finds its first meaning again.
  EXPECT_EQ(model->settings().locale, std::nullopt);
  EXPECT_EQ(model->languageValue(), "");
}

// The key check through the real VirusTotal client against a loopback HTTPS server.
TEST(VirusTotalKeyCheck, ReportsTheServiceAnswer) {
  using Response = testing::HTTPTestServer::Response;
  auto ca = testing::makeTestCA("Key Check CA");
  auto leaf = testing::makeTestLeaf("127.0.0.1", ca, true);
  testing::HTTPTestServer server{testing::HTTPTestServer::TLSOptions{leaf, std::nullopt}};
  // The client is handed the certificate of the CA that signed the server's leaf, because a CA
  // made during the test is in no system store.
  testing::TestCAHTTPClient http{ca.certificatePEM};
  testing::FakeMainExecutor main;
  UserDefaults defaults{""};
  // Just the members up to the validator are given; bridgedInterfaces and supportedQualities stay
  // empty functions here.
  ProfileSettingsModel::Environment env{main, defaults, virusTotalKeyValidator(main, http, server.url("api/v3"))};
  ProfileSettingsInputs in{.draft = Profile("Work", "", std::nullopt, ProfileSettings())};
  in.draft.settings.virusTotalAPIKey = "k-1";
  // Declared after the executor, the defaults and the HTTP client, so it is destroyed before the
  // objects its environment refers to.
  ProfileSettingsModel model(std::move(in), env);

  struct Case {
    int status;
    std::optional<VTKeyStatus> expected;
  };
  // Taken from the client's own error, so a new wording there does not break the case for status
  // 401; the other two texts are spelled out.
  const std::string invalid = VirusTotalError::of(VirusTotalError::Kind::invalidAPIKey).description();
  for (const auto& c : std::vector<Case>{
           {200, VTKeyStatus::accepted()},
           {401, VTKeyStatus::invalid(invalid)},
           {429, VTKeyStatus::invalid("VirusTotal rate limit exceeded. Please wait before retrying.")},
           {503, VTKeyStatus::invalid("VirusTotal upload failed with status code 503.")}}) {
    // The route is set anew for each case, so the same key gets a different answer every round.
    server.serve("/api/v3/users/me", Response::text(c.status, "{}"));
    model.verifyVirusTotalKey();
    // The answer comes from outside this thread, and nothing else runs the fake executor, so the
    // condition itself has to run pending work. ASSERT ends the test on a timeout, before a status
    // left from an earlier round could be compared.
    ASSERT_TRUE(testing::waitUntil([&] {
      main.runPending();
      return !model.vtKeyVerifying();
    }));
    EXPECT_EQ(model.vtKeyStatus(), c.expected) << c.status;
  }
  // The message for an invalid key must end with the sign-up address: everything from the scheme
  // onwards is compared. Searching backwards from position 0, as the next line does, can match
  // just at the start and so works as a prefix test.
  EXPECT_EQ(virusTotalSignUpAddress(), invalid.substr(invalid.find("https://")));
  EXPECT_EQ(virusTotalSignUpAddress().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace halcyte
