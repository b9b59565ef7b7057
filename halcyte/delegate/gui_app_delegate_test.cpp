// The delegate's start-up order and its services, the claim-failure and
// network-repair alerts, and the ways things end: quitting, restarts and the
// profile-resources question.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <asio/ip/tcp.hpp>

#include "SandboxEngine/base/sandbox_error.h"
#include "halcyte/automation/automation_server.h"
#include "halcyte/delegate/gui_app_delegate_test_support.h"
#include "halcyte/profile-windows/launch_picker_view.h"
#include "halcyte/profile-windows/qt_launch_picker.h"
#include "halcyte/window-kit/qt_alert_presenter.h"
#include "testing/hanging_keychain.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::DelegateFixture;
using Kind = GUIAppDelegate::PendingLaunch::Kind;

struct DelegateStartUp : DelegateFixture {};

// The services start in their fixed order, and the state's callbacks are set
// around the profile editor as the order says.
TEST_F(DelegateStartUp, StartsTheServicesInOrder) {
  makeReady();  // no base image: needsSetup
  customizeDelegate = [this](GUIAppDelegate::Environment& env) {
    auto make = env.makeProfileEditor;
    env.makeProfileEditor = [this, make](GUIAppDelegate& self) {
      EXPECT_TRUE(state->onPoolReady() && state->onCloseAllSessions() && state->onShowEnrollment());
      EXPECT_FALSE(state->onOpenProfileSettings());
      return make(self);
    };
  };
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(startLog, (std::vector<std::string>{"menu", "network watcher", "mtls hook", "profile editor", "setup window"}));
  EXPECT_TRUE(state->onOpenProfileSettings());
  EXPECT_FALSE(state->updateAlertActive()());
  EXPECT_EQ(defaults.boolValue("ApplePressAndHoldEnabled"), false);
  EXPECT_EQ(state->phase().kind, AppState::Phase::Kind::needsSetup);
  ASSERT_TRUE(delegate->pendingLaunch());
  EXPECT_EQ(delegate->pendingLaunch()->kind, Kind::launchPicker);
}

// The debug preview shows only the setup window; an unknown stage, and the
// picker switch (present even when empty), leave the normal start.
struct LaunchSwitchRow {
  std::string name;
  std::map<std::string, std::string> environment;
  std::optional<Kind> pending;
  bool imageChecked;
};
struct DelegateLaunchSwitches : DelegateFixture, ::testing::WithParamInterface<LaunchSwitchRow> {};

