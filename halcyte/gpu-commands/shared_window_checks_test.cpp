// gpu-browser's checks of a shared browser VM's native windows, each driven
// on a manual clock over scripted sessions: the shared input check's events,
// timing, markers and failure lines; the menu check's New Window action and
// root close; the tab tear-off and history-completion checks' passes and
// failures, the click check's verdict among them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <sstream>

#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/gpu-commands/history_completion_check.h"
#include "halcyte/gpu-commands/shared_input_check.h"
#include "halcyte/gpu-commands/shared_menu_check.h"
#include "halcyte/gpu-commands/tab_tear_off_check.h"
#include "halcyte/text-input/cjk_input_view.h"
#include "testing/captured_stream.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

using Log = std::vector<std::string>;

// The view at a window's centre: logs what reaches it, with the time in seconds.
class InputTarget final : public QWidget {
 public:
  // The log is shared with the session that owns this view, so the timed lines of the view and the
  // untimed ones of the session form one sequence that a test can compare as a whole.
  InputTarget(MainExecutor& clock, std::shared_ptr<Log> log, std::string name)
      : clock_(clock), log_(std::move(log)), name_(std::move(name)) {
    // Without tracking, Qt drops a move that has no button held, and the move before each press
    // would be missing from the log.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override { note("press", e->position()); }
  void mouseReleaseEvent(QMouseEvent* e) override { note("release", e->position()); }
  void mouseMoveEvent(QMouseEvent* e) override { note("move", e->position()); }
  void keyPressEvent(QKeyEvent* e) override { note("key " + e->text().toStdString()); }
  void keyReleaseEvent(QKeyEvent* e) override { note("keyup " + e->text().toStdString()); }
  void wheelEvent(QWheelEvent* e) override {
    note("wheel " + std::to_string(e->pixelDelta().y()) + (e->phase() == Qt::ScrollUpdate ? " update" : " other"),
         e->position());
  }

 private:
  // Positions are in the view's own coordinates and cut to whole points, so 100.7,45.2 is logged
  // as 100,45. Key events pass no position.
  void note(const std::string& what, std::optional<QPointF> at = std::nullopt) {
    std::string line = at ? what + " " + std::to_string(int(at->x())) + "," + std::to_string(int(at->y())) : what;
    log_->push_back(seconds() + " " + name_ + " " + line);
  }
  // Reads the absolute clock, not the time since a check began. to_string gives six decimals and
  // the first five characters are kept: 25 s becomes "25.000000" and then "25.00", while 100 s or
  // more would keep one decimal.
  std::string seconds() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count() / 1000.0)
        .substr(0, 5);
  }
  MainExecutor& clock_;
  std::shared_ptr<Log> log_;
  std::string name_;
};

