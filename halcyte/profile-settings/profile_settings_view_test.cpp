/*
 * Drives the profile settings editor through its real widgets and checks what reaches the model,
 * the alerts and the save and cancel callbacks. The first fixture builds inputs and a fake
 * environment, shows a view off screen, then finds controls by label or object name and works them
 * as a user would. Its callbacks write into fixture fields, so a test reads the outcome there
 * after the click or key. A separate test samples pixels of the browser glyph, and a parameterized
 * fixture renders registered windows against golden images after fixing the process-wide look,
 * clock and defaults.
 */
#include "halcyte/profile-settings/profile_settings_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "Platform/settings/user_defaults.h"
#include "halcyte/media/device_picker.h"
#include "halcyte/media/media_preview_view.h"
#include "halcyte/media/webcam_views_test_support.h"
#include "halcyte/profile-settings/browser_glyph.h"
#include "halcyte/profile-settings/profile_settings_rows.h"
#include "halcyte/screenshots/manual_shots.h"
#include "halcyte/setup/transition.h"
#include "halcyte/window-kit/brand_clock.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/golden_image.h"

namespace halcyte {
namespace {

// The callbacks and environment lambdas capture this fixture, so a view must not outlive it. Each
// test keeps its view in a local variable, which is destroyed before the fixture's fields.
class ProfileSettingsViewTest : public ::testing::Test {
 protected:
  // Starts every draft as "Work" with the comments "notes" and the colour blue. Tests that expect
  // "Work 2", "notes\n" or "Blue" depend on these values.
  ProfileSettingsInputs inputs(ProfileSettings settings = {}, SettingsCategory category = SettingsCategory::general) {
    ProfileSettingsInputs in{.draft = Profile("Work", "notes", ProfileColor::blue, std::move(settings))};
    in.onSave = [this](Profile p) { saved.push_back(std::move(p)); };
    in.onCancel = [this] { ++cancels; };
    // Reads deletionFails when the deletion runs, not when the inputs are built, so a test can
    // choose the outcome after the view is shown.
    in.onDeleteProfileDisk = [this]() -> ProfileSettingsInputs::DiskDeletion {
      if (deletionFails) return fail(*deletionFails);
      return {};
    };
    in.initialCategory = category;
    return in;
  }

  // Called by show() for each view. The model's part refers to the fixture's defaults and main
  // executor, so views shown in one test share them.
  ProfileSettingsEnvironment environment() {
    ProfileSettingsModel::Environment model{fakes.main, defaults};
    // Reads the list at call time. A test that needs particular interfaces fills the field before
    // it calls show().
    model.bridgedInterfaces = [this] { return interfaces; };
    // Offers High for whatever camera is asked about, so the Quality menu does not depend on
    // hardware.
    model.supportedQualities = [](const std::optional<std::string>&) {
      return std::vector<WebcamQuality>{WebcamQuality::high};
    };
    return {std::move(model), fakes.alerts, fakes.devices, [this] { return fakes.previewServices(); },
            [this] { return fakes.environment(); }};
  }

  // Takes the inputs by value, so a test must copy out any hook it wants to call later before
  // moving them in here.
  std::unique_ptr<ProfileSettingsView> show(ProfileSettingsInputs in) {
    auto view = std::make_unique<ProfileSettingsView>(std::move(in), environment());
    view->resize(680, 560);
    // Must come before show(): the widget then counts as visible and is laid out, but no window
    // appears on the desktop.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    // Delivers the events that showing has queued, so that tests start from a settled page.
    QApplication::processEvents();
    return view;
  }

