/*
 * Drives a SharedBrowserVMOwner through preparation, window adoption, creation, tear-off,
 * resizing, closing and shutdown, with the guest's controller, the VM, the display and the windows
 * all faked. make() builds a fresh set of fakes and an owner, begin() queues the preparation, and
 * a test then acts on the owner or on the hooks it installed in a window. Work runs when the
 * executor is pumped, so a test changes the controller's model first, pumps with idle(), and then
 * reads the logged requests, the alerts and the windows' counters. Timers need advance() before
 * the pumping.
 */
#include "halcyte/session/shared_browser_vm_owner.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <thread>

#include "Platform/core/log.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_output_session.h"
#include "testing/fake_session_machine.h"
#include "testing/scripted_shared_window_controller.h"

namespace halcyte {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Controller = testing::ScriptedSharedWindowController;
using Owner = SharedBrowserVMOwner;

// One host window as the owner sees it, recording what the owner does to it.
class FakeWindow final : public SharedWindowSession {
 public:
  FakeWindow(MainExecutor& executor, std::optional<std::int64_t> id) : id(id), model(executor) {}

  std::optional<std::int64_t> sharedWindowID() const override { return id; }
  void setSharedWindowID(std::optional<std::int64_t> value) override { id = value; }
  bool isClosing() const override { return closing; }
  void setClosingFlag(bool value) override { closing = value; }
  void markVMCleanupStarted() override { cleanupStarted = true; }
  void setSharedOwner(std::shared_ptr<SharedBrowserVMOwner> value) override { owner = std::move(value); }
  std::shared_ptr<SharedBrowserVMOwner> sharedOwner() const override { return owner; }
  QWidget* sharedWindow() const override { return widget.get(); }
  bool isKeyWindow() const override { return key; }
  std::int64_t displayWidth() const override { return width; }
  std::int64_t displayHeight() const override { return height; }
  std::int64_t nativeChromeInset() const override { return inset; }
  // Counts holds instead of tracking their ids, so the tests can check that begun and ended
  // balance but not which hold was ended.
  std::optional<UUID> beginSharedDesktopResize() override {
    ++holdsBegun;
    return UUID::random();
  }
  void endSharedDesktopResize(const UUID&) override { ++holdsEnded; }
  NativeTabBarModel* sharedTabModel() const override { return nativeChrome ? &model : nullptr; }
  void scopeTabBridge(std::int64_t windowID, std::function<void(std::int64_t, std::function<void()>)> g) override {
    scopedTo = windowID;
    gate = std::move(g);
  }
  void installSharedInput(InputHooks value) override { hooks = std::move(value); }
  std::optional<std::pair<QSizeF, double>> frameViewGeometry() const override { return geometry; }
  void showSharedWindow() override { shown = true; }
  // Sets closing as well as counting, so a window that was taken off the screen also reads as
  // closing. The count lets a test tell one removal from two.
  void closeSharedView() override {
    closing = true;
    ++closedViews;
  }
  Task<void> teardownRoot() override {
    ++teardowns;
    co_return;
  }

  // Makes the first id the active tab. This fills the host's tab bar alone; the guest's idea of
  // the same tabs lives in the controller model's targetIds and has to be set to match.
  void setTabs(std::vector<std::string> ids) {
    std::vector<TabInfo> tabs;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      TabInfo tab;
      tab.id = ids[i];
      tab.title = "Tab " + ids[i];
      tab.url = "https://example.test/" + ids[i];
      tab.active = i == 0;
      tabs.push_back(tab);
    }
    model.setTabs(tabs);
  }

  std::optional<std::int64_t> id;
  bool closing = false, cleanupStarted = false, key = false, shown = false, nativeChrome = true;
  // Forms a reference cycle with the owner, which holds its windows too. Tests read an empty
  // pointer here as proof that a close let go of the owner.
  std::shared_ptr<SharedBrowserVMOwner> owner;
  // A real widget, so a QApplication has to exist before the fixture creates a window.
  std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
  // The inset is added to the height of the guest output: 800 + 90 gives the 890 seen in the
  // published topologies.
  std::int64_t width = 1280, height = 800, inset = 90;
  int holdsBegun = 0, holdsEnded = 0, closedViews = 0, teardowns = 0;
  // No test sets this, so frameViewGeometry() reports no geometry.
  std::optional<std::pair<QSizeF, double>> geometry;
  // Mutable because sharedTabModel() is const in the interface yet hands out a pointer through
  // which the model can be changed.
  mutable NativeTabBarModel model;
  std::optional<std::int64_t> scopedTo;
  std::function<void(std::int64_t, std::function<void()>)> gate;
  InputHooks hooks;
};

// Filled with designated initializers, which must follow the declaration order, so a new field's
// position matters to callers that name several fields.
struct Options {
  std::int64_t scanouts = 3;
  bool attachController = true;
  std::int64_t rootWidth = 1280, rootHeight = 800, rootInset = 90;
  std::int64_t displayScale = 1;
  bool offersOutputs = true;
};

// A graphics session that reports a capacity but does not have the output interface of
// FakeOutputSession. Preparation must refuse it with error 6 even though the number of outputs is
// right.
class PlainGraphics final : public HostGraphicsSession {
 public:
  explicit PlainGraphics(std::int64_t outputs) : outputs_(outputs) {}
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return outputs_; }
  void stop() override {}

 private:
  std::int64_t outputs_;
};

