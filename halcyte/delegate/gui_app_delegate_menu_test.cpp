// The delegate's menu actions, launch picker, guest links, consent windows
// and auxiliary windows, on the small delegate of the fixture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <fstream>
#include <future>

#include "SandboxEngine/trace/saved_recording.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/delegate/gui_app_delegate_test_support.h"
#include "halcyte/delegate/main_menu.h"
#include "halcyte/profile-windows/launch_picker_view.h"
#include "halcyte/profile-windows/qt_launch_picker.h"
#include "halcyte/session/stand_in_views.h"
#include "halcyte/setup/main_view.h"
#include "halcyte/setup/setup_rail.h"
#include "halcyte/setup/starting_panel.h"
#include "halcyte/window-kit/clipboard.h"
#include "halcyte/settings/settings_host.h"
#include "halcyte/settings/settings_window.h"
#include "halcyte/trace-viewer/trace_viewer_window.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_menu_session.h"
#include "testing/fake_socket_device.h"

namespace halcyte::testing {
namespace {

// Common ground of the menu tests. customizeDelegate adjusts the environment of a delegate about
// to be made; a test or derived fixture that assigns it again replaces the whole function, so it
// must repeat the settings it still needs.
struct DelegateMenu : DelegateFixture {
  void SetUp() override {
    DelegateFixture::SetUp();
    customizeDelegate = [this](GUIAppDelegate::Environment& env) {
      env.buildMainMenu = nullptr;  // the real menu bar
      // Reads traceFile when the action asks, not when the delegate is made, so a test can change
      // the file between calls. An empty value is a cancelled choice.
      env.chooseTraceFile = [this] { return traceFile; };
    };
  }
  // Matches the exact caption and returns the first hit, or null, so callers assert the result
  // before clicking.
  QPushButton* button(QWidget* window, const QString& title) {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->text() == title) return b;
    return nullptr;
  }
  std::optional<std::filesystem::path> traceFile;
  // Message texts of all alerts shown so far, in the order of the presenter's record; back() is
  // the latest.
  std::vector<std::string> lastAlerts() {
    std::vector<std::string> texts;
    for (auto& shown : alerts.shown()) texts.push_back(shown.alert.messageText);
    return texts;
  }
};

// Every way out of the picker calls its completion exactly once.
TEST_F(DelegateMenu, PickerCompletionRunsExactlyOnceOnEveryWayOut) {
  startReady();
  auto work = addProfile("Work");
  // One way of leaving the picker: leave performs it, and chose says whether the completion must
  // receive a choice or an empty value.
  struct Row {
    const char* name;
    std::function<void(DelegateMenu&)> leave;
    bool chose;
  };
  // The first two rows answer through the picker itself and the third closes it; the last two go
  // through the delegate. In the replacement row a second request arrives while the first is open,
  // and it is the first one's completion that is counted.
  std::vector<Row> rows = {
      {"Open", [&](DelegateMenu& f) { f.picker->finish(LaunchChoice{work.id(), "nat"}); }, true},
      {"Cancel", [](DelegateMenu& f) { f.picker->finish(std::nullopt); }, false},
      {"the close button", [](DelegateMenu& f) { f.picker->close(); }, false},
      {"a replacement", [](DelegateMenu& f) { f.delegate->showLaunchPicker(std::nullopt, [](auto) {}); }, false},
      {"a window opened elsewhere", [](DelegateMenu& f) { f.delegate->closeLaunchPicker(); }, false},
  };
  for (auto& row : rows) {
    int calls = 0;
    bool chose = false;
    ASSERT_TRUE(delegate->showLaunchPicker(std::nullopt, [&](std::optional<LaunchChoice> choice) {
      ++calls;
      chose = choice.has_value();
    }));
    row.leave(*this);
    picker->close();  // a later close of the old window changes nothing
    delegate->closeLaunchPicker();
    // Read after two more closes, so a completion that could run again would show up here as 2 or
    // more.
    EXPECT_EQ(calls, 1) << row.name;
    EXPECT_EQ(chose, row.chose) << row.name;
  }
}

TEST_F(DelegateMenu, PickerPreselectsAndDefaultsItsNetwork) {
  startReady();
  auto work = addProfile("Work");
  auto home = addProfile("Home");
  // A picker that shows nothing: it records the inputs the delegate worked out and keeps the
  // completion. It counts as up as long as it holds one.
  struct Capture final : LaunchPicker {
    bool show(std::optional<UUID>, Completion) override { return false; }
    bool present(const LaunchPickerInputs& in, Completion done) override {
      inputs = in;
      completion = std::move(done);
      return true;
    }
    bool isUp() const override { return completion != nullptr; }
    void bringToFront() override {}
    void close() override {
      // The completion is taken out and the member cleared before the call, so isUp() is already
      // false if the completion asks, and a second close finds nothing to run.
      auto done = std::move(completion);
      completion = nullptr;
      if (done) done(std::nullopt);
    }
    LaunchPickerInputs inputs;
    Completion completion;
  };
  auto capture = std::make_shared<Capture>();
  // Replaces the hook and builds a second delegate, because the one from startReady was already
  // given its picker.
  customizeDelegate = [&](GUIAppDelegate::Environment& env) { env.launchPicker = capture; };
  makeDelegate();
  auto startup = delegate->startupProfile();
  ASSERT_TRUE(startup);
  delegate->showLaunchPicker(home.id(), [](auto) {});
  // A known identifier is kept as the preselection, and the network is "nat" although this test
  // sets no network.
  EXPECT_EQ(capture->inputs.profileID, home.id());
  EXPECT_EQ(capture->inputs.network, "nat");
  // A random identifier matches none of the profiles, so the start-up profile read above must take
  // its place.
  delegate->showLaunchPicker(UUID::random(), [](auto) {});
  EXPECT_EQ(capture->inputs.profileID, startup->id()) << "an unknown identifier falls back to the start-up profile";
  capture->close();
  (void)work;
}

// The picker's own window: its close button is no choice, and only once.
TEST(QtLaunchPickerTest, CloseButtonEndsThePickerOnceWithoutChoice) {
  QtLaunchPicker picker;
  LaunchPickerInputs inputs;
  inputs.profiles = {Profile("Work", "", ProfileColor::green, ProfileSettings())};
  inputs.profileID = inputs.profiles[0].id();
  // A refused picker must return false and leave the completion alone; FAIL() in it would report
  // even a call with an empty choice.
  EXPECT_FALSE(picker.present(LaunchPickerInputs{}, [](auto) { FAIL(); })) << "no profiles: not shown";
  int calls = 0;
  std::optional<LaunchChoice> last;
  ASSERT_TRUE(picker.present(inputs, [&](auto choice) {
    ++calls;
    last = choice;
  }));
  ASSERT_TRUE(picker.window());
  // The window's own close ends the picker; the explicit close after it must find nothing left to
  // complete, so the count stays at 1.
  picker.window()->close();
  picker.close();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(last);
  // The same picker can be presented again after a close. Pressing Open without touching anything
  // returns the preselected profile and the default network, and the picker is then no longer up.
  ASSERT_TRUE(picker.present(inputs, [&](auto choice) { last = choice; }));
  picker.window()->findChild<LaunchPickerView*>()->openButton()->click();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->profileID, inputs.profiles[0].id());
  EXPECT_EQ(last->network, "nat");
  EXPECT_FALSE(picker.isUp());
}