// A window of a shared VM whose self-checks answer as scripted.
class CheckSession final : public BrowserSession {
 public:
  // The margins are zero, so a position in the content widget is the same position in the view.
  // The parameter has been moved from by the time the body runs, which is why the view's name
  // comes from this->name.
  CheckSession(MainExecutor& executor, std::shared_ptr<Log> log, std::string name)
      : BrowserSession(executor, std::nullopt, std::nullopt), name(std::move(name)), log_(std::move(log)) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    target = new InputTarget(executor, log_, this->name);
    layout->addWidget(target);
    setVMView(content);
    window()->resize(800, 600);
  }

  bool hasSharedOwner() const override { return shared; }
  Task<void> teardown() override { co_return; }
  void show() override { window()->show(); }
  void navigateTo(const std::string&) override {}
  void startSharedWindows(bool, std::function<void(std::shared_ptr<BrowserSession>)>) override {}
  void pushMTLSMaterial(const ManagedMTLSMaterial&) override {}
  // Null until a test sets model, which makes this a window without native chrome.
  NativeTabBarModel* nativeTabBar() const override { return model.get(); }
  void createSharedWindow(const std::string& url) override { note("new window " + url); }
  void performNativeChromeShortcut(const std::string& name) override { note("shortcut " + name); }
  void setConfirmed(bool value) override {
    confirmed = value;
    note("confirmed");
  }
  std::int64_t graphicsPresentedFrameCount() const override { return frames; }
  Task<bool> checkLiquidClicks(std::string title) override {
    note("clicks " + title);
    co_return clicksPass;
  }
  // Logs the drag, then runs onDrag, then picks the tab ID, so a hook can open a window before the
  // caller gets the result. A cancelled drag answers cancelledTab and a real one draggedTab; both
  // are "tab-7" unless a test sets them apart.
  Task<std::string> checkLiquidTabDrag(std::string title, bool cancel, std::optional<std::string> draft) override {
    note(std::string("drag ") + (cancel ? "cancel " : "") + title + (draft ? " draft=" + *draft : ""));
    if (onDrag) onDrag(cancel, draft);
    co_return cancel ? cancelledTab : draggedTab;
  }
  // Compares with this window's own draggedTab, not the source's, so a child left at its default
  // takes only "tab-7". The window the tab came from cannot claim it.
  bool hasDetachedTab(const std::string& tabID, const BrowserSession& from) const override {
    return detached && tabID == draggedTab && &from != this;
  }
  Task<std::string> checkNativeHistoryCompletion(std::string prefix) override {
    note("history " + prefix);
    if (!completion) throw std::runtime_error("no completion in " + name);
    co_return *completion;
  }

  void note(const std::string& what) { log_->push_back(name + " " + what); }

  std::string name;
  InputTarget* target = nullptr;
  bool shared = true;
  bool confirmed = false;
  bool clicksPass = true;
  bool detached = false;
  std::int64_t frames = 1;
  std::string cancelledTab = "tab-7", draggedTab = "tab-7";
  std::optional<std::string> completion;
  std::unique_ptr<NativeTabBarModel> model;
  std::function<void(bool cancel, const std::optional<std::string>& draft)> onDrag;

 protected:
  void disconnectVMView(QWidget&) override {}
  void dropWindowDelegate() override {}

 private:
  std::shared_ptr<Log> log_;
};

// Members are initialised in the order they are declared: clock and log must come before primary,
// because make uses both, and clock before console.
struct SharedChecks : ::testing::Test {
  testing::FakeMainExecutor clock;
  std::unique_ptr<testing::CapturedStream> out = std::make_unique<testing::CapturedStream>();
  UserDefaults defaults{std::filesystem::path()};
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<CheckSession> primary = make("root");
  std::shared_ptr<SharedWindowCheckContext::Sessions> shared = std::make_shared<SharedWindowCheckContext::Sessions>();
  std::shared_ptr<SerialWaiter> console = SerialWaiter::create(clock);
  bool vmRunning = true;
  CancellationToken cancel;

  std::shared_ptr<CheckSession> make(std::string name) {
    auto session = std::make_shared<CheckSession>(clock, log, std::move(name));
    session->show();
    return session;
  }
  std::shared_ptr<CheckSession> addWindow(std::string name) {
    auto session = make(std::move(name));
    shared->push_back(session);
    return session;
  }
  // Copies the pointers to primary and console, the token and the current output file, so a test
  // replaces those first and calls this afterwards. The window list and vmRunning stay live: the
  // list is shared and the flag is read through `this` on each call.
  SharedWindowCheckContext context() {
    return {clock, out->file(), primary, shared, console, [this] { return vmRunning; }, cancel};
  }