class SharedBrowserVMOwnerTest : public ::testing::Test {
 protected:
  // May run several times in one test. It first breaks the old owner's cycle, then resets the
  // model and the request log, and builds a new machine, root and owner. It does not reset a
  // controller script or the alerts already shown, so tests that loop clear those themselves.
  // Changes to the model must come after this call, or the reset wipes them.
  void make(Options options = {}) {
    drop();
    children.clear();
    controller.clearLog();
    controller.withModel([](Controller::Model& m) { m = Controller::Model{}; });
    machine = std::make_shared<testing::FakeSessionMachine>();
    // Without this the machine's sockets have no controller behind them, which is how a test plays
    // a guest whose controller is not up yet. It can be attached later.
    if (options.attachController) controller.attach(machine->sockets);
    controller.withModel([&](Controller::Model& m) {
      m.outputs.clear();
      for (std::int64_t i = 0; i < options.scanouts; ++i) m.outputs.push_back({i, "Virtual-" + std::to_string(i + 1)});
      // Window 1 exists in the guest but is bound to no output. The root starts without an id and
      // takes this one during preparation; its tabs below are the same t1 and t2.
      m.windows = {{1, std::nullopt, {"t1", "t2"}}};
    });
    gpu = std::make_shared<testing::FakeOutputSession>(options.scanouts);
    WarmVM warm;
    warm.vm = machine;
    warm.graphicsSession = options.offersOutputs ? std::shared_ptr<HostGraphicsSession>(gpu)
                                                 : std::make_shared<PlainGraphics>(options.scanouts);
    alerts.holdSheets(true);
    root = std::make_shared<FakeWindow>(executor, std::nullopt);
    root->width = options.rootWidth;
    root->height = options.rootHeight;
    root->inset = options.rootInset;
    root->setTabs({"t1", "t2"});
    Owner::Environment env{executor, alerts};
    env.displayScale = options.displayScale;
    // Children are kept in creation order, so openWindow() can return the newest one and drop()
    // can reach each of them.
    env.makeChild = [this](std::int64_t windowID, std::shared_ptr<HostGraphicsSession>) {
      auto child = std::make_shared<FakeWindow>(executor, windowID);
      children.push_back(child);
      return child;
    };
    env.printLine = [this](const std::string& line) { printed.push_back(line); };
    // A fixed screen makes the placement of torn-off windows independent of the display the tests
    // run on.
    env.screenArea = [](QPointF, QWidget*) { return std::optional<QRect>(QRect(0, 0, 1920, 1080)); };
    owner = Owner::create(env, root, warm, machine->sockets);
  }

  // Breaks the owner's cycle with its windows, whatever a test left.
  void drop() {
    if (root) root->owner.reset();
    for (auto& child : children) child->owner.reset();
  }
  // The owner's end cancels its reconciliation loop, whose last step runs on
  // the executor: it runs here, so that the loop's frame is freed.
  void TearDown() override {
    drop();
    owner.reset();
    executor.runPending();
  }

  // Runs the executor's work before looking at the condition, so the condition sees its effects.
  // The limit counts real time, not the executor's, which the tests move with advance(); the short
  // sleep keeps the loop from spinning while an answer is awaited.
  template <class F>
  bool pumpUntil(F done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      executor.runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits for the owner's queue to empty. A resize still waiting out its debounce does not count
  // as draining, so time must be advanced first and idle() called after. A failed ASSERT here
  // leaves this helper but not the calling test.
  void idle() { ASSERT_TRUE(pumpUntil([&] { return !owner->isDraining(); })); }
  void prepare() {
    owner->begin();
    idle();
    ASSERT_TRUE(owner->prepared());
  }
  // Keeps the order of sending, so an index or back() picks a particular request of that kind.
  // Earlier requests count too unless the test calls clearLog() first.
  std::vector<json> requests(const std::string& command) {
    std::vector<json> found;
    for (const auto& r : controller.requests()) {
      if (r.value("cmd", "") == command) found.push_back(r);
    }
    return found;
  }
  // Also checks the title of each alert on the way, so a test that compares the texts has checked
  // the titles as well.
  std::vector<std::string> alertTexts() {
    std::vector<std::string> texts;
    for (const auto& shown : alerts.shown()) {
      EXPECT_EQ(shown.alert.messageText, "Shared browser window");
      texts.push_back(shown.alert.informativeText);
    }
    return texts;
  }
  // A child window on the next free output, made through "create".
  std::shared_ptr<FakeWindow> openWindow() {
    auto before = children.size();
    owner->createWindow("about:blank");
    idle();
    EXPECT_EQ(children.size(), before + 1);
    return children.size() > before ? children.back() : nullptr;
  }

  // Declared ahead of the windows and the owner, which were built on it: members are destroyed in
  // reverse order, so the executor and the alerts outlast them.
  testing::FakeMainExecutor executor;
  testing::FakeAlertPresenter alerts;
  std::shared_ptr<testing::FakeSessionMachine> machine;
  Controller controller;
  std::shared_ptr<testing::FakeOutputSession> gpu;
  std::shared_ptr<FakeWindow> root;
  std::vector<std::shared_ptr<FakeWindow>> children;
  std::vector<std::string> printed;
  std::shared_ptr<Owner> owner;
};

// ---- Preparation, topology and queue ----

TEST_F(SharedBrowserVMOwnerTest, PreparationBindsTheRootAndPublishesItsOutput) {
  make();
  // The root is bound to the owner at creation, before begin() has run.
  EXPECT_EQ(root->owner, owner);
  prepare();
  auto lists = requests("list");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0]["expectedScanouts"], 3);
  EXPECT_EQ(lists[0]["rootPixelLimit"], 67108864);
  auto attach = requests("attachPrimary");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["windowId"], 1);
  EXPECT_EQ(attach[0]["scanout"], 0);
  // Each topology lists every output, not just those in use. Unused ones are disabled and carry a
  // 128 by 128 placeholder size, and only the bound output names a window.
  EXPECT_EQ(attach[0]["topology"],
            json::parse(R"([{"scanout":0,"output":"Virtual-1","x":0,"y":0,"width":1280,"height":890,"enabled":true,
                "windowId":1},{"scanout":1,"output":"Virtual-2","x":0,"y":0,"width":128,"height":128,"enabled":false},
                {"scanout":2,"output":"Virtual-3","x":0,"y":0,"width":128,"height":128,"enabled":false}])"));
  EXPECT_EQ(root->id, 1);
  EXPECT_EQ(root->scopedTo, 1);
  EXPECT_TRUE(owner->supportsTabDetach());
  EXPECT_TRUE(owner->supportsTerminalShutdown());
  EXPECT_TRUE(root->hooks.detach);
  // Each hold on the desktop size taken during preparation must have been released by its end, or
  // the window would stay frozen.
  EXPECT_EQ(root->holdsBegun, root->holdsEnded);
  EXPECT_GE(root->holdsBegun, 1);
}

