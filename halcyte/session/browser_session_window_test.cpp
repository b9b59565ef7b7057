// The session window's close paths on a fake clock: console lines, pauses,
// the unmount confirmation, the release, and the confirmation sheet.

#include "halcyte/session/browser_session_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

#include "Platform/core/log.h"
#include "SandboxEngine/shared-windows/shared_window_error.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/session/native_chrome_cropper.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Puts a BrowserSessionWindow on a fake VM, a real pipe as its console and a clock the tests move
// by hand, then checks construction, closing, teardown, the wait for release and the stored window
// size. SessionFixture builds the session around FakeVM and records the release and closed
// callbacks in one list, so their order can be compared as well as their presence. What the
// session types is read back from the pipe, while the guest's replies are fed to the serial
// waiter. Work started with spawn() needs the executor to be run or advanced before its result is
// checked.
class FakeVM final : public VirtualMachine {
 public:
  VirtualMachineState current = VirtualMachineState::running;
  int resumes = 0;
  VirtualMachineState state() const override { return current; }
  // Completions run inside the call itself, so a state change is finished when the call returns
  // and adds no virtual time to the measured delays.
  void start(Completion done) override { done({}); }
  void pause(Completion done) override {
    current = VirtualMachineState::paused;
    done({});
  }
  void resume(Completion done) override {
    ++resumes;
    current = VirtualMachineState::running;
    done({});
  }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override {
    current = VirtualMachineState::stopped;
    done({});
  }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return nullptr; }
  // The state changes before the handler runs, so a handler that asks for it already sees a
  // stopped VM. The handler may be empty, since a closed session has to take its handlers off.
  void guestStops() {
    current = VirtualMachineState::stopped;
    if (guestDidStop_) guestDidStop_();
  }
  // One remaining handler is enough for true, so a false result after a close proves that both
  // were removed.
  bool hasStopHandlers() const { return bool(guestDidStop_) || bool(stoppedWithError_); }
};

struct WindowLowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

// The session's environment refers to the executor, defaults, alerts and key windows held here,
// and its callbacks capture this fixture. Declare the fixture before the session so that it is
// destroyed after it.
struct SessionFixture {
  testing::TempDir dir;
  testing::FakeMainExecutor executor;
  UserDefaults defaults{dir / "defaults.json"};
  testing::FakeAlertPresenter alerts;
  testing::FakeKeyWindowSource keyWindows;
  std::shared_ptr<FakeVM> vm = std::make_shared<FakeVM>();
  // The session gets a copy of this, but the VM, console, waiter and retirement sit behind
  // pointers. Changes the tests make through them later therefore reach the session too.
  WarmVM warm;
  // The same descriptor that the console's inputRead holds, not a duplicate. It must be set to -1
  // once inputRead is reset, or lines() would read a closed descriptor.
  int consoleRead = -1;
  std::vector<std::string> events;  // "release", "closed"
  bool releaseSucceeds = true;

  SessionFixture() {
    warm.vm = vm;
    warm.console = std::make_shared<ConsolePipes>();
    // The pipe is non-blocking because lines() reads until nothing is left. With the write end
    // still open, a blocking read would wait there forever.
    int in[2];
    ::pipe2(in, O_CLOEXEC | O_NONBLOCK);
    warm.console->inputRead.reset(in[0]);
    warm.console->inputWrite.reset(in[1]);
    consoleRead = in[0];
    warm.serialWaiter = SerialWaiter::create(executor);
  }