  // Runs `task` to its end, turning the clock 10 ms at a time; `at` runs
  // once per step with the seconds passed. The error's description, or "".
  template <class T>
  std::string drive(Task<T> task, std::function<void(double)> at = {}) {
    bool done = false;
    std::string error;
    spawn(std::move(task), [&](std::optional<T>, std::exception_ptr e) {
      done = true;
      if (e) error = errorDescription(e);
    });
    const auto start = clock.now();
    while (!done) {
      // The limit is in the test clock's time, which the loop moves itself, so a check that hangs
      // fails after about 20,000 steps instead of blocking the test run.
      if (clock.now() - start > 200s) throw std::runtime_error("the check did not end");
      clock.advance(10ms);
      QCoreApplication::processEvents();
      if (at) at(std::chrono::duration<double>(clock.now() - start).count());
    }
    return error;
  }
  // A void task has no value for the optional that the template's callback takes, so it is wrapped
  // in one that yields true. The inner task is a by-value parameter and so lives in the wrapper's
  // frame; an exception passes through the co_await to the same error path.
  std::string drive(Task<void> task, std::function<void(double)> at = {}) {
    auto wrapped = [](Task<void> inner) -> Task<bool> {
      co_await inner;
      co_return true;
    };
    return drive(wrapped(std::move(task)), std::move(at));
  }

  // Replaces the stream, so markers() sees what is printed from here on. A context built earlier
  // still holds the old stream's file.
  void clearOutput() { out = std::make_unique<testing::CapturedStream>(); }
  std::vector<std::string> markers() {
    std::vector<std::string> found;
    std::istringstream text(out->text());
    for (std::string line; std::getline(text, line);)
      if (line.rfind("HALCYTE_", 0) == 0) found.push_back(line);
    return found;
  }
};

// ------------------------------------------------------------- shared input

// A guest ready after 10 s: the input starts at 25 s; each window gets a
// click 100/45 points into its centre view, its letter, its composed text
// and a precise upward scroll; then the new tab and the two direct closes.
TEST_F(SharedChecks, InputReachesBothWindowsOnItsScheduleThenTheLifecycle) {
  auto second = addWindow("child");
  std::vector<std::string> committed;
  // Each window gets a composition view that records what it sends. One vector serves both, so the
  // index of a message shows the order: the root is served first and its text is committed[0].
  for (auto& session : {primary, second}) {
    auto* view = new CJKInputView(session->window()->centralWidget(), session->window());
    view->setOnSendMessage([&committed](const nlohmann::json& message) { committed.push_back(message.dump()); });
    // The keyboard is with the VM view, as in a browser window.
    session->target->setFocus();
  }
  bool printed = false;
  auto check = SharedInputCheck::run(context(), {true, true});
  EXPECT_EQ(drive(std::move(check),
                  [&](double seconds) {
                    if (!printed && seconds >= 10) {
                      // A line comes before the marker, so the marker has to be found at the start
                      // of a later line. Fed at 10 s, it puts the first click at 25 s.
                      console->feed("boot\nHALCYTE_SHARED_LIFECYCLE_PASS {\"phase\": \"prepare\", \"windows\": 2}\n");
                      printed = true;
                    }
                  }),
            "");
  // Each window takes two steps, 2 s apart: the click, then the key and the wheel. That gives 25
  // and 27 s for the root, 29 and 31 s for the child. The last three lines come from the sessions
  // and carry no time; the shortcut goes to the child, and the root is confirmed before it.
  const Log expected{
      "25.00 root move 100,45",
      "25.00 root press 100,45",
      "25.00 root release 100,45",
      "27.00 root key a",
      "27.00 root keyup a",
      "27.00 root wheel -240 update 100,45",
      "29.00 child move 100,45",
      "29.00 child press 100,45",
      "29.00 child release 100,45",
      "31.00 child key b",
      "31.00 child keyup b",
      "31.00 child wheel -240 update 100,45",
      "child shortcut t",
      "root confirmed",
      "child confirmed",
  };
  EXPECT_EQ(*log, expected);
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_NE(committed[0].find("日本"), std::string::npos) << committed[0];
  EXPECT_NE(committed[1].find("中文"), std::string::npos) << committed[1];
  EXPECT_EQ(markers(), (std::vector<std::string>{
                           "HALCYTE_SHARED_HOST_INPUT_SENT window=0 target=InputTarget",
                           "HALCYTE_SHARED_HOST_INPUT_SENT window=1 target=InputTarget",
                           "HALCYTE_SHARED_HOST_NEW_TAB_SENT",
                           "HALCYTE_SHARED_HOST_PRIMARY_CLOSE_SENT",
                           "HALCYTE_SHARED_HOST_LAST_CLOSE_SENT",
                       }));
  EXPECT_FALSE(primary->window()->isVisible());
  EXPECT_FALSE(second->window()->isVisible());
}