TEST_F(SharedBrowserVMOwnerTest, PreparationRetriesUntilTheControllerListens) {
  make({.attachController = false});
  owner->begin();
  // Two seconds of failed attempts. Each round lets the attempt under way finish before time moves
  // on, and idle() cannot be used because the preparation is still being retried.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pumpUntil([&] { return !owner->controller().busy(); }));
    executor.advance(250ms);
  }
  EXPECT_FALSE(owner->prepared());
  controller.attach(machine->sockets);
  executor.advance(250ms);
  idle();
  EXPECT_TRUE(owner->prepared());
}

TEST_F(SharedBrowserVMOwnerTest, PreparationGivesUpAfter45SecondsWithTheLastRefusal) {
  make();
  // More refusals than the preparation can use up: at one attempt per 0.25 s, 45 s takes about 180
  // of them. The loop below allows 200 rounds, or 50 s, so it passes the deadline but still ends
  // if the owner never gives up.
  controller.withModel([](Controller::Model& m) { m.refusals["list"] = std::vector<std::string>(400, "controller busy"); });
  owner->begin();
  for (int i = 0; i < 200 && owner->isDraining(); ++i) {
    ASSERT_TRUE(pumpUntil([&] { return !owner->controller().busy(); }));
    executor.advance(250ms);
  }
  idle();
  EXPECT_FALSE(owner->prepared());
  // The user sees the controller's own last words rather than a general timeout message.
  EXPECT_EQ(alertTexts(), std::vector<std::string>{"controller busy"});
  EXPECT_TRUE(requests("attachPrimary").empty());
}

TEST_F(SharedBrowserVMOwnerTest, RestoringSessionSettlesAfterAQuietSecond) {
  make();
  owner->restoringSession = true;
  owner->begin();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pumpUntil([&] { return !owner->controller().busy(); }));
    executor.advance(250ms);
  }
  idle();
  ASSERT_TRUE(owner->prepared());
  // The first good reply and four more 0.25 s apart (then a quiet second has
  // passed), before the reconciliation's own list.
  auto commands = controller.commands();
  auto attach = std::find(commands.begin(), commands.end(), "attachPrimary");
  EXPECT_EQ(std::count(commands.begin(), attach, "list"), 5);
}

TEST_F(SharedBrowserVMOwnerTest, PreparationChecksEachFieldOfTheList) {
  struct Case {
    const char* name;
    Options options;
    std::function<void(Controller::Model&)> change;
    int code;
  };
  // With three outputs the valid numbers are 0 to 2, so 3 is out of range, and a second 0 is
  // caught by the same error. The root budget case answers with half of the 67108864 that the
  // owner asks for.
  std::vector<Case> cases{
      {"one output", {.scanouts = 1}, [](Controller::Model&) {}, 3},
      {"root budget", {}, [](Controller::Model& m) { m.rootPixelLimit = 33554432; }, 10},
      {"too few outputs", {}, [](Controller::Model& m) { m.outputs.pop_back(); }, 4},
      {"scanout out of range", {}, [](Controller::Model& m) { m.outputs.back().first = 3; }, 5},
      {"one output named twice", {}, [](Controller::Model& m) { m.outputs.back().first = 0; }, 5},
      {"no output interface", {.offersOutputs = false}, [](Controller::Model&) {}, 6},
  };
  for (const auto& c : cases) {
    alerts = testing::FakeAlertPresenter();
    controller.clearLog();
    make(c.options);
    // Comes after make(), which resets the model, and before begin(), which reads it.
    controller.withModel(c.change);
    owner->begin();
    // No time is advanced here, so these failures must end the preparation at once. That differs
    // from a refused list, which is tried again every 0.25 s.
    idle();
    EXPECT_FALSE(owner->prepared()) << c.name;
    auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 1u) << c.name;
    EXPECT_EQ(texts[0], "The operation couldn't be completed. (HalcyteSharedWindows error " + std::to_string(c.code) + ".)")
        << c.name;
    // A single output is rejected before the controller is asked anything, since there would be no
    // room for a second window.
    if (c.code == 3) {
      EXPECT_TRUE(controller.requests().empty());
    }
    root->owner.reset();
  }
}

TEST_F(SharedBrowserVMOwnerTest, TopologyRoundsSizesAndFillsRows) {
  struct Case {
    std::int64_t width, height, inset, scale;
    json first, second;
  };
  // Widths go down to a multiple of 8, so 1283 becomes 1280. The height, inset included, must
  // divide by the display scale: 890 stays at scale 2 but becomes 888 at scale 3. Outputs sit side
  // by side while the row has room: two of 4096 fit, but two of 5000 do not, so the second starts
  // a new row at y 800.
  std::vector<Case> cases{
      {1283, 800, 90, 3, {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 888}},
       {{"x", 1280}, {"y", 0}, {"width", 1280}, {"height", 888}}},
      {1280, 800, 90, 2, {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 890}},
       {{"x", 1280}, {"y", 0}, {"width", 1280}, {"height", 890}}},
      {5000, 800, 0, 1, {{"x", 0}, {"y", 0}, {"width", 5000}, {"height", 800}},
       {{"x", 0}, {"y", 800}, {"width", 5000}, {"height", 800}}},
      {4096, 800, 0, 1, {{"x", 0}, {"y", 0}, {"width", 4096}, {"height", 800}},
       {{"x", 4096}, {"y", 0}, {"width", 4096}, {"height", 800}}},
  };
  for (const auto& c : cases) {
    controller.clearLog();
    make({.rootWidth = c.width, .rootHeight = c.height, .rootInset = c.inset, .displayScale = c.scale});
    prepare();
    ASSERT_TRUE(openWindow());
    auto created = requests("create");
    ASSERT_EQ(created.size(), 1u);
    // The create request already shows the new output enabled, because the guest needs it in the
    // layout before a window can be put there.
    const json& topology = created[0]["topology"];
    for (const char* key : {"x", "y", "width", "height"}) {
      EXPECT_EQ(topology[0][key], c.first[key]) << c.width << " " << key;
      EXPECT_EQ(topology[1][key], c.second[key]) << c.width << " " << key;
    }
    EXPECT_EQ(topology[1]["enabled"], true);
    EXPECT_FALSE(topology[1].contains("windowId"));  // not bound yet
    EXPECT_EQ(topology[2]["enabled"], false);
    root->owner.reset();
  }
}