// The windows a user meets before any browser window, the setup window (in
// the phases before ready) and the launch picker (when ready), carry the
// application's menu bar: its menus above the window's content, each on the
// bar itself (none folded behind its overflow button), the phase's
// validation (only the items that open a browser window wait for ready) and
// the menu's keys, Quit's among them with the desktop's.
struct DelegateMenuBar : DelegateMenu, ::testing::WithParamInterface<std::tuple<bool, Qt::KeyboardModifier>> {
  // MainView wants a clipboard; this one discards the text, so a test leaves the desktop's
  // clipboard untouched.
  class NoClipboard final : public Clipboard {
   public:
    void setText(const std::string&) override {}
  };
  // Handed to each MainView by reference, so it lives in the fixture and not in the hook that
  // makes the windows.
  NoClipboard clipboard;
  // The real Qt picker, since these tests measure its window and send keys to it.
  std::shared_ptr<QtLaunchPicker> launchPicker = std::make_shared<QtLaunchPicker>(defaults);
  int traceChoices = 0;

  void SetUp() override {
    DelegateMenu::SetUp();
    // Replaces the hook set by DelegateMenu::SetUp, which is why buildMainMenu is cleared again.
    // The trace chooser only counts its calls and answers as cancelled, so the shortcut can be
    // proved without opening a file.
    customizeDelegate = [this](GUIAppDelegate::Environment& env) {
      env.buildMainMenu = nullptr;
      env.makeSetupWindow = [this](std::shared_ptr<AppState> state) {
        return std::make_unique<MainView>(std::move(state), clipboard);
      };
      env.launchPicker = launchPicker;
      env.chooseTraceFile = [this] {
        ++traceChoices;
        return std::optional<std::filesystem::path>();
      };
    };
  }
  void TearDown() override {
    // Closed ahead of the base class's teardown, so a completion still waiting runs before the
    // fixture is taken apart.
    launchPicker->close();
    DelegateMenu::TearDown();
  }
  // Order matters: the executor's tasks may post events or schedule deletions. Deferred deletions
  // are then sent by hand, because processEvents does not carry them out when it is called outside
  // a running event loop.
  void settle() {
    executor.runPending();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
  }
  static QMenuBar* barOf(QWidget* window) {
    // The bar is looked up where QLayout::setMenuBar puts it. A missing window, layout or bar
    // gives null, which the expect functions report together with the place.
    return window && window->layout() ? qobject_cast<QMenuBar*>(window->layout()->menuBar()) : nullptr;
  }
  // The menus the bar shows are the application's own.
  void expectTheMenus(QMenuBar* bar, const std::string& where) {
    ASSERT_NE(bar, nullptr) << where;
    std::vector<QMenu*> shown, menus;
    for (QAction* item : bar->actions()) shown.push_back(item->menu());
    for (QAction* item : delegate->mainMenu()->menuBar()->actions()) menus.push_back(item->menu());
    // Compares the QMenu pointers in order, so a bar with equally named copies would fail. Two
    // empty lists would be equal as well, hence the minimum of eight menus after it.
    EXPECT_EQ(shown, menus) << where;
    EXPECT_GE(menus.size(), 8u) << where;
  }
  // The window is wide enough for the bar: every menu has its place on it.
  static void expectEveryMenuOnTheBar(QMenuBar* bar, const std::string& where) {
    ASSERT_NE(bar, nullptr) << where;
    for (QAction* item : bar->actions()) {
      // Qt gives an item that is folded behind the overflow button no geometry of its own, so an
      // empty rectangle means it is not on the bar; contains() then catches one that is cut off at
      // the edge.
      QRect place = bar->actionGeometry(item);
      EXPECT_FALSE(place.isEmpty()) << where << " " << item->text().toStdString();
      EXPECT_TRUE(bar->rect().contains(place)) << where << " " << item->text().toStdString();
    }
  }
  // What the phase decides, as the phase's own revalidation left it.
  void expectThePhaseRule(bool ready, const std::string& where) {
    MainMenu& menu = *delegate->mainMenu();
    // The two commands that open a browser window follow the phase, while the second list must be
    // enabled in every phase, error included.
    for (auto command : {MenuCommand::newWindow, MenuCommand::newPrivateWindow})
      EXPECT_EQ(menu.action(command)->isEnabled(), ready) << where << " item " << int(command);
    for (auto command : {MenuCommand::showSettings, MenuCommand::manageProfiles, MenuCommand::newProfile,
                         MenuCommand::openTraceFile, MenuCommand::recreateBaseImage, MenuCommand::quit})
      EXPECT_TRUE(menu.action(command)->isEnabled()) << where << " item " << int(command);
    // Called by hand, as no menu is opened on the screen here. The check for rows afterwards keeps
    // the loop from passing on an empty submenu.
    menu.menuWillOpen(menu.profilesSubmenu());
    ASSERT_FALSE(menu.profilesSubmenu()->actions().isEmpty()) << where;
    for (QAction* row : menu.profilesSubmenu()->actions())
      EXPECT_EQ(row->isEnabled(), ready) << where << " " << row->text().toStdString();
  }
};