  // Searches all descendants by their label and returns the first match. A wrong title is reported
  // by name before null is returned.
  static QCheckBox* checkbox(QWidget& root, const QString& title) {
    for (auto* box : root.findChildren<QCheckBox*>()) {
      if (box->text() == title) return box;
    }
    ADD_FAILURE() << "no checkbox " << title.toStdString();
    return nullptr;
  }
  // Looks a widget up by type and object name together, so a widget with the right name but
  // another class counts as missing.
  template <class W>
  static W* named(QWidget& root, const char* name) {
    auto* widget = root.findChild<W*>(QString::fromUtf8(name));
    if (!widget) ADD_FAILURE() << "no " << name;
    return widget;
  }
  // Asks whether the widget would be visible if root were, so a hidden block between the two
  // counts as hidden. A null widget counts as not shown.
  static bool shown(QWidget* widget, QWidget& root) { return widget && widget->isVisibleTo(&root); }
  static QStringList items(QComboBox* combo) {
    QStringList list;
    for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
    return list;
  }
  // Sends the key straight to the target, whatever has the focus. A key the target does not accept
  // travels up through its parents, which is how it can reach the view's own key handling.
  static void press(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
  }

  testing::WebcamViewFakes fakes;
  UserDefaults defaults{""};
  std::vector<VMConfig::BridgedInterface> interfaces;
  std::vector<Profile> saved;
  int cancels = 0;
  // Empty lets the deletion succeed; a text makes it fail with that text as the reason.
  std::optional<std::string> deletionFails;
};

// A managed profile: banner, a disabled page, Close alone, Escape cancels,
// Return does nothing, the sidebar still turns pages.
TEST_F(ProfileSettingsViewTest, ReadOnlyPanel) {
  auto in = inputs();
  in.isReadOnly = true;
  auto view = show(std::move(in));
  EXPECT_TRUE(shown(view->banner(), *view));
  EXPECT_FALSE(view->page()->isEnabled());
  EXPECT_EQ(view->cancelButton()->text(), "Close");
  EXPECT_EQ(view->saveButton(), nullptr);
  EXPECT_FALSE(named<QLineEdit>(*view, "profileName")->isEnabled());
  // A managed panel has no Save button, so this checks that the key does not save by another
  // route.
  press(named<QLineEdit>(*view, "profileName"), Qt::Key_Return);
  EXPECT_TRUE(saved.empty());
  press(view->sidebar(), Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);

  // Row 2 is Media. Turning the page builds or shows another page, which must come up disabled
  // under the same banner.
  view->sidebar()->setCurrentRow(2);
  EXPECT_EQ(view->model().selectedCategory(), SettingsCategory::media);
  EXPECT_EQ(view->page()->objectName(), "media");
  EXPECT_FALSE(view->page()->isEnabled());
  EXPECT_TRUE(shown(view->banner(), *view));
}

// The panel opens on the presenter's category; Return saves except in the
// comments editor and in a field with its own Return action.
TEST_F(ProfileSettingsViewTest, InitialCategoryAndKeys) {
  auto in = inputs({}, SettingsCategory::vpnAds);
  // Copied before the inputs are moved away. The copy shares its holder with the view, which has
  // put a function in it by the time the panel is up.
  auto showCategory = in.showCategory;
  auto view = show(std::move(in));
  EXPECT_EQ(view->sidebar()->currentItem()->text(), "VPN & Ads");
  EXPECT_EQ(view->page()->objectName(), "vpnAds");
  // The presenter's request for another category turns the open panel.
  ASSERT_TRUE(*showCategory);
  (*showCategory)(SettingsCategory::privacy);
  // Page and sidebar are checked together, since a request from outside must move both, just as a
  // click on the sidebar does.
  EXPECT_EQ(view->page()->objectName(), "privacy");
  EXPECT_EQ(view->sidebar()->currentItem()->text(), "Privacy & Safety");
  (*showCategory)(SettingsCategory::vpnAds);
  EXPECT_EQ(view->sidebar()->width(), ProfileSettingsView::kSidebarWidth);
  EXPECT_EQ(view->sidebar()->count(), 11);
  EXPECT_FALSE(view->banner());

  // Row 0 is General, the page that holds both the comments editor and the name field used below.
  view->sidebar()->setCurrentRow(0);
  auto* comments = named<QPlainTextEdit>(*view, "comments");
  comments->setFocus();
  // The caret goes to the end so that Return turns "notes" into "notes\n" rather than splitting
  // the text.
  comments->moveCursor(QTextCursor::End);
  QTest::keyClick(comments, Qt::Key_Return);
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(view->model().draft().comments, "notes\n");

  auto* name = named<QLineEdit>(*view, "profileName");
  name->setFocus();
  // The same field is tried with the property true and then false. The view therefore has to read
  // the property's value when the key arrives, and not just whether it was ever set.
  name->setProperty(ProfileSettingsView::kOwnsReturn, true);
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_TRUE(saved.empty());
  name->setProperty(ProfileSettingsView::kOwnsReturn, false);
  // Moves the caret to the end without selecting, so the typed " 2" is appended to "Work" and does
  // not replace it.
  name->end(false);
  QTest::keyClicks(name, " 2");
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "Work 2");
  EXPECT_EQ(saved[0].comments, "notes\n");
  // The fixture's save callback only records the profile and leaves the view open, so Escape can
  // still be tried after a save.
  QTest::keyClick(name, Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);
}

// The General page for a profile with kept data on a disk and an open
// session: the menu locked with its note, the delete button shown but
// disabled; a stored locale no entry offers selects nothing.
TEST_F(ProfileSettingsViewTest, GeneralRows) {
  ProfileSettings settings;
  settings.persistent = true;
  // No entry of the language menu stands for this locale, so the index is -1 and the stored value
  // is not shown as some other language.
  settings.locale = "sv_SE";
  settings.browser = BrowserChoice::chrome;
  auto in = inputs(settings);
  // The existing disk is what the browser note speaks of, and the active session is what the
  // delete button's tool tip gives as its reason.
  in.profileDiskExists = true;
  in.hasActiveSession = true;
  auto view = show(std::move(in));
  auto* browser = named<QComboBox>(*view, "browserMenu");
  EXPECT_FALSE(browser->isEnabled());
  EXPECT_EQ(items(browser), (QStringList{"Chromium", "Google Chrome"}));
  EXPECT_EQ(browser->currentIndex(), 1);
  EXPECT_TRUE(named<QLabel>(*view, "browserNote")->text().contains("created by Google Chrome."));
  auto* remove = named<QPushButton>(*view, "deleteBrowsingData");
  EXPECT_TRUE(shown(remove, *view));
  EXPECT_FALSE(remove->isEnabled());
  EXPECT_EQ(remove->toolTip(), "Close the session before deleting browsing data");
  EXPECT_EQ(named<QComboBox>(*view, "languageMenu")->currentIndex(), -1);
  EXPECT_EQ(named<QComboBox>(*view, "colorMenu")->currentText(), "Blue");

  // Turning retention off hides the button altogether, where the open session had only disabled
  // it.
  checkbox(*view, "Retain Browsing Data")->click();
  EXPECT_FALSE(shown(remove, *view));
  EXPECT_FALSE(view->model().settings().persistent);

  // "None" stores no colour; "Same as System" no locale.
  auto* color = named<QComboBox>(*view, "colorMenu");
  // Emits the signal a user's choice would send, without moving the combo box's own index. What
  // the menu shows afterwards therefore comes from the page's refresh.
  color->activated(0);
  EXPECT_EQ(view->model().draft().color, std::nullopt);
  named<QComboBox>(*view, "languageMenu")->activated(0);
  EXPECT_EQ(view->model().settings().locale, std::nullopt);
  // The index was -1 before. It is 0 now only because the model's change was carried back into the
  // menu.
  EXPECT_EQ(named<QComboBox>(*view, "languageMenu")->currentIndex(), 0);
}

// Deleting browsing data: the confirmation, then the failure with the
// system's text, as sheets on the panel's window.
TEST_F(ProfileSettingsViewTest, DeletionFailureIsShown) {
  ProfileSettings settings;
  settings.persistent = true;
  auto in = inputs(settings);
  in.profileDiskExists = true;
  auto view = show(std::move(in));
  // Set after the view is shown, which works because the callback looks at the field when it runs.
  deletionFails = "Permission denied";
  // Both answers are lined up before the click, one for each alert expected: the confirmation
  // first, then the failure it leads to.
  fakes.alerts.answer(0);  // "Delete All Data"
  fakes.alerts.answer(0);  // "OK"
  named<QPushButton>(*view, "deleteBrowsingData")->click();
  ASSERT_EQ(fakes.alerts.shown().size(), 2u);
  EXPECT_EQ(fakes.alerts.shown()[0].alert.messageText, "Delete browsing data?");
  EXPECT_EQ(fakes.alerts.shown()[0].alert.buttons, (std::vector<std::string>{"Delete All Data", "Cancel"}));
  // The alert has to belong to the panel's own window, or it would not be a sheet on it.
  EXPECT_EQ(fakes.alerts.shown()[0].window, view->window());
  EXPECT_EQ(fakes.alerts.shown()[1].alert.messageText, "Browsing data could not be deleted");
  EXPECT_EQ(fakes.alerts.shown()[1].alert.informativeText, "Permission denied");
  // Answering OK clears the failure in the model, so the same failure is not presented again at
  // the next change.
  EXPECT_FALSE(view->model().diskDeletionFailure());
}

// A save the store could not finish, told through the editor's hook: a sheet
// on the panel's window with the reason; the panel keeps its draft as typed.
TEST_F(ProfileSettingsViewTest, ASaveFailureIsASheetWithTheReason) {
  auto in = inputs();
  // Kept from the inputs before they are moved, for the same reason as the category hook: the view
  // fills the shared holder and the test calls it.
  auto tell = in.showSaveFailure;
  auto view = show(std::move(in));
  // An edit made before the failure arrives, so the last check can tell a kept draft from one
  // reset to its opening value.
  view->model().editSettings([](ProfileSettings& settings) { settings.proxyPassword = "typed"; });
  fakes.alerts.answer(0);
  ASSERT_TRUE(*tell);
  (*tell)("cannot store proxyPassword: The keyring did not answer in time.");
  ASSERT_EQ(fakes.alerts.shown().size(), 1u);
  EXPECT_EQ(fakes.alerts.shown()[0].alert.messageText, "\u201cWork\u201d could not be saved completely");
  // Searches for the reason inside the text, which leaves the wording around it free to change.
  EXPECT_NE(fakes.alerts.shown()[0].alert.informativeText.find("The keyring did not answer in time."), std::string::npos);
  EXPECT_EQ(fakes.alerts.shown()[0].window, view->window());
  EXPECT_FALSE(view->model().profileSaveFailure());
  EXPECT_EQ(view->model().settings().proxyPassword, "typed");
}

// Save with scanning on and no key: the key alert names the sign-up page,
// and its OK shows the File Transfer page with the key row.
TEST_F(ProfileSettingsViewTest, SaveWithoutKeyShowsFileTransfer) {
  ProfileSettings settings;
  settings.canDownload = true;
  settings.virusTotalEnabled = true;
  // The panel opens on General, so reaching File Transfer below can only come from the alert's
  // answer.
  auto view = show(inputs(settings));
  fakes.alerts.answer(0);
  view->saveButton()->click();
  EXPECT_TRUE(saved.empty());
  ASSERT_EQ(fakes.alerts.shown().size(), 1u);
  EXPECT_EQ(fakes.alerts.shown()[0].alert.messageText, "VirusTotal API Key Required");
  // The address must follow a colon and start a line of its own.
  EXPECT_NE(fakes.alerts.shown()[0].alert.informativeText.find(":\nhttps://"), std::string::npos);
  EXPECT_EQ(view->page()->objectName(), "fileTransfer");
  EXPECT_EQ(view->sidebar()->currentItem()->text(), "File Transfer");
  EXPECT_TRUE(shown(named<QWidget>(*view, "keyRow"), *view));

  auto* key = named<QLineEdit>(*view, "virusTotalKey");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  // With the field still empty the status appears at once: nothing pumps the executor between the
  // click and the check.
  named<QPushButton>(*view, "verify")->click();
  auto* status = named<QLabel>(*view, "keyStatus");
  EXPECT_TRUE(shown(status, *view));
  EXPECT_EQ(status->toolTip(), "Enter an API key first.");
  // Typing makes the earlier status out of date, so it goes away while the new text reaches the
  // model.
  QTest::keyClicks(key, "abc");
  EXPECT_FALSE(shown(status, *view));
  EXPECT_EQ(view->model().settings().virusTotalAPIKey, std::optional<std::string>("abc"));

  // Switching downloads off hides the scan options but keeps their stored value, so switching
  // downloads on again would find scanning still chosen.
  checkbox(*view, "File Download")->click();
  EXPECT_FALSE(shown(named<QWidget>(*view, "scanBlock"), *view));
  EXPECT_TRUE(view->model().settings().virusTotalEnabled);
}

// Performance without the renderer; Host Isolation's guards and passkeys.
TEST_F(ProfileSettingsViewTest, PerformanceAndHostIsolationRows) {
  auto view = show(inputs({}, SettingsCategory::performance));
  auto* renderer = checkbox(*view, "OpenGL Renderer");
  // A switch can be disabled and still checked: the page shows the stored value and only bars the
  // user from changing it.
  EXPECT_FALSE(renderer->isEnabled());
  EXPECT_TRUE(renderer->isChecked());
  EXPECT_TRUE(checkbox(*view, "WebGL")->isEnabled());
  // Acceleration starts switched on, so this click turns it off and WebGL, which depends on it,
  // becomes unavailable.
  checkbox(*view, "GPU Acceleration")->click();
  EXPECT_FALSE(checkbox(*view, "WebGL")->isEnabled());

  ProfileSettings settings;
  settings.extensionsEnabled = true;
  settings.nativeChrome = false;
  settings.keychainPasskeys = true;
  // The new view is built before the assignment destroys the first one. The renderer pointer taken
  // above belongs to the old view and must not be used from here on.
  view = show(inputs(settings, SettingsCategory::hostIsolation));
  EXPECT_FALSE(checkbox(*view, "Native Tabs")->isEnabled());
  EXPECT_TRUE(shown(named<QLabel>(*view, "extensionsNote"), *view));
  // Printing and passkeys follow the same pattern as the renderer: disabled, still showing the
  // stored choice, with a note beside them to say why.
  EXPECT_FALSE(checkbox(*view, "Allow Printing")->isEnabled());
  EXPECT_TRUE(checkbox(*view, "Allow Printing")->isChecked());
  EXPECT_TRUE(shown(named<QWidget>(*view, "printingNote"), *view));
  auto* passkeys = checkbox(*view, "Use System Passkeys");
  EXPECT_FALSE(passkeys->isEnabled());
  EXPECT_TRUE(passkeys->isChecked());
  EXPECT_TRUE(shown(named<QLabel>(*view, "passkeysNote"), *view));
  EXPECT_TRUE(checkbox(*view, "Use Keyring Passwords")->isEnabled());
}

// Network Isolation over an injected list: a stored interface no longer
// listed selects nothing; a bridge stores its id; the port field follows
// its switch and keeps its text.
TEST_F(ProfileSettingsViewTest, NetworkRows) {
  // Filled before show(), as the page lists the interfaces when it is built. One has a display
  // name and the other has none, to cover both label forms.
  interfaces = {{"wlp2s0", std::string("Wi-Fi")}, {"enp3s0", std::nullopt}};
  ProfileSettings settings;
  settings.networkInterface = "enp9s0";
  auto view = show(inputs(settings, SettingsCategory::network));
  auto* picker = named<QComboBox>(*view, "networkInterface");
  EXPECT_EQ(items(picker), (QStringList{"Default (use global setting)", "NAT", "Bridge \u2014 Wi-Fi (wlp2s0)",
                                        "Bridge \u2014 enp3s0"}));
  // The stored enp9s0 is not in the list, so no row is selected, and the menu does not fall back
  // to Default.
  EXPECT_EQ(picker->currentIndex(), -1);
  // Two fixed entries come before the bridges, so the interface at position 1 of the list, enp3s0,
  // is row 3.
  picker->activated(3);
  EXPECT_EQ(view->model().settings().networkInterface, "enp3s0");
  auto* ports = named<QLineEdit>(*view, "allowedPorts");
  EXPECT_FALSE(shown(ports, *view));
  checkbox(*view, "Restrict Outgoing Ports")->click();
  EXPECT_TRUE(shown(ports, *view));
  EXPECT_EQ(ports->text(), "80,443");
  // Replaces the whole text. The space after the comma must survive, which shows that the ports
  // are stored as typed and not reformatted.
  ports->selectAll();
  QTest::keyClicks(ports, "80, 443");
  EXPECT_EQ(view->model().settings().allowedPorts, "80, 443");
}

// The Media page over fake devices without a camera: the blocks follow the
// switches with one speaker picker; the Quality menu offers High alone.
TEST_F(ProfileSettingsViewTest, MediaBlocks) {
  // Removes the fake cameras before the page is built, so that the Quality menu is tested with no
  // device to ask about.
  fakes.backend->lists[MediaDeviceBackend::Kind::camera] = {};
  auto view = show(inputs({}, SettingsCategory::media));
  auto* speaker = named<QComboBox>(*view, "speaker");
  EXPECT_TRUE(shown(named<QWidget>(*view, "volumeBlock"), *view));
  EXPECT_TRUE(shown(speaker, *view));
  EXPECT_EQ(items(speaker), (QStringList{"Default", "Headset", "HDMI"}));
  // Rows follow the list above: 2 is HDMI, stored by its device id, and 0 is Default, stored as no
  // id at all.
  speaker->activated(2);
  EXPECT_EQ(view->model().settings().speakerDeviceID, std::optional<std::string>("out.hdmi"));
  speaker->activated(0);
  EXPECT_EQ(view->model().settings().speakerDeviceID, std::nullopt);

  checkbox(*view, "Share Webcam")->click();
  EXPECT_TRUE(shown(named<QWidget>(*view, "cameraBlock"), *view));
  EXPECT_TRUE(shown(speaker, *view)) << "the camera's preview has no speaker picker";
  auto* camera = named<MediaPreviewView>(*view, "cameraPreview");
  // The camera preview's own picker stays hidden, so the page's picker remains the one on view.
  EXPECT_FALSE(shown(camera->speakerPicker(), *view));
  EXPECT_EQ(items(named<QComboBox>(*view, "quality")), QStringList{"High (1920\u00D71080)"});

  checkbox(*view, "Share Microphone")->click();
  // The microphone preview brings a speaker picker of its own, so the page's picker gives way and
  // the user never sees two.
  EXPECT_FALSE(shown(speaker, *view));
  auto* microphone = named<MediaPreviewView>(*view, "microphonePreview");
  EXPECT_TRUE(shown(microphone->speakerPicker(), *view));
  EXPECT_FALSE(fakes.devices->audioInput()) << "showing the page chooses no system device";

  checkbox(*view, "Audio")->click();
  EXPECT_FALSE(shown(named<QWidget>(*view, "volumeBlock"), *view));
  // Hiding the block must not alter the volume it edits.
  EXPECT_EQ(view->model().settings().audioVolume, 100);
}

// The effects sheet: a window-modal editor over the panel; edits reach the
// draft and light the dot; its Cancel restores the opening value.
TEST_F(ProfileSettingsViewTest, EffectsSheet) {
  ProfileSettings settings;
  settings.enableWebcam = true;
  auto view = show(inputs(settings, SettingsCategory::media));
  auto* dot = named<QWidget>(*view, "effectsDot");
  EXPECT_FALSE(shown(dot, *view));
  named<QPushButton>(*view, "effects")->click();
  ASSERT_NE(view->effectsEditor(), nullptr);
  EXPECT_TRUE(view->model().showWebcamEffects());
  // The editor sits inside a dialog, and window() climbs to it. The modality belongs to that
  // dialog, not to the editor.
  QWidget* sheet = view->effectsEditor()->window();
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  // Only the settings handed to the preview have the webcam off; the profile's own switch is
  // untouched, which is why the preview gets it back after the cancel.
  EXPECT_FALSE(named<MediaPreviewView>(*view, "cameraPreview")->settings().enableWebcam)
      << "the page's camera pauses while the sheet is open";
  view->effectsEditor()->setDisplayName("Ada");
  EXPECT_EQ(view->model().settings().webcamEffects.displayName, "Ada");
  EXPECT_TRUE(shown(dot, *view));
  view->effectsEditor()->cancel();
  EXPECT_FALSE(view->model().showWebcamEffects());
  // The profile opened with default effects, so the value to restore equals a freshly made
  // WebcamEffects, without the name "Ada".
  EXPECT_EQ(view->model().settings().webcamEffects, WebcamEffects());
  EXPECT_EQ(view->effectsEditor(), nullptr);
  EXPECT_TRUE(named<MediaPreviewView>(*view, "cameraPreview")->settings().enableWebcam);
  // Runs the events left over from closing the sheet while the view still exists.
  QApplication::processEvents();
}

// The glyph: wedges clockwise from 12 o'clock, the white ring, the core,
// transparent corners; drawn once per browser.
TEST(BrowserGlyphTest, WedgesRingCoreAndCache) {
  const QImage& chrome = BrowserGlyph::icon(BrowserChoice::chrome);
  // 32 pixels at a ratio of 2 make a glyph of 16 by 16 logical points. The sample points below are
  // in pixels, with the centre at (16, 16).
  ASSERT_EQ(chrome.size(), QSize(32, 32));
  EXPECT_EQ(chrome.devicePixelRatio(), 2.0);
  // Allows each colour channel to be off by up to 11 of 255, for rounding and smoothed edges, and
  // wants the pixel almost opaque.
  auto near = [&](QPoint at, QColor expected) {
    QColor actual = chrome.pixelColor(at);
    return std::abs(actual.red() - expected.red()) < 12 && std::abs(actual.green() - expected.green()) < 12 &&
           std::abs(actual.blue() - expected.blue()) < 12 && actual.alpha() > 240;
  };
  // From the centre this is 11 right and 7 up, about 58 degrees clockwise from the top, well
  // inside a first wedge of 120 degrees.
  EXPECT_TRUE(near({27, 9}, QColor::fromRgbF(0.86f, 0.20f, 0.15f))) << "2 o'clock: the first wedge";
  EXPECT_TRUE(near({16, 29}, QColor::fromRgbF(0.10f, 0.62f, 0.28f))) << "6 o'clock: the second";
  // The mirror image of the first point, at about 302 degrees, falls in the last wedge, from 240
  // to 360.
  EXPECT_TRUE(near({5, 9}, QColor::fromRgbF(0.98f, 0.74f, 0.02f))) << "10 o'clock: the third";
  EXPECT_TRUE(near({16, 8}, Qt::white)) << "the ring";
  EXPECT_TRUE(near({16, 16}, QColor::fromRgbF(0.26f, 0.52f, 0.96f))) << "the core";
  EXPECT_EQ(chrome.pixelColor(0, 0).alpha(), 0);

  std::size_t cached = BrowserGlyph::cachedCount();
  const QImage& again = BrowserGlyph::icon(BrowserChoice::chrome);
  // Comparing addresses shows that the second call returns the stored image itself and not an
  // equal copy.
  EXPECT_EQ(&again, &chrome);
  EXPECT_EQ(again.cacheKey(), chrome.cacheKey());
  EXPECT_EQ(BrowserGlyph::cachedCount(), cached);
  const QImage& chromium = BrowserGlyph::icon(BrowserChoice::chromium);
  // The first reference is read again after another browser's glyph was asked for, so a cached
  // image must stay where it is when others join it.
  EXPECT_NE(chromium.pixelColor(16, 16), chrome.pixelColor(16, 16));
  // One entry for each browser, Chrome and Chromium, is the most the cache may hold.
  EXPECT_LE(BrowserGlyph::cachedCount(), 2u);
}

// The editor's eleven screenshots and the phishing consent window as the
// screenshot command builds them, with its fixed application-wide defaults,
// in both schemes, against the goldens beside this file.
class ProfileSettingsShots : public ::testing::TestWithParam<Brand::Scheme> {
 protected:
  // Everything set here is shared by the whole process, so TearDown() has to undo it for the tests
  // that follow.
  void SetUp() override {
    ASSERT_TRUE(applyShotLook(GetParam())) << "DejaVu Sans missing (fonts-dejavu-core)";
    // Holds the clock at one instant, so that anything drawn from the time looks the same in each
    // run.
    BrandClock::pin(788918400.7);
    // With transitions on, a picture could be taken halfway through an animation.
    Transitions::setEnabled(false);
    // Must be saved before the next step masks the preferences, or TearDown() would put the masked
    // values back.
    arguments_ = UserDefaults::standard().argumentDomain();
    ManualShots::maskPreferences(UserDefaults::standard());
  }
  void TearDown() override {
    UserDefaults::standard().setArgumentDomain(arguments_);
    Transitions::setEnabled(true);
    BrandClock::pin(std::nullopt);
    Brand::setAppearance(std::nullopt);
  }