TEST_F(SharedBrowserVMOwnerTest, QueueRunsInOrderAndCollapsesWaitingMotion) {
  make();
  prepare();
  std::vector<std::string> delivered;
  // Holds the queue for a second, so that the input below piles up behind it and can be collapsed.
  owner->enqueue(std::nullopt, [this]() -> Task<void> {
    auto pause = sleepFor(executor, 1s);
    co_await pause;
  });
  auto deliver = [&](std::string name) { return [&delivered, name] { delivered.push_back(name); }; };
  // The flag tells input that must be kept from motion that may be replaced. A motion replaces
  // only one waiting directly at the end of the queue: move 2 takes the place of move 1, but the
  // click stands between move 2 and move 3, so move 2 is still delivered before it.
  owner->queueForward(1, false, deliver("move 1"));
  owner->queueForward(1, false, deliver("move 2"));
  owner->queueForward(1, true, deliver("click"));
  owner->queueForward(1, false, deliver("move 3"));
  owner->queueForward(1, false, deliver("move 4"));
  // Starts the sleeping job first, so its timer exists when the time is advanced.
  executor.runPending();
  executor.advance(1s);
  idle();
  EXPECT_EQ(delivered, (std::vector<std::string>{"move 2", "click", "move 4"}));
  EXPECT_EQ(requests("focus").size(), 1u);
}

// ---- Reconciliation and adoption ----

TEST_F(SharedBrowserVMOwnerTest, ReconciliationAdoptsNewWindowsInIdOrder) {
  make();
  // The guest lists 7 before 3, yet 3 must be adopted first and so get the lower free output, 1.
  controller.withModel([](Controller::Model& m) {
    m.windows = {{1, 0, {"t1"}}, {7, std::nullopt, {"t7"}}, {3, std::nullopt, {"t3"}}};
  });
  std::vector<std::int64_t> created;
  owner->onWindowCreated = [&](Owner::SessionPtr s) { created.push_back(*s->sharedWindowID()); };
  prepare();
  EXPECT_EQ(created, (std::vector<std::int64_t>{3, 7}));
  ASSERT_EQ(owner->windows().size(), 3u);
  EXPECT_EQ(owner->windows().at(1)->sharedWindowID(), 3);
  EXPECT_EQ(owner->windows().at(2)->sharedWindowID(), 7);
  auto attach = requests("attachPrimary");
  ASSERT_EQ(attach.size(), 3u);
  EXPECT_EQ(attach[1]["windowId"], 3);
  EXPECT_EQ(attach[1]["scanout"], 1);
  EXPECT_EQ(attach[1]["topology"][1]["enabled"], true);
  for (auto& child : children) EXPECT_TRUE(child->shown);
}

TEST_F(SharedBrowserVMOwnerTest, AnUndisplayableWindowIsReportedOncePerAppearance) {
  // Window 5 is listed on output 0, which the root's window already holds.
  make({.scanouts = 2});
  controller.withModel([](Controller::Model& m) { m.windows = {{1, 0, {"t1"}}, {5, 0, {"t5"}}}; });
  prepare();
  const std::string expected =
      "Chromium window 5 could not be displayed: No free display output. Its tabs remain open in the guest. Free a "
      "browser window or retry after the display recovers.";
  EXPECT_EQ(alertTexts(), std::vector<std::string>{expected});
  executor.advance(1s);
  idle();
  EXPECT_EQ(alerts.shown().size(), 1u);
  // Once a window leaves the guest's list its report is forgotten, so the same id coming back
  // counts as a new appearance and is reported again. While it stays listed, later passes keep
  // quiet.
  controller.withModel([](Controller::Model& m) { m.windows.pop_back(); });
  executor.advance(1s);
  idle();
  controller.withModel([](Controller::Model& m) { m.windows.push_back({5, 0, {"t5"}}); });
  executor.advance(1s);
  idle();
  EXPECT_EQ(alerts.shown().size(), 2u);
  EXPECT_TRUE(owner->reportedUnboundWindows().count(5));
}

TEST_F(SharedBrowserVMOwnerTest, ReconciliationPassesAreOneSecondApartThenTen) {
  make();
  prepare();
  auto lists = [&] { return requests("list").size() - 1; };  // the preparation's own
  EXPECT_EQ(lists(), 1u);
  // The first 30 passes are a second apart: one came with the preparation and 29 follow here.
  // After that the gap is ten seconds, so 9 s bring nothing and the tenth brings pass 31.
  for (int i = 0; i < 29; ++i) {
    executor.advance(1s);
    idle();
  }
  EXPECT_EQ(lists(), 30u);
  executor.advance(9s);
  idle();
  EXPECT_EQ(lists(), 30u);
  executor.advance(1s);
  idle();
  EXPECT_EQ(lists(), 31u);
}