TEST_P(DelegateMenuBar, InTheSetupWindowAndThePicker) {
  // The first parameter picks the window and the second the modifier held with Q. Both branches
  // leave the window under test in the variable window, which the key presses at the end share.
  auto [inPicker, quitModifier] = GetParam();
  QWidget* window = nullptr;
  if (inPicker) {
    // Only this branch writes a bootable image before the delegate starts, and start-up then ends
    // in the launch picker. The other branch skips it and expects the setup window.
    writeBootableImage();
    makeReady();
    addProfile("Work");
    makeDelegate();
    delegate->applicationDidFinishLaunching();
    // The picker appears some turns after launching, so the test pumps until it is up before
    // asking for its window.
    ASSERT_TRUE(pumpUntil([&] { return launchPicker->isUp(); }));
    window = launchPicker->window();
    expectTheMenus(barOf(window), "picker");
    expectThePhaseRule(true, "picker");
    expectEveryMenuOnTheBar(barOf(window), "picker");
    // The bar sits above the picker's content, which is not squeezed under it
    // and spans the window the bar widened.
    auto* view = window->findChild<LaunchPickerView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->y(), barOf(window)->height());
    EXPECT_GE(view->height(), view->minimumSizeHint().height());
    EXPECT_EQ(view->width(), window->width());
  } else {
    makeReady();
    addProfile("Work");
    makeDelegate();
    delegate->applicationDidFinishLaunching();
    settle();
    auto* setup = dynamic_cast<MainView*>(delegate->setupWindow());
    ASSERT_NE(setup, nullptr);
    window = setup;
    // The three phases are set one after another on the same window, so the menu has to be
    // validated by each change and not just when the window is made.
    for (auto phase : {AppState::Phase::needsSetup(), AppState::Phase::initializing("Downloading…", 0.3),
                       AppState::Phase::error("The download failed.")}) {
      state->setPhase(phase);
      settle();
      // The pointer taken before the loop is used throughout; this also proves that a phase change
      // does not replace the window.
      ASSERT_EQ(delegate->setupWindow(), window);
      std::string where = std::string("setup window, ") + SetupModel::phaseName(phase.kind);
      expectTheMenus(barOf(window), where);
      expectThePhaseRule(false, where);
      expectEveryMenuOnTheBar(barOf(window), where);
      // The setup layout keeps its size below the bar.
      ASSERT_NE(setup->rail(), nullptr) << where;
      EXPECT_EQ(setup->rail()->parentWidget()->size(), MainView::setupLayoutSize) << where;
      // The bar's height is added to the layout and not taken from it: with a bar 25 pixels high
      // the window is 25 pixels taller than the setup layout.
      EXPECT_EQ(window->height(), barOf(window)->height() + MainView::setupLayoutSize.height()) << where;
    }
    // A setup window that saw no setup phase shows the starting panel, narrower than the bar.
    state->setPhase(AppState::Phase::warmingUp());
    // Built after the phase has changed, so it has never seen a setup phase. It is a second window
    // made directly by the test, and the bar is attached by hand before it is sized.
    MainView starting(state, clipboard);
    delegate->mainMenu()->attachTo(starting);
    starting.adjustSize();
    starting.show();
    ASSERT_NE(starting.startingPanel(), nullptr);
    expectEveryMenuOnTheBar(barOf(&starting), "starting panel");
    // Equal widths show that the panel fills a window that the bar has made wider than the panel
    // needs.
    EXPECT_EQ(starting.startingPanel()->width(), starting.width());
  }
  // Shortcuts are delivered only to an active window, and activation is up to the window system,
  // so the test waits for it before the first key.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_O, Qt::MetaModifier);
  // Exactly one call: the key reached the action, and the attached bar did not trigger it a second
  // time.
  EXPECT_EQ(traceChoices, 1) << "Open Trace…'s key";
  QTest::keyClick(window, Qt::Key_Q, quitModifier);
  EXPECT_TRUE(delegate->isTerminating());
  // Quitting is marked at once, but the termination itself comes later through the loop, hence the
  // pumping.
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