TEST_P(DelegateLaunchSwitches, DebugPreviewAndLaunchSwitches) {
  const auto& row = GetParam();
  environmentVariables = row.environment;
  makeReady();
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(delegate->pendingLaunch() ? std::optional(delegate->pendingLaunch()->kind) : std::nullopt, row.pending);
  EXPECT_EQ(state->phase().kind != AppState::Phase::Kind::checking, row.imageChecked);
  EXPECT_NE(delegate->setupWindow(), nullptr);
  EXPECT_EQ(std::count(startLog.begin(), startLog.end(), "setup window"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateLaunchSwitches,
    ::testing::Values(LaunchSwitchRow{"preview", {{"HALCYTE_DEBUG_SETUP_UI", "welcome"}}, std::nullopt, false},
                      LaunchSwitchRow{"unknownStage", {{"HALCYTE_DEBUG_SETUP_UI", "no-such-stage"}}, Kind::launchPicker, true},
                      LaunchSwitchRow{"skipPicker", {{"HALCYTE_SKIP_LAUNCH_PICKER", ""}}, Kind::startup, true}),
    [](const auto& info) { return info.param.name; });

// A renewed certificate reaches each open window of the profile once, never a
// closing one, and the cached identity is dropped first.
TEST_F(DelegateStartUp, RenewedCertificateReachesTheProfilesOpenWindows) {
  startReady();
  auto profile = addProfile("Work");
  auto other = addProfile("Home");
  std::size_t opened = 0;
  for (auto* p : {&profile, &profile, &profile, &other}) {
    delegate->openNewBrowser(*p);
    ASSERT_TRUE(waitForSessions(++opened));
  }
  auto& made = sessionFactory.made;
  made[2]->markClosing();
  renewal->material[profile.id()] = {"cert", "key", "ca"};
  renewal->hook(profile.id());  // may come on any thread: it only posts
  // The material is read on the keychain worker, never on the main sequence.
  ASSERT_TRUE(pumpUntil([&] { return !made[0]->pushes.empty(); }));
  executor.runPending();
  {
    std::lock_guard lock(renewal->mutex);
    ASSERT_EQ(renewal->askedOn.size(), 1u);
    EXPECT_NE(renewal->askedOn[0], std::this_thread::get_id());
  }
  int pushed = 0;
  for (auto& s : made) {
    bool wanted = s->profile()->id() == profile.id() && !s->closing();
    EXPECT_EQ(s->pushes.size(), wanted ? 1u : 0u) << s->name;
    pushed += int(s->pushes.size());
  }
  EXPECT_EQ(pushed, 2);
  EXPECT_EQ(renewal->purged, std::vector<UUID>{profile.id()});
}

// Profile settings open through the editor, for a known profile only.
TEST_F(DelegateStartUp, OpensProfileSettingsThroughTheEditor) {
  startReady();
  auto profile = addProfile("Work");
  state->onOpenProfileSettings()(profile.id(), std::string("Network"));
  state->onOpenProfileSettings()(UUID::random(), std::nullopt);
  ASSERT_NE(editor, nullptr);
  ASSERT_EQ(editor->shown.size(), 1u);
  EXPECT_EQ(editor->shown[0].first, profile.id());
  EXPECT_EQ(editor->shown[0].second, "Network");
}

// The profile-list tracking shows the setup window again when the phase falls back.
TEST_F(DelegateStartUp, ShowsTheSetupWindowWhenThePhaseFallsBack) {
  startReady();
  EXPECT_EQ(delegate->setupWindow(), nullptr);  // the pool-ready handler dropped it
  state->setPhase(AppState::Phase::error("broken"));
  executor.runPending();
  EXPECT_NE(delegate->setupWindow(), nullptr);
  delegate->setupWindow()->close();  // the user closes it: the delegate forgets it
  EXPECT_EQ(delegate->setupWindow(), nullptr);
  state->setPhase(AppState::Phase::needsSetup());  // armed again after the first change
  executor.runPending();
  EXPECT_NE(delegate->setupWindow(), nullptr);
}

std::uint16_t freeLoopbackPort() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The server follows the switch, and a new port or address while it is on
// restarts it there (not at the next launch) once the edits pause for a second.
TEST_F(DelegateStartUp, AutomationServerFollowsEveryAutomationSetting) {
  customizeDelegate = [this](GUIAppDelegate::Environment& env) { env.automationTokenPath = dir / "token"; };
  auto first = freeLoopbackPort();
  defaults.set("automation.port", first);
  makeReady();
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(delegate->automationServer(), nullptr);

  defaults.set("automation.enabled", true);
  executor.runPending();
  ASSERT_NE(delegate->automationServer(), nullptr);
  EXPECT_EQ(delegate->automationServer()->boundPort(), first);

  auto second = freeLoopbackPort();
  AutomationServer* before = delegate->automationServer();
  defaults.set("automation.port", 8);  // typed key by key: no restart per key
  executor.advance(std::chrono::milliseconds(500));
  defaults.set("automation.port", second);
  executor.advance(std::chrono::milliseconds(900));
  EXPECT_EQ(delegate->automationServer(), before) << "still within the quiet second";
  EXPECT_EQ(delegate->automationServer()->boundPort(), first);
  executor.advance(std::chrono::milliseconds(200));
  ASSERT_NE(delegate->automationServer(), nullptr);
  EXPECT_EQ(delegate->automationServer()->boundPort(), second);

  defaults.set("vm.memoryGB", 4);  // not an automation setting: no restart
  executor.runPending();
  EXPECT_EQ(delegate->automationServer()->boundPort(), second);

  defaults.set("automation.enabled", false);
  executor.runPending();
  EXPECT_EQ(delegate->automationServer(), nullptr);
}

// ---- Claim failures and network repair ----

struct DelegateErrors : DelegateFixture {};

// The alert's text and buttons for each failure; only the network-filter
// failure offers Try Again and arms the retry.
TEST_F(DelegateErrors, FailureTexts) {
  startReady();
  struct Row {
    std::exception_ptr error;
    std::string text;
    bool tryAgain;
  };
  const std::string tooMany = "Too many browser sessions are open. Close some windows and try again.";
  for (const auto& row : {
           Row{nullptr, tooMany, false},
           Row{std::make_exception_ptr(SandboxError::macPoolExhausted()), tooMany, false},
           Row{std::make_exception_ptr(SandboxError::diskFull(12, "/x")),
               "Not enough disk space (12 MB available). Free up space and try again.", false},
           Row{std::make_exception_ptr(SandboxError::networkFilterFailed()),
               "Couldn't set up networking. Halcyte tries again when your network changes, or click Try Again.", true},
       }) {
    state->setRetryAfterNetworkChange(nullptr);
    alerts.answer(row.tryAgain ? 1 : 0);  // OK
    delegate->showSessionError(row.error, [] {});
    const auto& alert = alerts.shown().back().alert;
    EXPECT_EQ(alert.messageText, "Cannot open browser");
    EXPECT_EQ(alert.informativeText, row.text);
    auto buttons = row.tryAgain ? std::vector<std::string>{"Try Again", "OK"} : std::vector<std::string>{"OK"};
    EXPECT_EQ(alert.buttons, buttons);
    EXPECT_EQ(bool(state->retryAfterNetworkChange()), row.tryAgain);
  }
}

// "OK" leaves the retry armed for exactly one host network change; "Try
// Again" runs it now and disarms it; a second failure replaces the first.
TEST_F(DelegateErrors, TryAgainAgainstTheArmedRetry) {
  startReady();
  auto filter = std::make_exception_ptr(SandboxError::networkFilterFailed());
  int first = 0, second = 0;

  alerts.answer(1);  // OK
  delegate->showSessionError(filter, [&] { ++first; });
  alerts.answer(1);
  delegate->showSessionError(filter, [&] { ++second; });
  state->hostNetworkDidChange();
  state->hostNetworkDidChange();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  alerts.answer(0);  // Try Again
  delegate->showSessionError(filter, [&] { ++first; });
  EXPECT_EQ(first, 1);
  state->hostNetworkDidChange();
  EXPECT_EQ(first, 1);
}

// A VM whose probe found no network: Repair gives it back first, runs the
// repair for the diagnosis on the switch and claims a fresh VM; a failed
// repair says so and opens nothing.
struct RepairRow {
  std::string name;
  std::string marker;
  std::vector<NetworkRepairRunner::Step> steps;
  std::string text;
  bool repairFails;
};
struct DelegateRepair : DelegateFixture, ::testing::WithParamInterface<RepairRow> {};

TEST_P(DelegateRepair, RepairActionsRunAgainstTheSwitch) {
  const auto& row = GetParam();
  guestArguments = testing::guestReporting(row.marker);
  startReady();
  repairRunner->fail = row.repairFails;
  alerts.answer(0);  // Repair Network
  // Then "Network Repair Cancelled": OK; or, the fresh VM having no network either: Cancel.
  alerts.answer(row.repairFails ? 0 : 2);
  delegate->openNewBrowser(std::optional<std::string>());
  ASSERT_TRUE(pumpUntil([&] { return alerts.shown().size() >= 2; }));
  const auto& issue = alerts.shown()[0].alert;
  EXPECT_EQ(issue.messageText, "Network Issue");
  if (!row.text.empty()) {
    EXPECT_EQ(issue.informativeText, row.text + "\n\nHalcyte can restart its virtual network.");
  }
  EXPECT_EQ(issue.buttons, (std::vector<std::string>{"Repair Network", "Continue Anyway", "Cancel"}));
  EXPECT_EQ(repairRunner->steps(), row.steps);
  EXPECT_EQ(alerts.shown()[1].alert.messageText, row.repairFails ? "Network Repair Cancelled" : "Network Issue");
  EXPECT_EQ(claimsStarted(), row.repairFails ? 1u : 2u);
  EXPECT_TRUE(delegate->sessions().empty());
}

using Step = NetworkRepairRunner::Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateRepair,
    ::testing::Values(
        RepairRow{"noAddress", "HALCYTE_NET_NO_IP", {Step::resetDHCP, Step::restartUplink},
                  "The VM didn't get a network address. Halcyte's virtual network may be wedged.", false},
        RepairRow{"noTraffic", "HALCYTE_NET_NO_TRAFFIC", {Step::restartUplink},
                  "The VM has an address but can't reach the network. Halcyte's network address translation may be "
                  "wedged.",
                  false},
        RepairRow{"repairFails", "HALCYTE_NET_NO_TRAFFIC", {Step::restartUplink}, "", true}),
    [](const auto& info) { return info.param.name; });

// Answers a network alert only after the state has dropped its pool, as
// "Download Latest" does while the alert is up.
class PoolDroppingPresenter final : public AlertPresenter {
 public:
  explicit PoolDroppingPresenter(AppState*& state) : state_(state) {}
  AlertResponse runModal(const Alert& alert) override {
    shown.push_back(alert);
    dropped = state_->pool();
    state_->setPool(nullptr);
    return {2};  // Cancel
  }
  void beginSheet(const Alert& alert, QWidget*, Completion done) override { done(runModal(alert)); }
  bool modalWindowUp() const override { return false; }
  std::vector<Alert> shown;
  std::shared_ptr<VMPool> dropped;

 private:
  AppState*& state_;
};

// A VM turned down after the state let go of its pool still goes back: its
// clone is deleted and its MAC address is free again.
TEST_F(DelegateErrors, TurnedDownVMIsRetiredWithoutAPool) {
  AppState* raw = nullptr;
  PoolDroppingPresenter presenter(raw);
  guestArguments = testing::guestReporting("HALCYTE_NET_NO_IP");
  writeBootableImage();
  makeReady();
  raw = state.get();
  auto env = delegateEnvironment();
  GUIAppDelegate::Environment withPresenter{executor, defaults, host, keychain, presenter};
  withPresenter.makeSession = env.makeSession;
  withPresenter.launchPicker = env.launchPicker;
  withPresenter.makeSetupWindow = env.makeSetupWindow;
  withPresenter.makeStartingWindow = env.makeStartingWindow;
  delegate = GUIAppDelegate::create(state, std::move(withPresenter));
  delegate->applicationDidFinishLaunching();
  picker->close();

  delegate->openNewBrowser(std::optional<std::string>());
  ASSERT_TRUE(pumpUntil([&] { return presenter.dropped != nullptr; }));
  ASSERT_EQ(machineConfigurations.size(), 1u);
  const auto& machine = machineConfigurations[0];
  ASSERT_FALSE(machine.blockDevices.empty());
  ASSERT_FALSE(machine.networkDevices.empty());
  auto clone = machine.blockDevices[0].path;
  auto mac = machine.networkDevices[0].macAddress;
  ASSERT_TRUE(mac);
  ASSERT_TRUE(pumpUntil([&] { return !std::filesystem::exists(clone); }));
  EXPECT_TRUE(macPool.claimSpecific(*mac)) << "the MAC address was not given back";
  EXPECT_TRUE(delegate->sessions().empty());
  EXPECT_EQ(state->pool(), nullptr);
}

// ---- Quitting ----

struct DelegateQuit : DelegateFixture {};

// The confirmation's texts by session count; a system quit and an empty
// application ask nothing; Cancel changes nothing.
struct QuitRow {
  std::string name;
  int sessions;
  GUIAppDelegate::QuitSource source;
  std::optional<std::string> text;
  bool cancel;
};
struct DelegateQuitConfirmation : DelegateFixture, ::testing::WithParamInterface<QuitRow> {};

TEST_P(DelegateQuitConfirmation, AsksOnlyWhenSessionsAreOpen) {
  const auto& row = GetParam();
  startReady();
  for (int i = 0; i < row.sessions; ++i) {
    delegate->openNewBrowser(std::optional<std::string>());
    ASSERT_TRUE(waitForSessions(std::size_t(i + 1)));
  }
  if (row.text) alerts.answer(row.cancel ? 1 : 0);
  auto reply = delegate->applicationShouldTerminate(row.source);
  if (row.text) {
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].alert.messageText, "Quit Halcyte?");
    EXPECT_EQ(alerts.shown()[0].alert.informativeText, *row.text);
  } else {
    EXPECT_TRUE(alerts.shown().empty());
  }
  EXPECT_EQ(reply, row.cancel ? GUIAppDelegate::TerminateReply::cancel : GUIAppDelegate::TerminateReply::later);
  EXPECT_EQ(delegate->isTerminating(), !row.cancel);
  if (!row.cancel) {
    ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
  }
  EXPECT_EQ(delegate->sessions().size(), row.cancel ? std::size_t(row.sessions) : 0u);
}