TEST_F(SharedBrowserVMOwnerTest, RefusedBindingIsCheckedAgainstTheGuestsList) {
  make();
  // attachPrimary refused, yet the window shows on output 1 after all.
  controller.withModel([](Controller::Model& m) {
    m.windows = {{1, 0, {"t1"}}, {4, std::nullopt, {"t4"}}};
  });
  // The script sees a request before the model does, and returning nullopt lets the model answer
  // as usual. Here it moves the window first and then refuses, so the reply and the guest's real
  // state disagree. The reply keeps the epoch unchanged, because a new epoch would be taken for a
  // controller restart.
  controller.setScript([this](const json& request, const std::string&) -> std::optional<Controller::Reply> {
    if (request.value("cmd", "") != "attachPrimary" || request["windowId"] != 4) return std::nullopt;
    controller.withModel([](Controller::Model& m) { m.windows[1].scanout = 1; });
    return Controller::Reply{json{{"id", request["id"]}, {"ok", false}, {"epoch", "epoch-1"}}.dump() + "\n"};
  });
  prepare();
  ASSERT_EQ(owner->windows().size(), 2u);
  EXPECT_EQ(owner->windows().at(1)->sharedWindowID(), 4);

  // Both refused: the list's refusal is reported and the output's size goes.
  alerts = testing::FakeAlertPresenter();
  // make() leaves the script in place, so the old one is removed before the next owner starts.
  controller.setScript(nullptr);
  make();
  controller.withModel([](Controller::Model& m) { m.windows = {{1, 0, {"t1"}}, {4, std::nullopt, {"t4"}}}; });
  controller.setScript([this](const json& request, const std::string&) -> std::optional<Controller::Reply> {
    if (request.value("cmd", "") == "attachPrimary" && request["windowId"] == 4) {
      // Armed only now, so the preparation's and the reconciliation's own lists go through and the
      // refusal hits the list that checks the failed binding.
      controller.withModel([](Controller::Model& m) { m.refusals["list"] = {"list refused"}; });
      return Controller::Reply{json{{"id", request["id"]}, {"ok", false}, {"epoch", "epoch-1"}}.dump() + "\n"};
    }
    return std::nullopt;
  });
  prepare();
  EXPECT_EQ(owner->windows().size(), 1u);
  // The size reserved for output 1 must go with the failed binding, or later topologies would keep
  // the output enabled with no window on it.
  EXPECT_FALSE(owner->sizes().count(1));
  auto texts = alertTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("could not be displayed: list refused."), std::string::npos);
}

// ---- Window creation, tear-off and focus ----

TEST_F(SharedBrowserVMOwnerTest, NewWindowTakesTheLowestFreeOutputUntilNoneIsLeft) {
  // Four outputs leave three for children, as the root keeps output 0.
  make({.scanouts = 4});
  prepare();
  auto first = openWindow();
  auto second = openWindow();
  ASSERT_TRUE(first && second);
  auto created = requests("create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1]["scanout"], 2);
  EXPECT_EQ(created[1]["url"], "about:blank");
  EXPECT_EQ(owner->sizes().at(2), (std::pair<std::int64_t, std::int64_t>{1280, 890}));
  ASSERT_TRUE(openWindow());
  // Every output is taken.
  owner->createWindow("about:blank");
  idle();
  // The fourth attempt is turned down on the host: no further create request reaches the guest.
  EXPECT_EQ(requests("create").size(), 3u);
  EXPECT_EQ(alertTexts().back(), "No free display output");
}

TEST_F(SharedBrowserVMOwnerTest, FailedCreationGivesTheReservedSizeUp) {
  make();
  prepare();
  // The refusal comes after the output has been chosen and its size reserved, which is the state
  // that has to be undone.
  controller.withModel([](Controller::Model& m) { m.refusals["create"] = {"no window"}; });
  owner->createWindow("about:blank");
  idle();
  EXPECT_EQ(alertTexts(), std::vector<std::string>{"no window"});
  EXPECT_FALSE(owner->sizes().count(1));
  // The next topology publishes output 1 disabled: no phantom output.
  owner->resize(0, 1024, 768);
  executor.advance(100ms);
  idle();
  ASSERT_FALSE(gpu->published.empty());
  EXPECT_FALSE(gpu->published.back()[1].enabled);
}

TEST_F(SharedBrowserVMOwnerTest, TabThatCannotBeDetachedIsRefused) {
  make();
  prepare();
  auto window = openWindow();
  ASSERT_TRUE(window);
  // A window's only tab cannot be torn off, as that would leave the source empty. The root gets
  // two tabs, so the unknown tab is refused for its own sake and not for being the last one.
  window->setTabs({"only"});
  root->setTabs({"t1", "t2"});
  struct Case {
    std::string tab;
    Owner::SessionPtr source;
  };
  for (const auto& c : std::vector<Case>{{"only", window}, {"missing", root}}) {
    owner->createWindow("about:blank", c.tab, c.source, QPointF(10, 10), std::nullopt);
    idle();
  }
  // Tab t2 could otherwise be detached, so this refusal is due to the closing source alone.
  root->closing = true;
  owner->createWindow("about:blank", "t2", root, std::nullopt, std::nullopt);
  idle();
  root->closing = false;
  EXPECT_EQ(alertTexts(), std::vector<std::string>(3, "This tab cannot be detached from its source window"));
  EXPECT_TRUE(requests("detach").empty());
  EXPECT_FALSE(owner->sizes().count(2));
}

TEST_F(SharedBrowserVMOwnerTest, TearOffMovesTheTabWithItsDraftUnderThePointer) {
  make();
  prepare();
  controller.withModel([](Controller::Model& m) { m.windows[0].targetIds = {"t1", "t2"}; });
  ASSERT_TRUE(root->hooks.detach);
  // The draft exists only in the host's tab model, so the owner has to carry it over to the new
  // window; the guest knows nothing of it.
  root->model.adoptAddressDraft("half-typed", "t2");
  root->hooks.detach("t2", QPointF(1000, 800));
  idle();
  ASSERT_EQ(children.size(), 1u);
  auto detach = requests("detach");
  ASSERT_EQ(detach.size(), 1u);
  EXPECT_EQ(detach[0]["windowId"], 1);
  EXPECT_EQ(detach[0]["targetId"], "t2");
  EXPECT_EQ(detach[0]["scanout"], 1);
  EXPECT_EQ(children[0]->model.addressDraft("t2"), "half-typed");
  EXPECT_EQ(owner->sizes().at(1), owner->sizes().at(0));  // the source window's size
  // The expected frame is worked out from the child's actual size, so the test checks the
  // placement without fixing the size Qt gave the widget.
  const QSize size = children[0]->widget->size();
  EXPECT_EQ(children[0]->widget->geometry(), Owner::placedFrame(size, {1000, 800}, QRect(0, 0, 1920, 1080)));
}

TEST_F(SharedBrowserVMOwnerTest, RefusedDetachIsCheckedAgainstTheGuestsList) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> holderScanout;  // none: unbound
    bool holderListed;
    std::string alert;  // "" when the tear-off succeeds
    std::size_t attaches;
  };
  // The guest's list decides, not the refusal. On the wanted output 1 the window is adopted as it
  // is; unbound, it takes one attachPrimary; on output 2 it is an error; and if no other window
  // holds the tab, the tear-off has failed.
  std::vector<Case> cases{
      {"moved to the output", 1, true, "", 0},
      {"moved but unbound", std::nullopt, true, "", 1},
      {"moved to another output", 2, true, "The operation couldn't be completed. (HalcyteSharedWindows error 13.)", 0},
      {"not moved", std::nullopt, false, "Chromium could not move this tab into a new window", 0},
  };
  for (const auto& c : cases) {
    alerts = testing::FakeAlertPresenter();
    controller.setScript(nullptr);
    make();
    prepare();
    // Removes the root's own attachPrimary, so the count below covers just the tear-off.
    controller.clearLog();
    controller.withModel([](Controller::Model& m) { m.windows[0].targetIds = {"t1", "t2"}; });
    // Takes the case by value, because the controller keeps the script after this iteration has
    // ended.
    controller.setScript([this, c](const json& request, const std::string&) -> std::optional<Controller::Reply> {
      if (request.value("cmd", "") != "detach") return std::nullopt;
      if (c.holderListed) {
        controller.withModel([&](Controller::Model& m) {
          m.windows[0].targetIds = {"t1"};
          m.windows.push_back({50, c.holderScanout, {"t2"}});
        });
      }
      return Controller::Reply{
          json{{"id", request["id"]}, {"ok", false}, {"epoch", "epoch-1"}, {"error", "refused"}}.dump() + "\n"};
    });
    owner->createWindow("about:blank", "t2", root, std::nullopt, std::nullopt);
    idle();
    EXPECT_EQ(requests("attachPrimary").size(), c.attaches) << c.name;
    if (c.alert.empty()) {
      EXPECT_TRUE(alerts.shown().empty()) << c.name;
      ASSERT_EQ(children.size(), 1u) << c.name;
      EXPECT_EQ(children[0]->id, 50) << c.name;
    } else {
      EXPECT_EQ(alertTexts(), std::vector<std::string>{c.alert}) << c.name;
      EXPECT_TRUE(children.empty()) << c.name;
      EXPECT_FALSE(owner->sizes().count(1)) << c.name;
    }
    // The refused detach had announced output 1 as enabled. With no new window to carry a
    // correction, a resize for the source window publishes the layout with that output off again.
    if (!c.holderListed) {
      auto resize = requests("resize");
      ASSERT_EQ(resize.size(), 1u);
      EXPECT_EQ(resize[0]["windowId"], 1);
      EXPECT_EQ(resize[0]["topology"][1]["enabled"], false);
    }
    root->owner.reset();
  }
}