// Two windows times two modifiers make four tests, for example "pickerQuitsWithCtrl". GoogleTest
// wants such names unique and free of spaces and punctuation, so they are put together from plain
// words.
INSTANTIATE_TEST_SUITE_P(Windows, DelegateMenuBar,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Qt::MetaModifier, Qt::ControlModifier)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "picker" : "setupWindow") +
                                  (std::get<1>(info.param) == Qt::MetaModifier ? "QuitsWithSuper" : "QuitsWithCtrl");
                         });

// F11: a guest's link reaches a host application only through the chooser,
// one chooser at a time, and a flood from one window is cut off.
TEST_F(DelegateMenu, GuestLinksAskBeforeAnotherBrowserAndFloodsAreDropped) {
  startReady();
  otherBrowsers->browsers = {{"Fixture Browser", "fixture.desktop", ""}};
  // The address of a local variable gives the links a source of their own without a real session.
  // handleOpenInProfile only passes the pointer on and never looks behind it.
  int source = 0;
  const std::string link = "https://guest.example/";
  auto profiles = state->profileManager().allProfiles().size();
  // With one profile the entries are the profile 0, the separator 1, the header 2 and the browser
  // 3, which is 1 + 2. Without profiles the browser is entry 0.
  std::size_t browserEntry = profiles == 0 ? 0 : profiles + 2;  // after a separator and the header
  alerts.answer({0, false, browserEntry});  // Open in the only browser
  delegate->handleOpenInProfile(link, reinterpret_cast<BrowserSession*>(&source));
  ASSERT_EQ(alerts.shown().size(), 1u) << "a single other browser is still asked for";
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Choose where to open this link");
  ASSERT_EQ(otherBrowsers->opened.size(), 1u);
  EXPECT_EQ(otherBrowsers->opened[0], std::make_pair(link, std::string("fixture.desktop")));

  // The first link has used one place of the burst, so one answer fewer is queued. If the burst
  // were 3, two cancelled choosers would follow and the remaining 18 of the 20 links would be
  // dropped without a dialog.
  for (std::size_t i = 1; i < GuestLinkLimiter::kGuestLinkBurst; ++i) alerts.answer(1);  // Cancel
  for (int i = 0; i < 20; ++i) delegate->handleOpenInProfile(link, reinterpret_cast<BrowserSession*>(&source));
  EXPECT_EQ(alerts.shown().size(), GuestLinkLimiter::kGuestLinkBurst) << "the flood is dropped";
  // Still the one from the first link: neither a cancelled chooser nor a dropped link opens
  // anything.
  EXPECT_EQ(otherBrowsers->opened.size(), 1u);
  // Links that are not web links, and links before ready, open nothing.
  int other = 0;
  // A second source has its whole allowance left, so it is the scheme check and not the limiter
  // that stops this link.
  delegate->handleOpenInProfile("file:///etc/passwd", reinterpret_cast<BrowserSession*>(&other));
  EXPECT_EQ(alerts.shown().size(), GuestLinkLimiter::kGuestLinkBurst);
}

TEST_F(DelegateMenu, IncomingLinkChooserHandsTheLinkToTheChosenBrowser) {
  startReady();
  addProfile("Work");
  otherBrowsers->browsers = {{"Fixture Browser", "fixture.desktop", ""}};
  // The fake still records the attempt but reports an error, so the test also covers a browser
  // that cannot be started.
  otherBrowsers->failure = "cannot start";
  auto profiles = state->profileManager().allProfiles().size();
  // With two profiles the browser is entry 4: profiles 0 and 1, separator 2, header 3. The list
  // then has 2 + 3 = 5 entries, as checked below.
  alerts.answer({0, false, profiles + 2});  // the profiles, a separator, the header, the browser
  delegate->applicationOpen({"https://example.org/"});
  ASSERT_EQ(alerts.shown().size(), 1u);
  ASSERT_EQ(alerts.shown()[0].alert.choices.size(), profiles + 3);
  EXPECT_EQ(otherBrowsers->opened.size(), 1u);
  alerts.answer(1);  // Cancel drops the link
  delegate->applicationOpen({"https://example.org/2"});
  EXPECT_EQ(otherBrowsers->opened.size(), 1u);
  // A failed hand-off must not fall back to a window of the application, so no virtual machine has
  // been claimed.
  EXPECT_EQ(claimsStarted(), 0u);
}