  std::shared_ptr<BrowserSessionWindow> make(std::optional<Profile> profile = std::nullopt, VMConfig config = {}) {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, keyWindows, {}, std::make_shared<WindowLowPowerOff>()};
    // The empty braces leave releaseVM unset here; the next statement fills it in before the
    // session is created.
    env.releaseVM = [this](WarmVM vm) -> Task<bool> {
      events.push_back("release");
      // Completing the retirement is what lets hasReleasedVMResources() succeed. With
      // releaseSucceeds false the call is still recorded, but the session keeps its VM.
      if (releaseSucceeds) vm.retirement->completed = true;
      co_return releaseSucceeds;
    };
    // These two sizes replace whatever the caller put in config; its other fields are passed on as
    // given.
    config.displayWidth = 1600;
    config.displayHeight = 1200;
    auto session = BrowserSessionWindow::create(env, {warm, config, std::move(profile)});
    session->onClosed = [this](BrowserSession&) { events.push_back("closed"); };
    return session;
  }

  // Lines typed so far, each with the time it was written.
  std::vector<std::string> lines() {
    // Newly read bytes are added to what earlier calls collected, so every call returns all lines
    // since the fixture was made. Text without its line feed is held back: after "a\nb" the result
    // is just "a", and "b" follows once its line feed arrives.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(consoleRead, buffer, sizeof buffer)) > 0) typed.append(buffer, std::size_t(n));
    std::vector<std::string> out;
    std::size_t start = 0, end;
    while ((end = typed.find('\n', start)) != std::string::npos) {
      out.push_back(typed.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::string typed;

  static Profile profile(bool persistent, bool encrypted) {
    ProfileSettings settings;
    settings.persistent = persistent;
    settings.encryptOnDisk = encrypted;
    return Profile("Work", "", ProfileColor::teal, settings);
  }
};

TEST(BrowserSessionWindowTest, ConstructionBuildsTheViewsInTheirOrder) {
  SessionFixture f;
  VMConfig config;
  config.nativeChromeInset = 80;
  config.nativeChrome = true;
  // The counter covers the whole process, so other tests add to it and only the difference can be
  // checked.
  auto before = BrowserSessionWindow::windowCount();
  auto session = f.make(SessionFixture::profile(false, false), config);
  EXPECT_EQ(BrowserSessionWindow::windowCount(), before + 1);
  EXPECT_EQ(session->window()->windowTitle(), QString("Halcyte — Work"));
  ASSERT_NE(session->cropper(), nullptr);
  EXPECT_NE(session->colourFrame(), nullptr);
  EXPECT_FALSE(session->precisionView()->capturesSystemKeys);  // native chrome keeps the system keys
  EXPECT_TRUE(session->precisionView()->reconfiguresDisplayAutomatically);
  EXPECT_TRUE(session->hasKeyRepeatFilter());
  EXPECT_NE(session->autoSuspend(), nullptr);
  EXPECT_TRUE(f.vm->hasStopHandlers());

  auto plain = f.make();
  EXPECT_EQ(plain->window()->windowTitle(), QString("Halcyte — Chromium"));
  EXPECT_EQ(plain->cropper(), nullptr);
  EXPECT_EQ(plain->colourFrame(), nullptr);
  EXPECT_TRUE(plain->precisionView()->capturesSystemKeys);
  spawn(plain->teardown());
  spawn(session->teardown());
  // Lets both teardowns get past their console pauses and finish while the fixture they call back
  // into still exists.
  f.executor.advance(2s);
}

// Every way a session ends: what is typed, what pauses, what is released.
TEST(BrowserSessionWindowTest, ClosePathsWriteTheConsoleLinesAndReleaseTheVM) {
  struct Row {
    const char* name;
    std::optional<Profile> profile;
    VirtualMachineState state;  // of the VM when the close begins
    bool guestConfirms;         // prints the unmount marker
    bool breakPipe;
    std::vector<std::string> lines;
    std::vector<const char*> logged;
    // 500 ms is the pause after the console lines. A guest that never confirms adds the full 20 s
    // unmount limit, giving 20500 ms, and a session that cannot write to the console does not wait
    // at all.
    MainExecutor::Duration beforeRelease;  // virtual time from the close to the release
  };
  auto p = SessionFixture::profile(true, false), e = SessionFixture::profile(true, true);
  std::string unmount = "sync && umount /home/chrome/." + p.id().string() + " 2>/dev/null";
  // The && chain closes the encrypted mapping only after the unmount has succeeded, as a mapping
  // that is still mounted is in use and cannot be closed.
  std::string unmountEncrypted = "sync && umount /home/chrome/." + e.id().string() +
                                 " 2>/dev/null && cryptsetup close profile_data 2>/dev/null";
  // The marker is typed in two halves that printf joins with an underscore. The echoed command
  // thus never contains HALCYTE_PROFILE_UNMOUNTED, and only the command's real output can count as
  // the confirmation.
  std::string confirm = "printf '%s_%s\\n' HALCYTE_PROFILE UNMOUNTED";
  std::vector<Row> rows{
      {"ephemeral", std::nullopt, VirtualMachineState::running, false, false,
       {BrowserSessionWindow::kDHCPReleaseLine}, {}, 500ms},
      {"persistent", p, VirtualMachineState::running, true, false,
       {unmount, confirm, BrowserSessionWindow::kDHCPReleaseLine}, {}, 500ms},
      {"persistent encrypted", e, VirtualMachineState::running, true, false,
       {unmountEncrypted, confirm, BrowserSessionWindow::kDHCPReleaseLine}, {}, 500ms},
      {"paused VM, silent guest", e, VirtualMachineState::paused, false, false,
       {unmountEncrypted, confirm, BrowserSessionWindow::kDHCPReleaseLine},
       {"[BrowserSession] the guest did not confirm the profile disk's unmount within 20 s"}, 20500ms},
      {"stopped VM", p, VirtualMachineState::stopped, false, false, {},
       {"[BrowserSession] serialWrite skipped — VM not running"}, 0ms},
      {"broken pipe", p, VirtualMachineState::running, false, true, {},
       {"[BrowserSession] serialWrite failed — pipe broken"}, 0ms},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionFixture f;
    LogCapture log;
    f.vm->current = row.state;
    auto session = f.make(row.profile);
    // A profile can carry the remembered choice, so its close asks nothing. Without a profile the
    // sheet does appear, and answer 0 picks its first button, Close.
    if (row.profile) ProfilePrefs(f.defaults).setSkipCloseConfirm(true, row.profile->id());
    else f.alerts.answer(0);
    if (row.breakPipe) {
      // Closing the only read end makes the session's next write to the pipe fail.
      f.warm.console->inputRead.reset();
      f.consoleRead = -1;
    }
    session->window()->show();
    session->window()->close();
    // Runs what is ready without moving the clock, so the checks below show that the window and
    // its view go away before any console pause has passed.
    f.executor.runPending();
    EXPECT_FALSE(session->window()->isVisible());
    EXPECT_EQ(session->vmView(), nullptr);
    EXPECT_FALSE(session->hasKeyRepeatFilter());
    EXPECT_EQ(session->autoSuspend(), nullptr);
    // A paused guest cannot act on console lines, so the close resumes it first, exactly once. A
    // running or stopped VM is left alone.
    EXPECT_EQ(f.vm->resumes, row.state == VirtualMachineState::paused ? 1 : 0);
    if (row.guestConfirms) {
      // Confirming at virtual time zero ends the unmount wait at once, which is why these rows
      // expect 500 ms and not 20500 ms.
      f.warm.serialWaiter->feed("HALCYTE_PROFILE_UNMOUNTED\n");
      f.executor.runPending();
    }
    if (row.beforeRelease > 0ms) {
      // Pins the release to the millisecond. For the silent guest nothing may have happened at
      // 20499 ms, and the release must follow at 20500 ms.
      f.executor.advance(row.beforeRelease - 1ms);
      EXPECT_TRUE(f.events.empty());
      f.executor.advance(1ms);
    }
    f.executor.runPending();
    EXPECT_EQ(f.events, (std::vector<std::string>{"release", "closed"}));
    if (f.consoleRead >= 0) {
      EXPECT_EQ(f.lines(), row.lines);
    }
    for (auto* line : row.logged) EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_FALSE(f.vm->hasStopHandlers());
    // This query also makes the session forget a released VM, so it comes before the check that
    // warmVM() is empty.
    EXPECT_TRUE(session->hasReleasedVMResources());
    EXPECT_FALSE(session->warmVM());
  }
}

TEST(BrowserSessionWindowTest, TheConfirmationSheetAndTheRememberedChoice) {
  SessionFixture f;
  auto profile = SessionFixture::profile(false, false);
  auto session = f.make(profile);
  // Held sheets stay open until answerHeldSheet(), so the test can look at the alert and choose
  // its answer after close() has returned.
  f.alerts.holdSheets(true);
  session->window()->show();
  session->window()->close();
  ASSERT_EQ(f.alerts.shown().size(), 1u);
  const Alert& alert = f.alerts.shown()[0].alert;
  EXPECT_EQ(alert.messageText, "Close this browser?");
  EXPECT_EQ(alert.informativeText, "All browsing data in this window will be permanently lost. This cannot be undone.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Close", "Cancel"}));
  EXPECT_EQ(f.alerts.shown()[0].window, session->window());
  // Cancel with the box ticked: the window stays, nothing is remembered.
  f.alerts.answer(1, true);
  f.alerts.answerHeldSheet();
  EXPECT_TRUE(session->window()->isVisible());
  EXPECT_FALSE(ProfilePrefs(f.defaults).skipCloseConfirm(profile.id()));
  EXPECT_FALSE(session->closing());
  // Close with the box ticked: remembered for this profile, the window closes.
  session->window()->close();
  f.alerts.answer(0, true);
  f.alerts.answerHeldSheet();
  f.executor.runPending();
  EXPECT_TRUE(ProfilePrefs(f.defaults).skipCloseConfirm(profile.id()));
  EXPECT_TRUE(session->closing());
  EXPECT_FALSE(session->window()->isVisible());
  f.executor.advance(1s);
  EXPECT_EQ(f.events, (std::vector<std::string>{"release", "closed"}));

  // The next window of that profile closes without asking.
  SessionFixture g;
  // The new fixture has its own defaults, so the choice is written under the key of the same
  // profile id, the only link between the two windows.
  g.defaults.set(ProfilePrefs::skipCloseConfirmKey(profile.id()), true);
  auto next = g.make(profile);
  next->window()->show();
  next->window()->close();
  // Checked before the clock moves, because a sheet would have been shown during close() itself.
  EXPECT_TRUE(g.alerts.shown().empty());
  g.executor.advance(1s);
  EXPECT_EQ(g.events, (std::vector<std::string>{"release", "closed"}));
}