TEST_F(SharedBrowserVMOwnerTest, FocusMovesOncePerChangeOfWindow) {
  make();
  prepare();
  auto other = openWindow();
  ASSERT_TRUE(other);
  int keys = 0;
  auto key = [&] { ++keys; };
  // Two keys for the same window cost one focus request; the guest is asked again only when input
  // goes to a different window.
  root->hooks.forwardInput(true, key);
  root->hooks.forwardInput(true, key);
  idle();
  EXPECT_EQ(requests("focus").size(), 1u);
  owner->windowFocused(other);
  idle();
  other->hooks.forwardInput(true, key);
  idle();
  EXPECT_EQ(requests("focus").size(), 2u);
  EXPECT_EQ(requests("focus").back()["windowId"], other->id.value());
  owner->windowFocused(root);
  controller.withModel([](Controller::Model& m) { m.refusals["focus"] = {"no focus"}; });
  root->hooks.forwardInput(true, key);
  idle();
  EXPECT_EQ(requests("focus").size(), 3u);
  EXPECT_EQ(keys, 4);  // the failed focus change still delivered its key
  owner->close(other);
  // The hook is still installed on the window, so it is the owner that must drop input for one
  // that is closing.
  other->hooks.forwardInput(true, key);  // closing: dropped
  idle();
  EXPECT_EQ(keys, 4);
}

TEST(SharedBrowserVMOwnerGeometry, PlacementUnderThePointer) {
  // The Part's bottom-left origin (860, 124) for a 1200 × 700 window released
  // at (1000, 800) is, with y growing downwards, a top edge 24 above the pointer.
  EXPECT_EQ(Owner::placedFrame({1200, 700}, {1000, 800}, std::nullopt), QRect(860, 776, 1200, 700));
  // The pointer sits 140 from the left edge, or at half the width if the window is narrower than
  // 280: for 200 wide that is 1000 - 100 = 900.
  EXPECT_EQ(Owner::placedFrame({200, 700}, {1000, 800}, std::nullopt).x(), 900);
  // The screen pulls the window back inside: 1920 - 1200 = 720 and 1080 - 700 = 380.
  EXPECT_EQ(Owner::placedFrame({1200, 700}, {1000, 800}, QRect(0, 0, 1920, 1080)), QRect(720, 380, 1200, 700));
  // At a factor of 2 the view is 2003 by 1400.5. The width drops to 2000, a multiple of 8; the
  // height becomes 1400, or 1398 when it must also divide by 3.
  EXPECT_EQ(Owner::initialOutputSize({1001.5, 700.25}, 2, 2), (std::pair<std::int64_t, std::int64_t>{2000, 1400}));
  EXPECT_EQ(Owner::initialOutputSize({1001.5, 700.25}, 2, 3), (std::pair<std::int64_t, std::int64_t>{2000, 1398}));
}