// Each failure prints the failure line with its message and ends the check
// with that error; without the composition part no composition view is needed.
// The fixture counts only as a line beginning with its marker, however much
// console output followed it, and never as a line that quotes it.
TEST_F(SharedChecks, InputFailuresArePrintedAndReturned) {
  const std::string ready = "HALCYTE_SHARED_LIFECYCLE_PASS {\"phase\": \"prepare\"}\n";
  const std::string noFixture = "Guest fixture preparation failed; native input and lifecycle actions canceled";
  struct Row {
    const char* name;
    std::size_t windows;
    bool composition, lifecycle;
    std::string console;
    bool cancelAt40s;
    std::string error;
  } rows[] = {
      {"no fixture", 2, false, false, "", false, noFixture},
      {"a line quoting the marker", 2, false, false, "sh: waiting for " + ready, false, noFixture},
      {"three windows", 3, false, false, ready, false, "Expected two native windows for input check"},
      {"no composition view", 2, true, false, ready, false, "Missing native composition client"},
      {"without composition", 2, false, false, ready, false, ""},
      {"the marker, then 5 KB of output", 2, false, false, ready + std::string(5000, '.') + "\n", false, ""},
      {"the run ends in the lifecycle", 2, false, true, ready, true, "The shared input check was cancelled"},
  };
  // The rows share one fixture, so each starts with an empty list and log and a new stream, token
  // and console; a cancelled token or a recorded marker would otherwise carry over to the next
  // row.
  for (auto& row : rows) {
    shared->clear();
    log->clear();
    clearOutput();
    cancel = CancellationToken();
    console = SerialWaiter::create(clock);
    // Must come before feed: the marker arrives before the check exists, and the record is what
    // keeps it for the check to find.
    console->startLineRecord();  // as the run does from the claim on
    console->feed(row.console);  // before the check starts
    for (std::size_t i = 1; i < row.windows; ++i) addWindow("w" + std::to_string(i));
    auto check = SharedInputCheck::run(context(), {row.composition, row.lifecycle});
    CancellationToken token = cancel;
    EXPECT_EQ(drive(std::move(check),
                    [&](double seconds) {
                      if (row.cancelAt40s && seconds >= 40 && !token.isCancelled()) token.cancel();
                    }),
              row.error)
        << row.name;
    const auto lines = markers();
    if (row.error.empty()) {
      EXPECT_EQ(lines.size(), 2u) << row.name;
      continue;
    }
    ASSERT_FALSE(lines.empty()) << row.name;
    EXPECT_EQ(lines.back(), "HALCYTE_SHARED_HOST_INPUT_FAILED " + row.error) << row.name;
    // These cases are refused before the first event. The other failures may come after some input
    // was sent, so the log is not checked for them.
    if (row.windows == 3 || row.error == noFixture) {
      EXPECT_TRUE(log->empty()) << row.name << ": nothing is sent";
    }
  }
}

// ------------------------------------------------------------- shared menu