 private:
  nlohmann::json arguments_;
};

// A shot that is not registered or gives no window ends the test, while a picture that differs is
// only recorded, so one run reports every mismatch in the scheme.
TEST_P(ProfileSettingsShots, MatchGoldens) {
  // Becomes the last part of the golden's name: the media page in the dark scheme is compared with
  // shot-profile-media-dark.png.
  const char* scheme = GetParam() == Brand::Scheme::dark ? "dark" : "light";
  for (const char* shot : {"profile-general", "profile-performance", "profile-media", "profile-file-transfer",
                           "profile-host-isolation", "profile-network-isolation", "profile-privacy",
                           "profile-extensions", "profile-vpn-ads", "profile-enterprise", "profile-advanced",
                           "phishing-consent"}) {
    ASSERT_TRUE(ManualShots::isRegistered(shot)) << shot;
    auto window = ManualShots::makeWindow(shot, std::nullopt);
    ASSERT_TRUE(window) << shot;
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    ManualShots::pump(0.2);  // as the command does: wrapped texts settle over more than one pass
    // Rendered at a fixed scale of 2, so the size of the picture does not depend on the screen.
    QImage image = renderToImage(*window, 2);
    window->hide();
    EXPECT_TRUE(testing::matchesGolden(
        image, QStringLiteral("halcyte/profile-settings/goldens/shot-%1-%2.png").arg(shot, scheme)))
        << shot << " " << scheme;
  }
}

// Names the instances light and dark in the test output instead of numbering them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Schemes, ProfileSettingsShots, ::testing::Values(Brand::Scheme::light, Brand::Scheme::dark),
                         [](const auto& info) { return info.param == Brand::Scheme::dark ? "dark" : "light"; });

}  // namespace
}  // namespace halcyte