// ---- Resizing and input ----

TEST_F(SharedBrowserVMOwnerTest, ResizesAreDebouncedIntoOneRequest) {
  make();
  prepare();
  controller.clearLog();
  // A zero width and an output without a window are both ignored, so neither adds a request to the
  // one expected below.
  owner->resize(0, 0, 500);
  owner->resize(2, 500, 500);  // no window there
  for (int i = 0; i < 10; ++i) {
    owner->resize(0, 1000 + 8 * i, 700);
    executor.advance(9ms);
  }
  // The last resize was 9 ms ago, so this makes 99 ms of quiet. One more millisecond completes the
  // 100 ms, and only the last size, 1000 + 8 * 9 = 1072, is sent.
  executor.advance(90ms);
  idle();
  EXPECT_TRUE(requests("resize").empty());
  executor.advance(1ms);
  idle();
  auto resize = requests("resize");
  ASSERT_EQ(resize.size(), 1u);
  EXPECT_EQ(resize[0]["scanout"], 0);
  EXPECT_EQ(resize[0]["topology"][0]["width"], 1072);
  EXPECT_EQ(resize[0]["topology"][0]["height"], 700);
}

TEST_F(SharedBrowserVMOwnerTest, PointerMapsOntoTheSharedDesktop) {
  make({.rootInset = 0});
  prepare();
  auto window = openWindow();
  ASSERT_TRUE(window);
  owner->resize(1, 1024, 768);
  executor.advance(100ms);
  idle();
  auto [x, y] = window->hooks.pointerTransform(0.5, 0.5);
  // The child's output starts at x 1280, right of the root. Its middle is 1280 + 512 = 1792 on a
  // desktop 1280 + 1024 = 2304 wide, and 384 down one that is 800 high, the taller of the two.
  EXPECT_DOUBLE_EQ(x, 1792.0 / 2304.0);
  EXPECT_DOUBLE_EQ(y, 384.0 / 800.0);
  owner->close(window);
  idle();
  // The hook outlives the window's place on the desktop, so it must answer with the origin once
  // the output is gone.
  EXPECT_EQ(window->hooks.pointerTransform(0.5, 0.5), (std::pair<double, double>{0, 0}));
}

TEST_F(SharedBrowserVMOwnerTest, GuestWithoutTearOffGetsNoDetachHook) {
  make();
  // Version 0 means the guest cannot move tabs. The detach hook then stays empty while the input
  // hooks are installed as usual.
  controller.withModel([](Controller::Model& m) { m.tabDetachProtocolVersion = 0; });
  prepare();
  EXPECT_FALSE(root->hooks.detach);
  EXPECT_TRUE(root->hooks.forwardInput);
}

// ---- Close, browser stop and shutdown ----

TEST_F(SharedBrowserVMOwnerTest, ClosingAMiddleWindowFreesItsOutput) {
  make();
  prepare();
  auto middle = openWindow();
  auto last = openWindow();
  ASSERT_TRUE(middle && last);
  owner->close(middle);
  idle();
  auto close = requests("close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0]["windowId"], middle->id.value());
  // The close request itself carries the layout without the closed output, while the window on
  // output 2 stays bound where it was.
  EXPECT_EQ(close[0]["topology"][1]["enabled"], false);
  EXPECT_EQ(close[0]["topology"][2]["windowId"], last->id.value());
  EXPECT_EQ(middle->closedViews, 1);
  EXPECT_FALSE(middle->owner);
  EXPECT_EQ(owner->windows().count(1), 0u);
  auto next = openWindow();
  ASSERT_TRUE(next);
  EXPECT_EQ(requests("create").back()["scanout"], 1);
}

TEST_F(SharedBrowserVMOwnerTest, ClosingAWindowTheGuestDroppedTellsAnotherWindow) {
  make();
  prepare();
  auto window = openWindow();
  ASSERT_TRUE(window);
  // Removes the child, which was created last. There is no guest window left to close, but the
  // layout still has to change, so it goes out as a resize for the root's window.
  controller.withModel([&](Controller::Model& m) {
    m.windows.pop_back();  // the guest dropped it
  });
  owner->close(window);
  idle();
  auto resize = requests("resize");
  ASSERT_EQ(resize.size(), 1u);
  EXPECT_EQ(resize[0]["windowId"], 1);
  EXPECT_EQ(resize[0]["topology"][1]["enabled"], false);
  EXPECT_EQ(window->closedViews, 1);
  EXPECT_EQ(owner->windows().size(), 1u);
}

// A close the guest refuses (and still lists) is shown to the user on an open
// window, and the output is freed all the same for the next window.
TEST_F(SharedBrowserVMOwnerTest, AGuestCloseThatFailsIsShownAndFreesTheOutput) {
  make();
  prepare();
  auto middle = openWindow();
  auto last = openWindow();
  ASSERT_TRUE(middle && last);
  controller.withModel([](Controller::Model& m) { m.refusals["close"] = {"window is busy"}; });
  LogCapture log;
  owner->close(middle);
  idle();
  EXPECT_TRUE(log.contains("[shared-window] ")) << log.text();
  auto texts = alertTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("window is busy"), std::string::npos) << texts[0];
  // The alert needs a window that remains: one attached to the closing window would vanish with
  // it.
  EXPECT_NE(alerts.shown()[0].window, middle->widget.get()) << "not on the window that went";
  EXPECT_EQ(middle->closedViews, 1);
  EXPECT_FALSE(middle->owner);
  EXPECT_EQ(owner->windows().count(1), 0u);
  EXPECT_TRUE(owner->closingWindows().empty());
  auto next = openWindow();
  ASSERT_TRUE(next);
  EXPECT_EQ(requests("create").back()["scanout"], 1);
}