// New Window, found by the menu's titles, reaches the shared window; the
// root close comes 15 s later without a confirmation. A run whose windows
// belong to no shared VM leaves the action unhandled.
TEST_F(SharedChecks, TheMenuSendsNewWindowToTheSharedVMAndClosesTheRoot) {
  addWindow("child");
  std::shared_ptr<SharedMenuCheck> kept;
  // drive drops a task's value, so this wrapper stores the check in kept. The lambda is named
  // because a coroutine reads its captures through the lambda object, which must outlive the task.
  // It calls context() anew each time, so the second run sees the replaced primary.
  auto check = [&]() -> Task<bool> {
    auto running = SharedMenuCheck::run(context(), true, false, defaults);
    kept = co_await running;
    co_return true;
  };
  std::optional<double> closedAt;
  EXPECT_EQ(drive(check(), [&](double seconds) {
              if (!closedAt && primary->confirmed) closedAt = seconds;
            }),
            "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*log, (Log{"child new window about:blank", "root confirmed"})) << "the newest shared window";
  EXPECT_EQ(markers(), (std::vector<std::string>{"HALCYTE_SHARED_MENU_ACTION_SENT", "HALCYTE_SHARED_OLDEST_WINDOW_CLOSED"}));
  ASSERT_TRUE(closedAt);
  // The action goes at 25 s and the close 15 s after it. The clock moves in 10 ms steps and the
  // callback sees a change at the end of a step, hence the tolerance.
  EXPECT_NEAR(*closedAt, 40.0, 0.02);
  EXPECT_FALSE(primary->window()->isVisible());

  // Now the primary is the one window and reports no shared owner. The check stops at the refused
  // action: the empty log shows that neither a new window nor the root's confirmation followed.
  primary = make("own");
  primary->shared = false;
  shared->clear();
  log->clear();
  clearOutput();
  EXPECT_EQ(drive(check()), "File New Window action failed");
  EXPECT_TRUE(log->empty());
  EXPECT_TRUE(markers().empty());
}

// ------------------------------------------------------------- tab tear-off

// The cancelled drag, the real one with its draft, the torn-off window
// turning up and taking the draft, the source closed: both pass markers.
TEST_F(SharedChecks, TearOffPassesWhenTheTabMovesWithItsDraftAndSurvivesTheSource) {
  // Declared outside the hook because the timers use it by reference seconds after the hook has
  // returned.
  std::shared_ptr<CheckSession> child;
  primary->onDrag = [&](bool cancel, const std::optional<std::string>&) {
    if (cancel) return;
    child = addWindow("child");
    child->model = std::make_unique<NativeTabBarModel>(clock);
    // The guest moves the tab a moment later; the draft follows after that.
    clock.startTimer(3s, [&] { child->detached = true; });
    // By now the window has held the tab for 2 s without the draft, so the check must wait for the
    // address and not read it just once.
    clock.startTimer(5s, [&] { child->model->setPendingAddress(TabTearOffCheck::draftText); });
  };
  EXPECT_EQ(drive(TabTearOffCheck::run(context(), true)), "");
  EXPECT_EQ(*log, (Log{"root clicks LIQUID DETACH SENTINEL", "root drag cancel LIQUID DETACH SENTINEL",
                       "root drag LIQUID DETACH SENTINEL draft=" + std::string(TabTearOffCheck::draftText)}));
  EXPECT_EQ(markers(), (std::vector<std::string>{
                           "HALCYTE_LIQUID_TAB_DETACH_PASS target=tab-7 sameVM=true libraryDrag=true "
                           "escapeCancel=true draft=true",
                           "HALCYTE_LIQUID_SOURCE_CLOSE_PASS",
                       }));
  EXPECT_FALSE(primary->window()->isVisible()) << "the source was closed";
  EXPECT_FALSE(primary->confirmed) << "through its close path, not a forced close";
}

// Each script breaks one step of an otherwise passing run, and the rows follow the check's own
// order: clicks, cancelled drag, tab identity, detach, draft, source close. A script runs once,
// before the check; what must happen during the check goes into onDrag.
TEST_F(SharedChecks, TearOffFailures) {
  struct Row {
    const char* name;
    std::function<void(CheckSession& root, SharedChecks& t)> script;
    std::string error;
  } rows[] = {
      {"a failed click check",
       [](CheckSession& root, SharedChecks&) { root.clicksPass = false; },
       "Native tab click check failed"},
      {"Escape detached the tab",
       [](CheckSession& root, SharedChecks& t) {
         root.onDrag = [&t](bool, const std::optional<std::string>&) { t.addWindow("stray"); };
       },
       "Escape unexpectedly detached tab"},
      {"another target", [](CheckSession& root, SharedChecks&) { root.draggedTab = "tab-8"; },
       "Cancel changed target identity"},
      {"no window takes the tab",
       [](CheckSession& root, SharedChecks& t) {
         // A window does open, but its detached flag stays false, so it does not claim the tab and
         // the check waits until its limit.
         root.onDrag = [&t](bool cancel, const std::optional<std::string>&) {
           if (!cancel) t.addWindow("child");
         };
       },
       "Native tab detach did not converge"},
      {"the draft is lost",
       [](CheckSession& root, SharedChecks& t) {
         root.onDrag = [&t](bool cancel, const std::optional<std::string>&) {
           if (cancel) return;
           auto child = t.addWindow("child");
           child->detached = true;
           child->model = std::make_unique<NativeTabBarModel>(t.clock);
           child->model->setPendingAddress("typed elsewhere");
         };
       },
       "Address draft lost in detach: typed elsewhere"},
      {"no native chrome",
       [](CheckSession& root, SharedChecks& t) {
         root.onDrag = [&t](bool cancel, const std::optional<std::string>&) {
           if (!cancel) t.addWindow("child")->detached = true;
         };
       },
       "Address draft lost in detach: nil"},
      {"closing the source stops the VM",
       [](CheckSession& root, SharedChecks& t) {
         root.onDrag = [&t](bool cancel, const std::optional<std::string>&) {
           if (cancel) return;
           auto child = t.addWindow("child");
           child->detached = true;
           child->model = std::make_unique<NativeTabBarModel>(t.clock);
           child->model->setPendingAddress(TabTearOffCheck::draftText);
         };
         // Off from the start, yet the check gets through the tear-off and fails after the source
         // close, which shows where it looks at the VM's state.
         t.vmRunning = false;
       },
       "Closing source stopped detached window"},
  };
  for (auto& row : rows) {
    primary = make("root");
    shared->clear();
    log->clear();
    clearOutput();
    vmRunning = true;
    row.script(*primary, *this);
    const auto start = clock.now();
    EXPECT_EQ(drive(TabTearOffCheck::run(context(), true)), row.error) << row.name;
    // The clock runs on from row to row, so the time is measured from this row's start. The check
    // gives up 42.4 s in, give or take 50 ms.
    if (std::string(row.name) == "no window takes the tab") {
      EXPECT_NEAR(std::chrono::duration<double>(clock.now() - start).count(), 22.4 + 20, 0.05);
    }
    // Only the tear-off itself passed before the source was closed.
    std::size_t passes = 0;
    for (auto& line : markers()) passes += line.find("_PASS") != std::string::npos;
    EXPECT_EQ(passes, row.error == "Closing source stopped detached window" ? 1u : 0u) << row.name;
  }
}

// ------------------------------------------------------------- history

TEST_F(SharedChecks, HistoryCompletionOfTheChildThenTheRoot) {
  // The list is still empty here. The run ends before the root is asked for anything, as the log
  // compared below holds the next run's two lines alone.
  EXPECT_EQ(drive(HistoryCompletionCheck::run(context())), "Missing history test child");
  auto child = addWindow("child");
  child->completion = "127.0.0.1:8766/first.html";
  primary->completion = "127.0.0.1:8766/fixture";
  EXPECT_EQ(drive(HistoryCompletionCheck::run(context())), "");
  EXPECT_EQ(*log, (Log{"child history 127.0.0.1:8766/fi", "root history 127.0.0.1:8766/fi"}));
  EXPECT_EQ(markers(), (std::vector<std::string>{"HALCYTE_NATIVE_HISTORY_COMPLETION_PASS "
                                                 "child=127.0.0.1:8766/first.html root=127.0.0.1:8766/fixture"}));
  // A window's error ends the check as it stands.
  clearOutput();
  // The root still has its completion, but the child is asked first and its exception ends the
  // check, so no partial pass is printed.
  child->completion.reset();
  EXPECT_EQ(drive(HistoryCompletionCheck::run(context())), "no completion in child");
  EXPECT_TRUE(markers().empty());
}

}  // namespace
}  // namespace halcyte