TEST_F(DelegateMenu, ConsentWindowsWriteTheirAnswers) {
  startReady();
  // An expected value of nullopt means that the key must not be written at all, which differs from
  // a stored false.
  struct Row {
    const char* name;
    bool phishing;
    QString press;
    std::map<std::string, std::optional<bool>> expected;
    bool calledBack;
  };
  // The rows share one set of defaults, so their order counts. The declined phishing row must come
  // before the accepted one to find its key unset, and the last row relies on the acceptance
  // stored by the row before it.
  std::vector<Row> rows = {
      {"phishing declined", true, "Decline", {{"phishingConsentAccepted", std::nullopt}}, false},
      {"phishing accepted", true, "Accept", {{"phishingConsentAccepted", true}}, true},
      {"WARP accepted", false, "Accept", {{"warpEULAAccepted", true}, {"vm.enableWarp", true}}, true},
      {"WARP declined after accepting", false, "Decline", {{"warpEULAAccepted", true}, {"vm.enableWarp", false}},
       false},
  };
  for (auto& row : rows) {
    bool called = false;
    std::map<std::string, std::optional<bool>> seen;
    // Reads the defaults at the moment of the callback, so seen shows whether the answer had been
    // stored by then and not merely by the end of the row.
    auto onAccepted = [&] {
      called = true;
      for (auto& [key, value] : row.expected) seen[key] = defaults.boolValue(key);
    };
    if (row.phishing) {
      delegate->showPhishingConsent(onAccepted);
    } else {
      delegate->showWarpEULA(onAccepted);
    }
    QWidget* window = row.phishing ? delegate->consentWindow() : delegate->eulaWindow();
    ASSERT_TRUE(window) << row.name;
    ASSERT_TRUE(button(window, row.press)) << row.name;
    button(window, row.press)->click();
    // Part of the work is posted by the click and runs on the next turn, so the callback is judged
    // only after this.
    executor.runPending();
    EXPECT_EQ(called, row.calledBack) << row.name;
    for (auto& [key, value] : row.expected) {
      EXPECT_EQ(defaults.boolValue(key), value) << row.name << " " << key;
      if (called) { EXPECT_EQ(seen[key], value) << row.name << ": the answer is stored before the callback"; }
    }
    if (row.phishing) { EXPECT_FALSE(delegate->consentWindow()) << row.name; }
  }
  // The consent names the service's host only, or the whole text when it is not a URL.
  defaults.set("phishingAnalysis.serverURL", "https://scan.example.net/v1/analyse");
  // The window is made for the address now in the defaults. Its text may name the host, but none
  // of its labels may show the path.
  delegate->showPhishingConsent([] {});
  bool named = false;
  for (auto* label : delegate->consentWindow()->findChildren<QLabel*>()) {
    named |= label->text().startsWith("Requests go to scan.example.net, operated by Halcyte.");
    EXPECT_FALSE(label->text().contains("/v1"));
  }
  EXPECT_TRUE(named);
  // Without the default, the service's built-in address names the host.
  defaults.remove("phishingAnalysis.serverURL");
  // Asked again while the previous consent window is still there; the text must follow the changed
  // setting and not stay as it was.
  delegate->showPhishingConsent([] {});
  QString builtIn = QUrl(QString::fromStdString(AppSettingsKeys::defaultPhishingServerURL())).host();
  named = false;
  for (auto* label : delegate->consentWindow()->findChildren<QLabel*>())
    named |= label->text().startsWith("Requests go to " + builtIn + ",");
  EXPECT_TRUE(named);
}

TEST_F(DelegateMenu, OneWarpTermsWindowAnswersEveryRequest) {
  startReady();
  std::vector<std::string> calls;
  delegate->showWarpEULA([&] { calls.push_back("first"); });
  // A QPointer becomes null when its widget is destroyed, so the later check can tell a deleted
  // window from a hidden one.
  QPointer<QWidget> window = delegate->eulaWindow();
  ASSERT_TRUE(window);
  delegate->showWarpEULA([&] { calls.push_back("second"); });
  EXPECT_EQ(delegate->eulaWindow(), window.data()) << "the open window comes forward; no second one";
  // The click stores the answer at once, while hiding the window and calling back wait for the
  // next turn. The checks before and after runPending hold both halves of that order.
  button(window, "Accept")->click();
  EXPECT_EQ(defaults.boolValue("warpEULAAccepted"), true) << "written at once";
  EXPECT_TRUE(window && window->isVisible()) << "hidden on the next turn";
  EXPECT_TRUE(calls.empty());
  executor.runPending();
  // Both requests are answered by the one window, in the order in which they were made.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(window) << "the answered window is gone";
  EXPECT_FALSE(delegate->eulaWindow());

  // A close from the window manager is a Decline: WARP off, the acceptance kept, no callback.
  delegate->showWarpEULA([&] { calls.push_back("third"); });
  delegate->eulaWindow()->close();
  executor.runPending();
  EXPECT_EQ(defaults.boolValue("vm.enableWarp"), false);
  EXPECT_EQ(defaults.boolValue("warpEULAAccepted"), true);
  // Two calls as before: "third" was not added, although the earlier acceptance is still stored.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_FALSE(delegate->eulaWindow());
}

