/*
 * Drives a real SettingsWindow the way a user would and checks what comes out. Tests find widgets
 * in the current pane by object name, click or type, and then compare the stored defaults, the
 * state's counters, the alerts and the visible texts. The reply to a sheet is given with
 * alerts.answer() before the action that raises it. Where rows are added or dropped, settle() has
 * to run before they are counted, because Qt shows and deletes some widgets only when events are
 * processed.
 */
#include "halcyte/settings/settings_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/settings/settings_rows.h"
#include "halcyte/settings/settings_test_support.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using Keys = AppSettingsKeys;

// Members are destroyed in reverse order of declaration. The window comes last so that it goes
// first, before the executor, defaults, alerts and clipboard it was given by reference.
struct SettingsWindowTest : ::testing::Test {
  testing::FakeMainExecutor executor;
  UserDefaults defaults{""};
  testing::FakeAlertPresenter alerts;
  testing::RecordingClipboard clipboard;
  std::shared_ptr<testing::CountingSettingsState> state = std::make_shared<testing::CountingSettingsState>();
  SettingsHost host = testing::fakeSettingsHost();
  std::unique_ptr<SettingsWindow> window;

  // May be called again in one test. The new window is built before the old one is destroyed, and
  // pointers fetched from the old window are dead afterwards. With withState false the model gets
  // a null state, which is the rendering-only mode.
  SettingsWindow& open(std::optional<std::string> pane, bool withState = true) {
    window = std::make_unique<SettingsWindow>(
        SettingsWindow::Environment{executor, defaults, alerts, clipboard, host, withState ? state : nullptr}, pane);
    // Must be set before show(). The window then gets its show event and counts as visible, yet
    // nothing appears on the screen.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    return *window;
  }
  // Searches the pane on display at the time of the call, so a result must be fetched again after
  // a change of category, which deletes that pane. A missing name is recorded as a failure and
  // gives null, and the test goes on.
  template <typename T>
  T* find(const char* name) {
    auto* found = window->pane()->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Visible to the user: the widget and every ancestor up to the pane.
  static bool shown(QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }
  // Hidden labels are left out, so a text counts only where the user could read it.
  std::vector<QString> labels() const {
    std::vector<QString> texts;
    for (auto* label : window->pane()->findChildren<QLabel*>()) {
      if (shown(label)) texts.push_back(label->text());
    }
    return texts;
  }
  // Lets new rows show and dropped ones go.
  static void settle() {
    QApplication::processEvents();
    // No event loop runs around the tests, so processEvents() leaves objects given to
    // deleteLater() waiting. They are deleted here by hand; otherwise findChildren() would still
    // return dropped rows.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  int visible(const char* name) const {
    int count = 0;
    // shown() adds 0 or 1, so a widget that exists but is hidden does not count.
    for (auto* widget : window->pane()->findChildren<QWidget*>(name)) count += shown(widget);
    return count;
  }
  // Matches any part of a label, with case: "Last sync" is enough to find a label that goes on
  // with a time.
  bool showsText(const QString& text) const {
    for (const auto& t : labels()) {
      if (t.contains(text)) return true;
    }
    return false;
  }
};

TEST_F(SettingsWindowTest, SidebarAndSize) {
  // Without an initial pane the window opens on General, which is row 0.
  auto& w = open(std::nullopt);
  EXPECT_EQ(w.size(), QSize(620, 480));
  EXPECT_EQ(w.sidebar()->width(), 160);
  QStringList titles;
  for (int i = 0; i < w.sidebar()->count(); ++i) titles << w.sidebar()->item(i)->text();
  EXPECT_EQ(titles, (QStringList{"General", "Hardware", "Input", "Display", "Network", "Automation", "Managed Profile",
                                 "Storage"}));
  EXPECT_EQ(w.sidebar()->currentRow(), 0);
  EXPECT_FALSE(w.sidebar()->item(3)->icon().isNull());
  // Row 7 is the last of the eight. Setting it from code sends currentRowChanged just as a click
  // does, so this covers the whole way from the sidebar through the model to the new pane.
  w.sidebar()->setCurrentRow(7);
  EXPECT_EQ(w.model().selectedCategory(), AppSettingsCategory::storage);
  // The pane the window reports has to be the one in the scroll area, or the other tests would
  // search a pane the user cannot see.
  EXPECT_EQ(w.detail()->widget(), w.pane());
  EXPECT_TRUE(showsText("Disk Usage"));
}

TEST_F(SettingsWindowTest, GeneralAndHardwarePanes) {
  state->profileList = {{"A-1", "Work", false}, {"B-2", "Bank\nname", true}};
  defaults.set(Keys::kLaunchProfileID, "B-2");
  defaults.set(Keys::kLinksProfileID, "gone");
  open("General");
  auto* launch = find<QComboBox>("launchProfile");
  // Two profiles and the leading "Last Used Profile" make 3 entries, so B-2, the second profile,
  // sits at index 2.
  ASSERT_EQ(launch->count(), 3);
  EXPECT_EQ(launch->itemText(0), "Last Used Profile");
  EXPECT_EQ(launch->itemText(2), "Bank name") << "control characters shown as spaces";
  EXPECT_EQ(launch->currentIndex(), 2);
  EXPECT_EQ(find<QComboBox>("linksProfile")->currentIndex(), -1) << "a deleted profile selects nothing";
  // Sends the signal of a user's choice directly, because setCurrentIndex() would not send
  // activated. Index 1 is A-1, the first profile.
  find<QComboBox>("linksProfile")->activated(1);
  EXPECT_EQ(defaults.stringValue(Keys::kLinksProfileID), "A-1");

  // This deletes the General pane, so launch must not be used from here on.
  window->model().select(AppSettingsCategory::hardware);
  auto* metal = find<QCheckBox>("metalRenderer");
  EXPECT_FALSE(metal->isEnabled());
  EXPECT_FALSE(metal->isChecked());
  EXPECT_TRUE(showsText("virglrenderer"));
  EXPECT_EQ(find<QComboBox>("memory")->currentText(), "2 GB") << "the automatic size of a 16 GiB host";
  EXPECT_EQ(find<QComboBox>("cpuCount")->itemText(0), "Automatic (4)");
  // "Automatic" and eight further entries, in line with the 8 processors of the host.
  EXPECT_EQ(find<QComboBox>("cpuCount")->count(), 9);
  EXPECT_EQ(find<QComboBox>("energyMode")->itemText(0), "High Power");
  auto* reset = find<QPushButton>("kernelReset");
  EXPECT_FALSE(shown(reset));
  auto* field = find<QLineEdit>("kernelOptions");
  field->setFocus();
  // The keys land behind the default options already in the field, so the stored value is that
  // default followed by "ab".
  QTest::keyClicks(field, "ab");
  EXPECT_EQ(defaults.stringValue(Keys::kExtraKernelOptions), VMConfig::defaultExtraKernelOptions() + "ab");
  EXPECT_TRUE(shown(reset));
  reset->click();
  EXPECT_FALSE(shown(reset));
  EXPECT_EQ(state->restarts, 1) << "the pending quiet restart became the reset's one";
  // A choice from the list restarts the pool at once, which takes the count from 1 to 2.
  find<QComboBox>("memory")->activated(3);
  EXPECT_EQ(state->restarts, 2);
  defaults.set(Keys::kMemoryGB, 12);  // outside the entries
  // A stored size without an entry leaves the box with no selection; it does not jump to the
  // nearest size.
  EXPECT_EQ(find<QComboBox>("memory")->currentIndex(), -1);
}

TEST_F(SettingsWindowTest, InputRebuildSheet) {
  defaults.set(Keys::kKeyboardLayout, "us");
  open("Input");
  auto* layout = find<QComboBox>("keyboardLayout");
  EXPECT_EQ(layout->count(), 28);
  EXPECT_EQ(layout->currentText(), "US (QWERTY)");
  // The reply is set first because the sheet is answered while it is being opened. The number is
  // the index of the button, so 1 is the second one and 0 further down confirms.
  alerts.answer(1);  // Cancel
  layout->activated(5);
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Rebuild required");
  EXPECT_EQ(alerts.shown()[0].window, window.get()) << "a sheet on the Settings window";
  EXPECT_EQ(alerts.shown()[0].alert.buttons, (std::vector<std::string>{"Rebuild Image", "Cancel"}));
  // After Cancel the box shows the stored layout, not the one at index 5.
  EXPECT_EQ(layout->currentText(), "US (QWERTY)");
  EXPECT_EQ(state->rebuilds, 0);
  // Showing the old layout again must not pass for a new choice by the user.
  EXPECT_EQ(alerts.shown().size(), 1u) << "no second question";
  alerts.answer(0);
  // The setting starts switched on, so a single click stores false. It needs a rebuild too, which
  // the reply 0 confirms.
  find<QCheckBox>("naturalScrolling")->click();
  EXPECT_EQ(defaults.boolValue(Keys::kNaturalScrolling), false);
  EXPECT_EQ(state->rebuilds, 1);
  auto* swap = find<QCheckBox>("swapCmdCtrl");
  EXPECT_FALSE(swap->isChecked());
  EXPECT_NE(swap->text().indexOf("Super"), -1);
}

TEST_F(SettingsWindowTest, NetworkPaneFollowsTheMode) {
  open("Network");
  EXPECT_FALSE(shown(find<QWidget>("bridgedBlock")));
  EXPECT_FALSE(shown(find<QLabel>("dnsNote")));
  EXPECT_FALSE(shown(find<QPushButton>("phishingReset")));
  find<QRadioButton>("modeBridged")->click();
  EXPECT_EQ(defaults.stringValue(Keys::kNetworkMode), "bridged");
  EXPECT_EQ(state->restarts, 1);
  EXPECT_TRUE(shown(find<QWidget>("bridgedBlock")));
  EXPECT_TRUE(shown(find<QLabel>("dnsNote")));
  auto* interfaces = find<QComboBox>("bridgedInterface");
  // The host's two interfaces and the "Select…" entry make 3. A named interface reads as its name
  // with the identifier in brackets, an unnamed one as the identifier alone.
  ASSERT_EQ(interfaces->count(), 3);
  EXPECT_EQ(interfaces->itemText(0), "Select…");
  EXPECT_EQ(interfaces->itemText(1), "Ethernet (enp3s0)");
  EXPECT_EQ(interfaces->itemText(2), "wlp2s0");
  EXPECT_EQ(interfaces->currentIndex(), 0);
  EXPECT_TRUE(showsText("apply in bridged mode too"));

  // The window received a copy of the host, so the empty list takes effect only with the next
  // open(). The defaults still hold "bridged" from above, which is why the note about missing
  // interfaces is visible at once.
  host.bridgedInterfaces = [] { return std::vector<VMConfig::BridgedInterface>(); };
  open("Network");
  EXPECT_TRUE(shown(find<QLabel>("noInterfaces")));
  find<QRadioButton>("modeNAT")->click();
  EXPECT_FALSE(shown(find<QWidget>("bridgedBlock")));

  auto* server = find<QLineEdit>("phishingServer");
  server->setFocus();
  // Puts the cursor at the end without selecting, so that Backspace removes just the last
  // character and the address differs from the default.
  server->end(false);
  QTest::keyClick(server, Qt::Key_Backspace);
  EXPECT_TRUE(shown(find<QPushButton>("phishingReset")));
  find<QPushButton>("phishingReset")->click();
  EXPECT_EQ(defaults.stringValue(Keys::kPhishingServerURL), Keys::defaultPhishingServerURL());
}

TEST_F(SettingsWindowTest, AutomationPane) {
  open("Automation");
  auto* details = find<QWidget>("automationDetails");
  EXPECT_FALSE(shown(details)) << "only the header and the switch while off";
  find<QCheckBox>("automationEnabled")->click();
  EXPECT_TRUE(shown(details));
  EXPECT_FALSE(shown(find<QWidget>("bindWarning")));
  auto* port = find<QLineEdit>("automationPort");
  EXPECT_EQ(port->text(), "9222");
  port->setFocus();
  port->selectAll();
  // All of the old text is selected, so the typed 0 replaces 9222 and does not extend it.
  QTest::keyClicks(port, "0");
  EXPECT_EQ(defaults.integerValue(Keys::kAutomationPort), 0);
  EXPECT_EQ(port->text(), "0") << "the field keeps the stored value";
  auto commands = window->pane()->findChildren<QLabel*>("usageCommand");
  ASSERT_EQ(commands.size(), 4);
  // With 0 stored the commands use 9222, although the field goes on showing 0.
  EXPECT_EQ(commands[0]->text(), "curl http://127.0.0.1:9222/profiles");

  // Index 1 is the address that the copied command below then carries, and choosing it brings up
  // the warning.
  find<QComboBox>("bindAddress")->activated(1);
  EXPECT_TRUE(shown(find<QWidget>("bindWarning")));
  EXPECT_TRUE(showsText("/home/ada/.config/halcyte/automation-token")) << "the token's path";

  // Copy buttons of one path share their mark.
  QList<QToolButton*> sessions;
  for (auto* button : window->pane()->findChildren<QToolButton*>()) {
    if (button->property("copyID").toString() == "/sessions") sessions << button;
  }
  ASSERT_EQ(sessions.size(), 2);
  sessions[1]->click();
  EXPECT_EQ(clipboard.copies.back(), "curl -X POST http://0.0.0.0:9222/sessions -d '{\"profile\":\"Work\"}'");
  EXPECT_TRUE(sessions[0]->property("copied").toBool());
  EXPECT_TRUE(sessions[1]->property("copied").toBool());
  // Moves the fake clock on by 1500 ms, so the end of the "copied" mark is tested without waiting.
  executor.advance(std::chrono::milliseconds(1500));
  EXPECT_FALSE(sessions[0]->property("copied").toBool());
  EXPECT_EQ(find<QLabel>("mcpSnippet")->text().toStdString(), window->model().mcpSnippet());
}

TEST_F(SettingsWindowTest, ManagedPane) {
  open("Managed Profile");
  EXPECT_TRUE(shown(find<QWidget>("enrollEntry")));
  EXPECT_FALSE(shown(find<QWidget>("enrolledList")));
  auto* enroll = find<QPushButton>("enroll");
  EXPECT_FALSE(enroll->isEnabled());
  EXPECT_EQ(find<QLineEdit>("managedServer")->placeholderText(), "https://manage.example/");
  auto* code = find<QLineEdit>("enrollCode");
  code->setFocus();
  QTest::keyClicks(code, "a-b-c");
  EXPECT_TRUE(enroll->isEnabled());
  enroll->click();
  EXPECT_FALSE(enroll->isEnabled()) << "in flight";
  // The state kept the callback, so the request has been open since the click. A string means
  // failure, and its text goes to the pane unchanged.
  state->enrollmentsAsked[0].done(std::string("Code expired."));
  EXPECT_TRUE(shown(find<QLabel>("enrollError")));
  EXPECT_EQ(find<QLabel>("enrollError")->text(), "Code expired.");

  state->enrollmentList = {testing::identity("i1", "acme"), testing::identity("i2", "globex")};
  state->syncStatus = "Enrolled — no profiles assigned.";
  state->changed();
  settle();
  EXPECT_TRUE(shown(find<QWidget>("enrolledList")));
  EXPECT_EQ(visible("enrollmentCard"), 2);
  EXPECT_FALSE(showsText("Last sync")) << "no sync yet";
  EXPECT_TRUE(showsText("No managed profiles are currently assigned."));
  state->lastSync = std::chrono::system_clock::now();
  state->profileList = {{"M-1", "Org Browser", true}, {"O-1", "Own", false}};
  state->changed();
  settle();
  EXPECT_TRUE(showsText("Last sync"));
  // Only M-1 of the two profiles has its flag set to true, so one row is expected; O-1 is the
  // user's own.
  EXPECT_EQ(visible("assignedProfile"), 1);
  state->syncRunning = true;
  state->changed();
  // The button's state changes in place, so settle() is not needed before this check.
  EXPECT_FALSE(find<QPushButton>("syncNow")->isEnabled());
  // No unenrolment beside a running sync, from the button or the model.
  for (auto* unenroll : window->pane()->findChildren<QPushButton*>("unenroll")) EXPECT_FALSE(unenroll->isEnabled());
  window->model().requestUnenroll("i2");
  EXPECT_EQ(window->model().pendingUnenroll(), std::nullopt);
  state->syncRunning = false;
  state->changed();
  for (auto* unenroll : window->pane()->findChildren<QPushButton*>("unenroll")) EXPECT_TRUE(unenroll->isEnabled());

  alerts.answer(0);
  // Index 1 is the second card, i2. With the reply already set, the question, the answer and the
  // unenrolment all happen inside click().
  window->pane()->findChildren<QPushButton*>("unenroll")[1]->click();
  EXPECT_EQ(alerts.shown().back().alert.messageText, "Unenroll from this organization?");
  EXPECT_EQ(state->unenrolled, std::vector<std::string>{"i2"});
  settle();
  EXPECT_EQ(visible("enrollmentCard"), 1);
  EXPECT_EQ(visible("unenrollError"), 0);

  // An unenrolment the keyring fails keeps its card and says why.
  state->unenrollFailure = "The keyring did not answer in time. Unlock it or check that it is running, then try again.";
  alerts.answer(0);
  // i1 is the only card left, so index 0 is its button. The state now reports a failure and keeps
  // the enrolment.
  window->pane()->findChildren<QPushButton*>("unenroll")[0]->click();
  settle();
  EXPECT_EQ(visible("enrollmentCard"), 1);
  ASSERT_EQ(visible("unenrollError"), 1);
  EXPECT_EQ(window->pane()->findChild<QLabel*>("unenrollError")->text(),
            QString::fromStdString("Could not unenroll: " + *state->unenrollFailure));
  // Its keychain items went after all, and the enrolment with them.
  state->enrollmentList = {testing::identity("i3", "initech")};
  state->changed();
  settle();
  EXPECT_EQ(visible("enrollmentCard"), 1);
  EXPECT_EQ(visible("unenrollError"), 0);
}

TEST_F(SettingsWindowTest, StoragePane) {
  open("Storage", false);
  // Without a state there is nobody to ask for the disk usage, so the label shows a dash.
  EXPECT_EQ(find<QLabel>("diskUsage")->text(), "\u2014");
  // The home directory at the start of the path is shortened to a tilde.
  EXPECT_EQ(find<QLabel>("storagePath")->toolTip(), "~/.local/share/halcyte");
  alerts.answer(0);
  find<QPushButton>("resetBaseImage")->click();  // without a state "Delete" only closes the question

  open("Storage");
  EXPECT_EQ(find<QLabel>("diskUsage")->text(), "5.37 GB");
  alerts.answer(1);
  find<QPushButton>("resetBaseImage")->click();
  EXPECT_EQ(state->resets, 0) << "Cancel";
  alerts.answer(0);
  find<QPushButton>("resetBaseImage")->click();
  EXPECT_EQ(state->resets, 1);
  // The fixture keeps the alerts across both windows: one question from the window without a
  // state, one cancelled and one confirmed. Index 2 is therefore the last.
  ASSERT_EQ(alerts.shown().size(), 3u);
  EXPECT_EQ(alerts.shown()[2].alert.messageText, "Delete the base image?");
  EXPECT_EQ(alerts.shown()[2].alert.buttons[0], "Delete");
}

}  // namespace
}  // namespace halcyte