TEST(BrowserSessionWindowTest, EveryPathRunsOnceAndTeardownDoesNotReportClosed) {
  SessionFixture f;
  auto session = f.make();
  bool tornDown = false;
  spawn(session->teardown(), [&](std::exception_ptr) { tornDown = true; });
  spawn(session->teardown());  // a second teardown returns at once
  f.vm->guestStops();          // and so does a guest stop
  session->window()->close();  // and a close
  f.executor.advance(1s);
  EXPECT_TRUE(tornDown);
  // No "closed" entry: a session ended through teardown() releases its VM without calling
  // onClosed.
  EXPECT_EQ(f.events, (std::vector<std::string>{"release"}));
  // A stopped VM gets no console lines, so finding this one shows that the first teardown wrote it
  // before guestStops() ran. Finding it once shows that the later calls typed nothing.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{BrowserSessionWindow::kDHCPReleaseLine}));

  // A guest stop closes the window like a user close, without asking.
  SessionFixture g;
  auto stopped = g.make();
  stopped->window()->show();
  g.vm->current = VirtualMachineState::running;
  g.vm->guestStops();
  g.executor.advance(1s);
  EXPECT_FALSE(stopped->window()->isVisible());
  EXPECT_TRUE(g.alerts.shown().empty());
  EXPECT_EQ(g.events, (std::vector<std::string>{"release", "closed"}));
}