TEST(GUIAppDelegateWarning, NetworkWarningExceptOnBridgedNetworks) {
  for (auto mode : {std::optional<std::string>(), std::optional<std::string>("nat"),
                    std::optional<std::string>("bridged")}) {
    FakeAlertPresenter presenter;
    UserDefaults settings{std::filesystem::path{}};
    if (mode) settings.set("vm.networkMode", *mode);
    // An answer is queued only where a dialog is expected. An unset optional compares unequal to
    // "bridged", so a missing mode is treated like "nat" and warns.
    if (mode != "bridged") presenter.answer(0);
    GUIAppDelegate::showNetworkWarning(settings, presenter);
    EXPECT_EQ(presenter.shown().size(), mode == "bridged" ? 0u : 1u) << mode.value_or("unset");
    if (!presenter.shown().empty()) { EXPECT_EQ(presenter.shown()[0].alert.messageText, "Network Issue"); }
  }
}

TEST_F(DelegateMenu, AuxiliaryWindowsAreReusedWhileVisible) {
  startReady();
  // Reuse depends on visibility: the second call returns the window that is still open, while the
  // call after close() has to make a new one.
  delegate->showSettings();
  QWidget* first = delegate->settingsWindow();
  ASSERT_TRUE(first && first->isVisible());
  EXPECT_EQ(first->windowTitle(), "Settings");
  delegate->showSettings();
  EXPECT_EQ(delegate->settingsWindow(), first) << "brought forward";
  first->close();
  delegate->showSettings();
  EXPECT_NE(delegate->settingsWindow(), first) << "a closed window is replaced";
  delegate->showVsockDiagnosticAction();
  EXPECT_EQ(delegate->diagnosticWindow()->size(), QSize(420, 400));
  delegate->showEnrollmentAction();
  EXPECT_EQ(delegate->enrollmentWindow()->windowTitle(), "Enroll in Enterprise Management");
  // The delegate keeps these windows open, so they are hidden to leave none on the screen for the
  // next test.
  for (QWidget* w : {delegate->settingsWindow(), delegate->diagnosticWindow(), delegate->enrollmentWindow()}) w->hide();
}

// Settings opens while the renderer's capability probe is still running (it
// never runs on the loop), and a window opened meanwhile is made again with
// the renderer on offer once the probe finds it.
TEST_F(DelegateMenu, SettingsOpenWhileTheRendererProbeRunsAndTakeItsAnswer) {
  // The probe's answer belongs to the process and not to the delegate. It is cleared here and
  // again at the end, so that no test inherits the answer of another.
  RendererCapability::resetForTest();
  std::promise<void> release;
  // A shared future can be copied into the probe's function, which a plain future cannot. The wait
  // in the probe is limited to 20 seconds, so a test that fails before releasing it does not hang.
  std::shared_future<void> released = release.get_future().share();
  RendererCapability::probeInBackground(executor, [released] {
    released.wait_for(std::chrono::seconds(20));
    return true;
  });
  startReady();
  delegate->showSettings();
  // The probe is still held back by the promise, so an unknown answer here proves that
  // showSettings returned without waiting for it.
  EXPECT_FALSE(RendererCapability::known()) << "Settings waited for the probe";
  auto* first = dynamic_cast<SettingsWindow*>(delegate->settingsWindow());
  ASSERT_TRUE(first && first->isVisible());
  EXPECT_FALSE(first->model().metalRendererEditable());
  QPointer<QWidget> opened(first);

  release.set_value();
  ASSERT_TRUE(pumpUntil([&] {
    // The window is fetched anew on each pass, because the one opened first is replaced once the
    // probe has answered.
    auto* shown = dynamic_cast<SettingsWindow*>(delegate->settingsWindow());
    return shown && shown->model().metalRendererEditable();
  }));
  EXPECT_TRUE(delegate->settingsWindow()->isVisible());
  EXPECT_FALSE(opened) << "the first window stayed";
  delegate->settingsWindow()->hide();
  RendererCapability::resetForTest();
}