using Source = GUIAppDelegate::QuitSource;
INSTANTIATE_TEST_SUITE_P(
    Cases, DelegateQuitConfirmation,
    ::testing::Values(
        QuitRow{"noSession", 0, Source::user, std::nullopt, false},
        QuitRow{"oneSession", 1, Source::user, "There is 1 open browser session. All session data will be lost.", false},
        QuitRow{"threeSessions", 3, Source::user, "There are 3 open browser sessions. All session data will be lost.",
                false},
        QuitRow{"cancelled", 2, Source::user, "There are 2 open browser sessions. All session data will be lost.", true},
        QuitRow{"systemQuit", 2, Source::system, std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

// Views go at once, teardowns run one after the other, then the pool shuts
// down and the application ends; a second request ends it at once.
TEST_F(DelegateQuit, TearsDownInOrderAndASecondQuitEndsAtOnce) {
  startReady();
  sessionFactory.prepare = [](testing::FakeBrowserSession& s) { s.teardownTime = 1s; };
  for (std::size_t i = 1; i <= 2; ++i) {
    delegate->openNewBrowser(std::optional<std::string>());
    ASSERT_TRUE(waitForSessions(i));
  }
  sessionFactory.log->clear();

  EXPECT_EQ(delegate->applicationShouldTerminate(GUIAppDelegate::QuitSource::system),
            GUIAppDelegate::TerminateReply::later);
  for (auto& s : sessionFactory.made) {
    EXPECT_EQ(s->vmView(), nullptr);
    EXPECT_EQ(s->viewsDisconnected, 1);
  }
  EXPECT_EQ(*sessionFactory.log, (testing::FakeBrowserSession::Log{"teardown A"}));
  EXPECT_EQ(delegate->applicationShouldTerminate(GUIAppDelegate::QuitSource::user),
            GUIAppDelegate::TerminateReply::now);

  auto pool = state->pool();
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
  EXPECT_EQ(*sessionFactory.log, (testing::FakeBrowserSession::Log{"teardown A", "torn down A", "teardown B",
                                                                   "torn down B", "terminate"}));
  EXPECT_TRUE(pool->shutdownRequested());
  EXPECT_TRUE(delegate->sessions().empty());
  EXPECT_EQ(state->sessionCount(), 0);
}

// The quit waits for the last trace uploads (and for a close about to start
// one) before the application ends; an upload still running when the quit's
// time is up is told to stop, and the application ends all the same.
TEST_F(DelegateQuit, WaitsForTheLastTraceUploads) {
  startReady();
  auto closing = traceUploads.hold();
  delegate->applicationShouldTerminate(GUIAppDelegate::QuitSource::system);
  for (int i = 0; i < 100; ++i) executor.advance(std::chrono::milliseconds(10));  // a quarter of the grace
  EXPECT_EQ(terminations, 0);
  closing.reset();
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

TEST_F(DelegateQuit, StopsATraceUploadStillRunningWhenTheQuitsTimeIsUp) {
  startReady();
  LogCapture log;
  std::atomic<bool> sawStop{false};
  traceUploads.start([&sawStop](const CloudTraceAttempts::Stopping& stopping) {
    while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawStop = true;
  });
  delegate->applicationShouldTerminate(GUIAppDelegate::QuitSource::system);
  ASSERT_TRUE(pumpUntil([&] { return log.contains("trace uploads still running at quit are stopped"); }));
  // Virtual time stands still while the stopped transfer ends.
  EXPECT_TRUE(testing::waitUntil([&] { return sawStop.load() && traceUploads.running() == 0; }));
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
  EXPECT_EQ(exitsAtOnce, 0);
}

// An upload's thread that outlasts its stop (a transfer inside a call that
// reports no progress) holds the quit's end until it has been joined; one
// still running when the quit's time is up, or at a second quit, ends the
// process at once, named in the log, rather than be inside its transfer
// while the exit-time clean-up runs.
struct HeldUpload {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;

  void start(CloudTraceAttempts& uploads) {
    uploads.start(
        [this](const CloudTraceAttempts::Stopping&) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [this] { return released; });
        },
        "trace upload of batch 7, attempt 1");
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(DelegateQuit, WaitsForAStoppedUploadsThreadBeforeTheLoopEnds) {
  startReady();
  LogCapture log;
  HeldUpload upload;
  upload.start(traceUploads);
  delegate->applicationShouldTerminate(GUIAppDelegate::QuitSource::system);
  ASSERT_TRUE(pumpUntil([&] { return log.contains("trace uploads still running at quit are stopped"); }));
  for (int i = 0; i < 20; ++i) executor.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(terminations, 0);
  EXPECT_EQ(exitsAtOnce, 0);
  upload.release();
  EXPECT_TRUE(testing::waitUntil([&] { return traceUploads.running() == 0; }));
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
  EXPECT_EQ(exitsAtOnce, 0);
  EXPECT_TRUE(traceUploads.joinEnded().empty());
}

TEST_F(DelegateQuit, EndsAtOnceWhenAnUploadsThreadOutlastsTheQuit) {
  startReady();
  LogCapture log;
  HeldUpload upload;
  upload.start(traceUploads);
  delegate->applicationShouldTerminate(GUIAppDelegate::QuitSource::system);
  ASSERT_TRUE(pumpUntil([&] { return exitsAtOnce + terminations > 0; }));
  EXPECT_EQ(exitsAtOnce, 1);
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(log.contains("[Launch] trace upload of batch 7, attempt 1 is still running: the process ends without "
                           "clean-up"));
  upload.release();
  EXPECT_TRUE(testing::waitUntil([&] { return traceUploads.running() == 0; }));
}

TEST_F(DelegateQuit, ASecondQuitWithAnUploadsThreadRunningEndsAtOnce) {
  startReady();
  HeldUpload upload;
  upload.start(traceUploads);
  delegate->requestQuit(GUIAppDelegate::QuitSource::system);
  delegate->requestQuit(GUIAppDelegate::QuitSource::user);
  EXPECT_EQ(exitsAtOnce, 1);
  EXPECT_EQ(terminations, 0);
  upload.release();
  EXPECT_TRUE(testing::waitUntil([&] { return traceUploads.running() == 0; }));
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));  // the first quit's sequence still ends
}

// The user's close of the last window runs the quit sequence; a window
// still closing is waited for, and a window left up, on its way or refusing
// its close keeps the application.
struct DelegateLastWindow : DelegateFixture {
  testing::HangingKeychain hanging;  // outlives the delegate
  DelegateLastWindow() {
    customizeDelegate = [](GUIAppDelegate::Environment& env) { env.quitWhenLastWindowCloses = true; };
  }
  // Sessions with their windows on screen.
  void openShown(std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) {
      delegate->openNewBrowser(std::optional<std::string>());
      ASSERT_TRUE(waitForSessions(i));
      sessionFactory.made.back()->window()->show();
    }
  }
  // What the window's close does: it hides, ends its services and later tells the delegate.
  void userCloses(testing::FakeBrowserSession& session) {
    session.window()->close();
    session.markClosing();
    executor.runPending();
  }
  void settle() {
    for (int i = 0; i < 50; ++i) executor.advance(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    DelegateFixture::TearDown();
    // Windows the delegate let go of (one that refused its close among them)
    // go now, before the next test counts the windows that are up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

TEST_F(DelegateLastWindow, ClosingTheLastSessionWindowQuitsOnceItHasClosed) {
  startReady();
  openShown(1);
  auto& session = *sessionFactory.made[0];
  userCloses(session);
  EXPECT_FALSE(delegate->isTerminating());  // its VM is still being released
  session.onClosed(session);
  auto pool = state->pool();
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
  EXPECT_TRUE(alerts.shown().empty());  // nothing was open to ask about
  EXPECT_TRUE(pool->shutdownRequested());
}

TEST_F(DelegateLastWindow, ClosingOneOfTwoWindowsKeepsTheApplication) {
  startReady();
  openShown(2);
  auto& first = *sessionFactory.made[0];
  userCloses(first);
  first.onClosed(first);
  settle();
  EXPECT_FALSE(delegate->isTerminating());
  EXPECT_EQ(delegate->sessions().size(), 1u);
}

TEST_F(DelegateLastWindow, ClosingTheSetupWindowQuits) {
  makeReady();  // no base image: the setup window is up
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  settle();
  ASSERT_NE(delegate->setupWindow(), nullptr);
  ASSERT_TRUE(delegate->setupWindow()->isVisible());
  delegate->setupWindow()->close();
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

// Refuses its close, as a window that asks first does.
class RefusingWindow final : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

struct LeftUpRow {
  const char* name;
  void (*act)(DelegateLastWindow& t);
};
void PrintTo(const LeftUpRow& row, std::ostream* out) { *out << row.name; }
struct DelegateWindowLeftUp : DelegateLastWindow, ::testing::WithParamInterface<LeftUpRow> {};

TEST_P(DelegateWindowLeftUp, KeepsTheApplication) {
  GetParam().act(*this);
  settle();
  EXPECT_FALSE(delegate->isTerminating());
  EXPECT_EQ(terminations, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DelegateWindowLeftUp,
    ::testing::Values(
        LeftUpRow{"refusedClose",
                  [](DelegateLastWindow& t) {
                    t.customizeDelegate = [](GUIAppDelegate::Environment& env) {
                      env.quitWhenLastWindowCloses = true;
                      env.makeSetupWindow = [](std::shared_ptr<AppState>) { return std::make_unique<RefusingWindow>(); };
                    };
                    t.makeReady();
                    t.makeDelegate();
                    t.delegate->applicationDidFinishLaunching();
                    t.settle();
                    t.delegate->setupWindow()->close();
                  }},
        LeftUpRow{"pickerUp",
                  [](DelegateLastWindow& t) {
                    t.startReady();
                    t.openShown(1);
                    t.delegate->chooseProfileAndOpen(std::nullopt);
                    ASSERT_TRUE(t.picker->isUp());
                    auto& session = *t.sessionFactory.made[0];
                    t.userCloses(session);
                    session.onClosed(session);
                  }},
        LeftUpRow{"anotherWindowOnItsWay",
                  [](DelegateLastWindow& t) {
                    // The next window reads its disk key from a keyring that answers late.
                    t.delegateKeychain = &t.hanging;
                    t.startReady();
                    t.openShown(1);
                    t.hanging.hang();
                    t.delegate->openNewBrowser(t.addProfile("Work", /*persistent=*/true));
                    ASSERT_TRUE(t.state->isLaunching());
                    auto& session = *t.sessionFactory.made[0];
                    t.userCloses(session);
                    session.onClosed(session);
                    t.settle();
                    EXPECT_FALSE(t.delegate->isTerminating());
                    t.hanging.release();
                    t.awaitKeychainWorker();
                    ASSERT_TRUE(t.waitForSessions(1));
                  }},
        LeftUpRow{"setupWindowHiddenForThePicker",
                  [](DelegateLastWindow& t) {
                    t.makeReady();
                    t.makeDelegate();
                    t.delegate->applicationDidFinishLaunching();
                    ASSERT_NE(t.delegate->setupWindow(), nullptr);
                    t.writeBootableImage();
                    t.state->checkState();
                    ASSERT_TRUE(t.pumpUntil([&] { return t.picker->isUp(); }));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The picker's own window ends by the user's Cancel or close button, which
// quit when no other window is up, or by another road (a window opened
// elsewhere, a new picker), which never quits.
struct PickerEndRow {
  const char* name;
  void (*end)(GUIAppDelegate& delegate, QtLaunchPicker& picker);
  bool quits;
};
void PrintTo(const PickerEndRow& row, std::ostream* out) { *out << row.name; }
struct DelegatePickerEnds : DelegateLastWindow, ::testing::WithParamInterface<PickerEndRow> {};

TEST_P(DelegatePickerEnds, OnlyTheUsersEndCountsForTheLastWindow) {
  auto qtPicker = std::make_shared<QtLaunchPicker>(defaults);
  customizeDelegate = [qtPicker](GUIAppDelegate::Environment& env) {
    env.quitWhenLastWindowCloses = true;
    env.launchPicker = qtPicker;
  };
  startReady();  // the first window's picker is up, and nothing else
  ASSERT_TRUE(qtPicker->isUp());
  ASSERT_TRUE(qtPicker->window()->isVisible());
  GetParam().end(*delegate, *qtPicker);
  settle();
  EXPECT_EQ(delegate->isTerminating(), GetParam().quits);
  if (GetParam().quits) {
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DelegatePickerEnds,
    ::testing::Values(
        PickerEndRow{"cancel",
                     [](GUIAppDelegate&, QtLaunchPicker& picker) {
                       picker.window()->findChild<LaunchPickerView*>()->cancelButton()->click();
                     },
                     true},
        PickerEndRow{"closeButton", [](GUIAppDelegate&, QtLaunchPicker& picker) { picker.window()->close(); }, true},
        PickerEndRow{"anotherRoad", [](GUIAppDelegate& delegate, QtLaunchPicker&) { delegate.closeLaunchPicker(); },
                     false},
        PickerEndRow{"replaced",
                     [](GUIAppDelegate& delegate, QtLaunchPicker& picker) {
                       QPointer<QWidget> first = picker.window();
                       ASSERT_TRUE(delegate.showLaunchPicker(std::nullopt, [](auto) {}));
                       EXPECT_NE(picker.window(), first.data());
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// An alert of a window road is not one of the application's windows:
// dismissing it with no window left shows the launch picker in place of
// quitting. An armed retry stays armed, and the window it opens later closes
// that picker as any other road does.
struct AlertRow {
  const char* name;
  const char* marker;  // the guest's network report
  bool repairFails;
  std::vector<std::size_t> answers;
  std::vector<std::string> shown;
};
void PrintTo(const AlertRow& row, std::ostream* out) { *out << row.name; }
struct DelegateAlertDismissed : DelegateLastWindow, ::testing::WithParamInterface<AlertRow> {
  // Each modal alert comes up as the application's message box and is
  // dismissed by a click on its scripted button, whose close then runs.
  void dismissAlertsAsTheUserDoes() {
    alerts.showAsWindow = [](const Alert& alert, std::size_t button) {
      auto box = QtAlertPresenter::makeMessageBox(alert, nullptr);
      box->setWindowModality(Qt::ApplicationModal);
      const auto title = QString::fromStdString(alert.buttons.at(button));
      QTimer::singleShot(0, box.get(), [box = box.get(), title] {
        for (QAbstractButton* candidate : box->buttons()) {
          if (candidate->text() == title) return candidate->click();
        }
        ADD_FAILURE() << "no button " << title.toStdString();
        box->reject();
      });
      box->exec();
    };
  }
};

TEST_P(DelegateAlertDismissed, ShowsThePickerInPlaceOfQuitting) {
  const auto& row = GetParam();
  guestArguments = testing::guestReporting(row.marker);
  startReady();
  dismissAlertsAsTheUserDoes();
  repairRunner->fail = row.repairFails;
  for (auto answer : row.answers) alerts.answer(answer);
  const bool filterFailure = row.shown.front() == "Cannot open browser";
  if (filterFailure) {
    delegate->showSessionError(std::make_exception_ptr(SandboxError::networkFilterFailed()),
                               [this] { delegate->openNewBrowser(std::optional<std::string>()); });
  } else {
    delegate->openNewBrowser(std::optional<std::string>());
  }
  // The VM is given back before the alert's road ends.
  ASSERT_TRUE(pumpUntil([&] { return picker->isUp() || delegate->isTerminating(); }));
  settle();
  std::vector<std::string> shown;
  for (const auto& alert : alerts.shown()) shown.push_back(alert.alert.messageText);
  EXPECT_EQ(shown, row.shown);
  EXPECT_FALSE(delegate->isTerminating());
  ASSERT_TRUE(picker->isUp()) << "the user can try again or quit";
  EXPECT_EQ(picker->shows.size(), 1u);
  if (!filterFailure) return;

  ASSERT_TRUE(state->retryAfterNetworkChange()) << "OK leaves the retry armed";
  state->hostNetworkDidChange();
  EXPECT_FALSE(picker->isUp()) << "the retried window closes the picker";
  ASSERT_TRUE(waitForSessions(1));
  settle();
  EXPECT_FALSE(delegate->isTerminating());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DelegateAlertDismissed,
    ::testing::Values(AlertRow{"cannotOpenBrowserOK", "HALCYTE_NET_OK", false, {1}, {"Cannot open browser"}},
                      AlertRow{"networkIssueCancel", "HALCYTE_NET_NO_IP", false, {2}, {"Network Issue"}},
                      AlertRow{"repairCancelledOK",
                               "HALCYTE_NET_NO_TRAFFIC",
                               true,
                               {0, 0},
                               {"Network Issue", "Network Repair Cancelled"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Quit's shortcuts, the menu's and the desktop's, in the two windows that
// have no menu bar.
struct DelegateQuitShortcut : DelegateLastWindow,
                              ::testing::WithParamInterface<std::tuple<bool, Qt::KeyboardModifier>> {};

TEST_P(DelegateQuitShortcut, QuitsFromTheSetupWindowAndThePicker) {
  auto [inPicker, modifier] = GetParam();
  QWidget pickerWindow;
  QWidget* window = nullptr;
  if (inPicker) {
    startReady();
    picker->pickerWindow = &pickerWindow;
    delegate->chooseProfileAndOpen(std::nullopt);
    ASSERT_TRUE(picker->isUp());
    pickerWindow.show();
    window = &pickerWindow;
  } else {
    makeReady();
    makeDelegate();
    delegate->applicationDidFinishLaunching();
    settle();
    window = delegate->setupWindow();
  }
  ASSERT_NE(window, nullptr);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_Q, modifier);
  EXPECT_TRUE(delegate->isTerminating());
  ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
  pickerWindow.hide();
}

INSTANTIATE_TEST_SUITE_P(Keys, DelegateQuitShortcut,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Qt::MetaModifier, Qt::ControlModifier)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "picker" : "setupWindow") +
                                  (std::get<1>(info.param) == Qt::MetaModifier ? "Super" : "Ctrl");
                         });

// Closing all sessions (before an image rebuild) goes one session at a time:
// a shared VM's window through its owner, a closing one is not torn down
// again; every window is hidden and the list emptied.
TEST_F(DelegateQuit, ClosesAllSessionsOneAfterTheOther) {
  startReady();
  for (std::size_t i = 1; i <= 3; ++i) {
    delegate->openNewBrowser(std::optional<std::string>());
    ASSERT_TRUE(waitForSessions(i));
  }
  auto& made = sessionFactory.made;
  made[0]->sharedOwner = true;
  made[1]->markClosing();
  for (auto& s : made) s->window()->show();
  sessionFactory.log->clear();
  bool closed = false;
  spawn(delegate->closeAllSessions(), [&](std::exception_ptr) { closed = true; });
  ASSERT_TRUE(pumpUntil([&] { return closed; }));
  EXPECT_EQ(*sessionFactory.log, (testing::FakeBrowserSession::Log{"shutdownSharedWindows A", "teardown A",
                                                                   "torn down A", "teardown B", "teardown C",
                                                                   "torn down C"}));
  for (auto& s : made) EXPECT_FALSE(s->window()->isVisible()) << s->name;
  EXPECT_TRUE(delegate->sessions().empty());
  EXPECT_TRUE(delegate->retiredSessions().empty());
  EXPECT_EQ(state->sessionCount(), 0);
}

// A closed window's profile holds resources until its VM has finished
// releasing; a launch under way counts for every profile. A restart hides
// the old window and opens a new one of the profile.
TEST_F(DelegateQuit, ProfileResourcesAndRestart) {
  startReady();
  auto profile = addProfile("Work");
  delegate->openNewBrowser(profile);
  EXPECT_TRUE(delegate->hasProfileResourcesInUse(UUID::random()));  // the claim is under way
  ASSERT_TRUE(waitForSessions(1));
  // The VM booted for this request: its starting window came and went.
  ASSERT_EQ(startingWindowsMade.size(), 1u);
  EXPECT_TRUE(!startingWindowsMade[0] || !startingWindowsMade[0]->isVisible());
  auto first = sessionFactory.made[0];
  EXPECT_TRUE(delegate->hasProfileResourcesInUse(profile.id()));
  EXPECT_FALSE(delegate->hasProfileResourcesInUse(UUID::random()));

  bool restarted = false;
  spawn(delegate->restartSession(first, profile), [&](std::exception_ptr) { restarted = true; });
  ASSERT_TRUE(pumpUntil([&] { return restarted && delegate->sessions().size() == 1; }));
  EXPECT_FALSE(first->window()->isVisible());
  ASSERT_EQ(delegate->retiredSessions().size(), 1u);
  EXPECT_EQ(delegate->retiredSessions()[0], first);
  EXPECT_NE(delegate->sessions()[0], first);
  EXPECT_EQ(claimsStarted(), 2u);

  // The new window holds a VM; once it is closed too and both VMs are
  // released, nothing counts and the retired session has let go of its VM.
  ASSERT_TRUE(first->warmVM() && first->warmVM()->resourcesReleased());
  EXPECT_TRUE(delegate->hasProfileResourcesInUse(profile.id()));
  bool closed = false;
  spawn(delegate->closeAllSessions(), [&](std::exception_ptr) { closed = true; });
  ASSERT_TRUE(pumpUntil([&] { return closed; }));
  EXPECT_FALSE(delegate->hasProfileResourcesInUse(profile.id()));
  EXPECT_FALSE(first->warmVM());
}

// A reopen while the application waits for its image shows the setup window again.
TEST_F(DelegateQuit, ReopenWhileWaitingShowsTheSetupWindow) {
  makeReady();  // no image: not ready
  makeDelegate();
  delegate->applicationDidFinishLaunching();
  delegate->setupWindow()->close();
  EXPECT_EQ(delegate->setupWindow(), nullptr);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_NE(delegate->setupWindow(), nullptr);
}

// A reopen of a ready application: the picker comes forward when up (no
// second one), opens when no window is, and with windows the caller raises them.
TEST_F(DelegateQuit, ReopenWhenReady) {
  startReady();
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  ASSERT_EQ(picker->shows.size(), 1u);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen());
  EXPECT_EQ(picker->shows.size(), 1u);
  EXPECT_EQ(picker->broughtToFront, 1);
  picker->finish(std::nullopt);
  delegate->openNewBrowser(std::optional<std::string>());
  ASSERT_TRUE(waitForSessions(1));
  EXPECT_TRUE(delegate->applicationShouldHandleReopen());
}

}  // namespace
}  // namespace halcyte