TEST(BrowserSessionWindowTest, ALateReleaseIsFoundLaterAndTheWaitGivesUpAfterThirtySeconds) {
  SessionFixture f;
  f.releaseSucceeds = false;
  LogCapture log;
  auto session = f.make();
  bool waitedBeforeCleanup = false;
  spawn(session->waitForClosingVMResources(), [&](std::exception_ptr) { waitedBeforeCleanup = true; });
  f.executor.runPending();
  EXPECT_TRUE(waitedBeforeCleanup);  // cleanup not started: at once, VM still running

  spawn(session->teardown());
  f.executor.advance(1s);
  EXPECT_TRUE(log.contains("[shared-window] VM cleanup remains owned until terminal state"));
  // The release reported failure, so the session holds on to the VM and can ask again later.
  EXPECT_TRUE(session->warmVM());
  EXPECT_FALSE(session->hasReleasedVMResources());

  std::exception_ptr failure;
  bool done = false;
  spawn(session->waitForClosingVMResources(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // The limit runs from the start of this wait, not from the teardown a second earlier. At 29.9 s
  // it is still polling; by 30.1 s it must have thrown, which leaves room for the 50 ms poll
  // steps.
  f.executor.advance(29900ms);
  EXPECT_FALSE(done);
  f.executor.advance(200ms);
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const SharedWindowError& error) {
    EXPECT_EQ(error.code(), 12);
    EXPECT_EQ(error.description(), "VM cleanup did not complete");
    EXPECT_STREQ(SharedWindowError::domain, "HalcyteSharedWindows");
  }

  // The pool's retirement finishes later: the next query finds it.
  f.warm.retirement->completed = true;
  done = false;
  failure = nullptr;
  spawn(session->waitForClosingVMResources(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // The clock stays still, so the wait has to succeed on its first look, without a poll interval.
  f.executor.runPending();
  EXPECT_TRUE(done);
  EXPECT_FALSE(failure);
  EXPECT_FALSE(session->warmVM());
}

TEST(BrowserSessionWindowTest, TheWindowSizeIsRememberedOnceTurnedOn) {
  SessionFixture f;
  auto session = f.make();
  session->window()->show();
  session->window()->resize(1100, 700);
  // Qt may deliver the resize through its event loop, which the fake executor does not run.
  QApplication::processEvents();
  EXPECT_FALSE(f.defaults.doubleValue(BrowserSession::kLastWidthKey));  // not turned on
  session->remembersWindowSize = true;
  session->window()->resize(1000, 700);
  QApplication::processEvents();
  EXPECT_EQ(f.defaults.doubleValue(BrowserSession::kLastWidthKey), 1000);
  // Asks for less than the minimum. The width stored has to be the one the window really took, at
  // least 800, and not the 700 requested.
  session->window()->resize(700, 500);  // the display area keeps its minimum
  QApplication::processEvents();
  EXPECT_GE(*f.defaults.doubleValue(BrowserSession::kLastWidthKey), 800);
  spawn(session->teardown());
  f.executor.advance(1s);
}

// The size stored is the size restored: with the application's menu bar in
// the window, a window reopened at the remembered size keeps it launch after
// launch instead of losing the menu bar's height each time.
TEST(BrowserSessionWindowTest, TheRememberedSizeSurvivesRelaunchesWithAMenuBar) {
  SessionFixture f;
  f.defaults.set(BrowserSession::kLastWidthKey, 1000);
  f.defaults.set(BrowserSession::kLastHeightKey, 700);
  std::optional<QSize> expected;
  // The defaults live outside the loop, so each launch starts from the size the one before it
  // stored. Any height lost per launch would add up and show by the second pass.
  for (int launch = 0; launch < 3; ++launch) {
    auto session = f.make();
    session->enableWindowSizeMemory(f.defaults);  // as the delegate registers a window
    auto* bar = new QMenuBar(session->window());
    bar->addMenu("File");
    session->window()->setMenuBar(bar);  // as the main menu attaches after show()
    session->window()->show();
    QApplication::processEvents();
    // Growing by one pixel and shrinking back forces a size change to be stored while leaving the
    // window as it was.
    session->window()->resize(session->window()->size() + QSize(0, 1));  // the user drags the edge
    session->window()->resize(session->window()->size() - QSize(0, 1));
    QApplication::processEvents();
    QSize size = session->window()->size();
    // A small screen may not fit 1000 by 700, so the first launch's actual size is the reference
    // for the later ones.
    if (!expected) expected = size;  // the first launch's, within this screen
    EXPECT_EQ(size, *expected) << "launch " << launch;
    EXPECT_EQ(f.defaults.doubleValue(BrowserSession::kLastWidthKey), size.width()) << "launch " << launch;
    EXPECT_EQ(f.defaults.doubleValue(BrowserSession::kLastHeightKey), size.height()) << "launch " << launch;
    session->window()->hide();
    spawn(session->teardown());
    f.executor.advance(1s);
  }
}

}  // namespace
}  // namespace halcyte