TEST_F(DelegateMenu, OpenTraceReadsSavedRecordings) {
  startReady();
  TempDir dir;
  // Writes the body into the temporary directory and returns the path. The stream is a temporary,
  // so the file is closed and complete before the path is used.
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir.path() / name) << body;
    return dir.path() / name;
  };
  // The hosts come as b, a, b, so that the check at the end shows a list that is sorted and free
  // of repeats: a.example, b.example.
  TraceEvent a("1", 1700000000, "GET", "https://b.example/");
  a.hostname = "b.example";
  TraceEvent b("2", 1700000001, "NAVIGATE", "https://a.example/");
  b.hostname = "a.example";
  TraceEvent c("3", 1700000002, "GET", "https://b.example/x");
  c.hostname = "b.example";
  struct Row {
    const char* name;
    std::string file;
    std::string body;
    std::optional<std::string> title;  // none: "Invalid Trace File"
  };
  // The title drops only the last extension, so "visit.v2.json" becomes "visit.v2". An empty array
  // is a valid recording with no events, while an object, an incomplete event and plain text are
  // all refused with the same alert.
  std::vector<Row> rows = {
      {"a valid recording with two extensions", "visit.v2.json", encodeTraceEvents({a, b, c}),
       "Session Recording — visit.v2"},
      {"an empty recording", "empty.json", "[]", "Session Recording — empty"},
      {"an object instead of an array", "object.json", R"({"id":"1"})", std::nullopt},
      {"an event missing a field", "missing.json", R"([{"id":"1","timestamp":1,"method":"GET"}])", std::nullopt},
      {"not JSON", "text.json", "hello", std::nullopt},
  };
  for (auto& row : rows) {
    traceFile = write(row.file, row.body);
    auto before = QApplication::topLevelWidgets().size();
    if (!row.title) alerts.answer(0);
    // The file is read in the background, so the test remembers the number of alerts and pumps
    // until there is one more.
    auto alertsBefore = alerts.shown().size();
    delegate->openTraceFileAction();
    if (!row.title) {
      ASSERT_TRUE(pumpUntil([&] { return alerts.shown().size() > alertsBefore; })) << row.name;
      EXPECT_EQ(lastAlerts().back(), "Invalid Trace File") << row.name;
      continue;
    }
    QWidget* window = nullptr;
    pumpUntil([&] {
      // The viewer is found by its title among the visible top-level windows. It is closed at the
      // end of each row, so a later row cannot find an earlier one.
      for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle().toStdString() == *row.title) window = widget;
      return window != nullptr;
    });
    ASSERT_TRUE(window) << row.name;
    EXPECT_FALSE(QGuiApplication::overrideCursor()) << "the busy cursor goes once the recording is shown";
    EXPECT_EQ(window->size(), QSize(1200, 700));
    EXPECT_GT(QApplication::topLevelWidgets().size(), before);
    window->close();
  }
  auto recording = SavedRecording::read(dir.path() / "visit.v2.json");
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->hostnames, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(recording->events.size(), 3u);
  // With no file chosen the action has nothing to read and returns quietly.
  traceFile.reset();
  delegate->openTraceFileAction();  // cancelled: nothing
}

// A long recording is read and decoded off the main sequence: the event
// loop never stops for it (decoding its 32 MiB takes seconds in a debug
// build), and the window comes once it is in.
TEST_F(DelegateMenu, OpenTraceOfALargeRecordingKeepsTheLoopTurning) {
  startReady();
  TempDir dir;
  constexpr int kEvents = 8;
  TraceEvent big("0", 1700000000, "GET", "https://big.example/");
  big.hostname = "big.example";
  // 4 << 20 is 4,194,304 bytes. Eight such bodies make exactly 32 MiB, and the JSON around them
  // takes the file over the limit asserted below.
  big.responseBody = std::string(4 << 20, 'b');
  std::string one = encodeTraceEvents({big});
  // Cuts from the first opening brace to the last closing one, both included: in [{"id":1}] these
  // are positions 1 and 8, so 8 - 1 + 1 = 8 characters are kept.
  one = one.substr(one.find('{'), one.rfind('}') - one.find('{') + 1);  // the element without its array
  {
    std::ofstream out(dir.path() / "big.json", std::ios::binary);
    out << '[';
    // The encoded event is written eight times with a comma before each but the first. Encoding it
    // only once keeps the preparation short.
    for (int i = 0; i < kEvents; ++i) out << (i ? "," : "") << one;
    out << ']';
  }
  ASSERT_GT(std::filesystem::file_size(dir.path() / "big.json"), 32ull << 20);
  traceFile = dir.path() / "big.json";

  EventLoopHeartbeat heartbeat;
  heartbeat.start();
  // Started from a timer so that the action runs inside the loop being measured; time spent in the
  // call itself then counts as a gap too.
  QTimer::singleShot(20, [&] { delegate->openTraceFileAction(); });
  TraceViewerWindow* window = nullptr;
  // Only what is posted runs: the pool's timers stay where they are.
  bool shown = EventLoopHeartbeat::runUntil(
      [&] {
        // The executor's tasks run from the condition, so a long task on the main sequence would
        // delay the heartbeat and be noticed.
        executor.runPending();
        for (auto* widget : QApplication::topLevelWidgets())
          if (widget->isVisible() && widget->windowTitle() == "Session Recording — big")
            window = dynamic_cast<TraceViewerWindow*>(widget);
        return window != nullptr;
      },
      std::chrono::seconds(120));
  heartbeat.stop();
  ASSERT_TRUE(shown);
  // The longest pause between two beats. Decoding the file on the loop would take far longer than
  // this limit.
  EXPECT_LT(heartbeat.longestGap(), std::chrono::milliseconds(500));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->model().events().size(), std::size_t(kEvents));
  window->close();
}