TEST_F(SharedBrowserVMOwnerTest, LastWindowStopsTheBrowserAndTearsTheRootDown) {
  struct Case {
    const char* name;
    std::int64_t shutdownVersion;
    bool exited;
    bool stopped;  // VM not running
  };
  for (const auto& c : std::vector<Case>{{"terminal", 1, true, false},
                                         {"unverified", 1, false, false},
                                         {"legacy", 0, true, false},
                                         {"stopped VM", 1, true, true}}) {
    make();
    controller.withModel([&](Controller::Model& m) {
      m.shutdownProtocolVersion = c.shutdownVersion;
      m.exited = c.exited;
    });
    prepare();
    auto child = openWindow();
    ASSERT_TRUE(child);
    controller.clearLog();
    printed.clear();
    LogCapture log;
    // Set after the child was opened, since preparing and creating windows need a running VM.
    if (c.stopped) machine->current = VirtualMachineState::stopped;
    // Both closes are asked for before the queue runs, so the owner already knows that no window
    // will remain and can stop the browser as a whole.
    owner->close(child);
    owner->close(root);
    // Checked before idle(): the cleanup is marked within close() itself, not later from the
    // queue.
    EXPECT_TRUE(root->cleanupStarted) << c.name;
    idle();
    std::vector<std::string> expected;
    // With shutdown protocol 1 one request ends the browser, without a close for each window. An
    // older guest gets its two closes instead, and a VM that is not running gets no request at
    // all.
    if (!c.stopped) expected = c.shutdownVersion == 1 ? std::vector<std::string>{"shutdown"}
                                                       : std::vector<std::string>{"close", "close"};
    EXPECT_EQ(controller.commands(), expected) << c.name;
    EXPECT_EQ(root->teardowns, 1) << c.name;
    EXPECT_EQ(child->closedViews + root->closedViews, 2) << c.name;
    EXPECT_TRUE(owner->terminated()) << c.name;
    EXPECT_FALSE(root->owner) << c.name;
    if (c.name == std::string("terminal")) {
      EXPECT_EQ(printed, std::vector<std::string>{"HALCYTE_SHARED_BROWSER_EXIT {\"exitCode\":0,\"signal\":null}"});
    }
    if (c.name == std::string("unverified")) {
      // Without a confirmed exit no exit line may be printed, as a reader would take it for proof
      // that the browser ended. The doubt goes to the log, and the teardown still completes.
      EXPECT_TRUE(printed.empty());
      EXPECT_TRUE(log.contains("[shared-window] Browser shutdown could not be verified: HalcyteSharedWindows 11: "
                               "Chromium exit was not observed"));
    }
    machine->current = VirtualMachineState::running;
  }
}

TEST_F(SharedBrowserVMOwnerTest, WindowsClosingTogetherAreAllTakenOffTheScreen) {
  make();
  prepare();
  auto a = openWindow();
  auto b = openWindow();
  ASSERT_TRUE(a && b);
  int closed = 0;
  for (auto& w : {root, a, b}) w->closing = false;
  // All three are closing before the queue runs. Whichever job ends the browser, each window must
  // be closed exactly once and the root torn down once.
  owner->close(a);
  owner->close(b);
  owner->close(root);
  idle();
  for (auto& w : {root, a, b}) {
    closed += w->closedViews;
    EXPECT_FALSE(w->owner);
  }
  EXPECT_EQ(closed, 3);
  EXPECT_TRUE(owner->windows().empty());
  EXPECT_EQ(root->teardowns, 1);
}

TEST_F(SharedBrowserVMOwnerTest, ShutdownTwiceSendsOneStop) {
  make();
  prepare();
  controller.clearLog();
  int finished = 0;
  // The second call starts before the first has finished. It must complete as well, without
  // sending another stop or repeating the teardown.
  spawn(owner->shutdown(), [&](std::exception_ptr) { ++finished; });
  spawn(owner->shutdown(), [&](std::exception_ptr) { ++finished; });
  ASSERT_TRUE(pumpUntil([&] { return finished == 2; }));
  EXPECT_EQ(controller.commands(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(root->teardowns, 1);
  EXPECT_EQ(root->closedViews, 1);
}

TEST_F(SharedBrowserVMOwnerTest, ControllerRestartIsRecoveredInsideTheQueue) {
  make();
  prepare();
  auto window = openWindow();
  ASSERT_TRUE(window);
  controller.clearLog();
  // A changed epoch is how the owner notices that the controller was restarted and has lost its
  // bindings.
  controller.withModel([](Controller::Model& m) { m.epoch = "epoch-2"; });
  owner->resize(0, 1200, 800);
  executor.advance(100ms);
  idle();
  // The failed resize, then a new preparation: list, the root and the child bound again.
  auto commands = controller.commands();
  EXPECT_EQ(commands, (std::vector<std::string>{"resize", "list", "attachPrimary", "attachPrimary"}));
  EXPECT_EQ(owner->controller().epoch(), "epoch-2");
  // A different size from the last one, so there is a change to send. It shows that ordinary
  // requests work under the new epoch.
  owner->resize(0, 1208, 800);
  executor.advance(100ms);
  idle();
  EXPECT_EQ(controller.commands().back(), "resize");
  EXPECT_FALSE(owner->terminated());

  // A restart the new preparation cannot survive ends the shared VM.
  controller.withModel([](Controller::Model& m) {
    m.epoch = "epoch-3";
    m.refusals["list"] = {"gone"};
  });
  alerts = testing::FakeAlertPresenter();
  // make() normally does this; the presenter was replaced without a new make(), so it is set again
  // by hand.
  alerts.holdSheets(true);
  owner->resize(0, 1216, 800);
  executor.advance(100ms);
  idle();
  EXPECT_TRUE(owner->terminated());
  EXPECT_EQ(root->teardowns, 1);
  EXPECT_EQ(window->closedViews, 1);
  ASSERT_GE(alertTexts().size(), 1u);
}

}  // namespace
}  // namespace halcyte