// The menu bar is built at start-up; New Window without any window opens
// the picker, and key-window actions without a key window do nothing.
TEST_F(DelegateMenu, NewWindowWithoutWindowsOpensThePicker) {
  startReady();
  addProfile("Work");
  ASSERT_TRUE(delegate->mainMenu());
  delegate->newWindowAction();
  // The first request is recorded as one show. The second must leave that number at 1 and raise
  // the picker instead, so broughtToFront becomes 1.
  EXPECT_EQ(picker->shows.size(), 1u);
  EXPECT_TRUE(picker->isUp());
  delegate->newWindowAction();
  EXPECT_EQ(picker->shows.size(), 1u) << "a picker that is up comes to the front";
  EXPECT_EQ(picker->broughtToFront, 1);
  picker->close();
  // From here on no session exists, so the key session is null and each of these actions has to
  // return without effect.
  delegate->toggleFileDrawerAction();
  delegate->printAction();
  delegate->openBookmarkAction(QVariant(42));  // the wrong type: nothing
  // Refused for its type: a QString is not a QUuid, so the text is never parsed.
  delegate->openProfileWindowAction(QVariant(QString("not a uuid")));
  EXPECT_EQ(claimsStarted(), 0u);
}

TEST(BrowserSessionMenu, DrawerThereAndBackAndCurrentTab) {
  FakeMainExecutor executor;
  auto session = FakeMenuSession::make(executor);
  session->withDrawer();
  session->window()->resize(900, 600);
  session->toggleDrawer();
  EXPECT_FALSE(session->drawer->isHidden());
  // The window grows by the drawer's width and later returns to exactly 900, so the page keeps its
  // size and repeated toggling does not let the window creep.
  EXPECT_EQ(session->window()->width(), 900 + BrowserSession::kDrawerWidth);
  session->toggleDrawer();
  EXPECT_TRUE(session->drawer->isHidden());
  EXPECT_EQ(session->window()->width(), 900);

  // The current tab: the active one, else the first; none without tabs.
  auto chrome = FakeMenuSession::make(executor);
  chrome->withChrome();
  // There are no tabs yet, so there is no identifier to address and nothing may be sent.
  chrome->navigateActiveTab("chrome://history/");
  EXPECT_TRUE(chrome->bridge->sent.empty());
  chrome->model->setTabs({TabInfo("a", "", "https://a.example/", false, std::nullopt, std::nullopt, false, false),
                          TabInfo("b", "", "https://b.example/", false, std::nullopt, std::nullopt, false, false)});
  chrome->navigateActiveTab("chrome://history/");
  ASSERT_EQ(chrome->bridge->sent.size(), 1u);
  // The message names the tab before the address. "navigate a " is 8 + 1 + 1 + 1 = 11 characters,
  // and the a shows that the first tab was taken.
  EXPECT_EQ(chrome->bridge->sent.back().substr(0, 11), "navigate a ");
}

TEST(BrowserSessionMenu, TraceRecordingTogglesUnlessEnforced) {
  FakeMainExecutor executor;
  FakeSocketDevice device;
  // Declared before the session, which holds plain pointers to the bridge and the button; locals
  // are destroyed in reverse order, so both outlive it.
  TraceBridge trace(device, "session", true, executor);
  QPushButton button;
  auto session = FakeMenuSession::make(executor);
  session->trace = &trace;
  session->button = &button;
  ASSERT_TRUE(trace.isRecording());
  // The first toggle pauses and the second resumes. The tooltip has to change with the state, as
  // it tells what a click would do next.
  session->toggleTraceRecording();
  EXPECT_FALSE(trace.isRecording());
  EXPECT_EQ(button.toolTip(), "Paused — click to start recording");
  session->toggleTraceRecording();
  EXPECT_EQ(button.toolTip(), "Recording — click to pause");
  // Switched on while the recording runs: the next toggle must leave both the recording and the
  // tooltip as they are.
  session->enforced = true;
  session->toggleTraceRecording();
  EXPECT_TRUE(trace.isRecording()) << "a managed profile's recording cannot be paused";
  EXPECT_EQ(button.toolTip(), "Recording — click to pause");
  trace.stop();
}

TEST(BrowserSessionMenu, EffectsPanelIsMadeOnceAndReused) {
  FakeMainExecutor executor;
  auto session = FakeMenuSession::make(executor);
  session->showEffectsPanel();
  // The pointer is kept for the comparison at the end: the second call must bring back this very
  // panel.
  QWidget* panel = session->effectsPanel();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
  // Done only hides the panel. It stays in memory, so it can be shown again without being built a
  // second time.
  for (auto* b : panel->findChildren<QPushButton*>())
    if (b->text() == "Done") b->click();
  EXPECT_FALSE(panel->isVisible());
  session->showEffectsPanel();
  EXPECT_EQ(session->effectsPanel(), panel);
  EXPECT_TRUE(panel->isVisible());
  panel->hide();
}

}  // namespace
}  // namespace halcyte::testing
