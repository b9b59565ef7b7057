// A session window as the root of a shared browser VM, against the scripted
// controller and a fake multi-output graphics session on a manual clock:
// what makes it refuse, the guest's further window becoming a child window,
// and the shutdown that ends every window before the VM is released.

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <thread>

#include "halcyte/session/native_chrome_test_support.h"
#include "halcyte/session/shared_browser_vm_owner.h"
#include "testing/fake_output_session.h"
#include "testing/recording_session_bridge_factory.h"
#include "testing/scripted_shared_window_controller.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Turns the main sequence, the Qt loop and the manual clock until `done`
// holds (the controller answers from its own threads).
bool pump(testing::ChromeSessionFixture& f, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    f.executor.runPending();
    QApplication::processEvents();
    f.executor.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SessionSharedWindows, OnlyAVMWithSeveralOutputsAndASocketDeviceCanBeShared) {
  struct Row {
    const char* name;
    std::int64_t outputs;
    bool socketDevice;
  };
  const Row rows[] = {{"one output", 1, true}, {"no socket device", 2, false}, {"no graphics session", 0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ChromeSessionFixture f;
    if (row.outputs) f.graphics = std::make_shared<testing::FakeOutputSession>(row.outputs);
    auto session = f.make();
    f.machines.back()->hasSocketDevice = row.socketDevice;
    try {
      session->startSharedWindows(false, {});
      ADD_FAILURE() << "no error";
    } catch (const SharedWindowError& error) {
      EXPECT_EQ(error.code(), SharedWindowError::cannotShare);
    }
    EXPECT_FALSE(session->hasSharedOwner());
  }
}

TEST(SessionSharedWindows, TheGuestsFurtherWindowBecomesAChildAndShutdownEndsEveryWindow) {
  testing::ChromeSessionFixture f;
  auto display = std::make_shared<testing::FakeOutputSession>(2);
  f.graphics = display;
  testing::ScriptedSharedWindowController controller;
  controller.withModel([](auto& model) {
    model.windows = {{1, 0, {}}};
    model.outputs = {{0, "out-0"}, {1, "out-1"}};
  });
  auto root = f.make();
  controller.attach(f.machines.back()->sockets);
  std::vector<std::string> closed;
  root->onClosed = [&](BrowserSession& session) {
    closed.push_back(&session == root.get() ? "root" : "child");
  };
  std::vector<std::shared_ptr<BrowserSession>> created;
  root->startSharedWindows(false, [&](std::shared_ptr<BrowserSession> window) { created.push_back(window); });
  ASSERT_TRUE(root->hasSharedOwner());
  ASSERT_TRUE(pump(f, [&] { return root->sharedOwner()->prepared(); }));
  EXPECT_EQ(root->sharedWindowID(), 1);

  // The guest opens a window on output 1: reconciliation gives it a window of its own.
  controller.withModel([](auto& model) { model.windows.push_back({7, 1, {}}); });
  ASSERT_TRUE(pump(f, [&] { return !created.empty(); }));
  auto child = std::dynamic_pointer_cast<BrowserSessionWindow>(created[0]);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->serviceRoot(), root);
  EXPECT_EQ(child->sharedWindowID(), 7);
  EXPECT_EQ(child->sharedOwner(), root->sharedOwner());
  ASSERT_EQ(display->outputs.size(), 1u);
  EXPECT_EQ(child->graphicsOverride(), display->outputs[0]);
  EXPECT_TRUE(child->window()->isVisible());
  EXPECT_EQ(child->autoSuspend(), nullptr);

  // The application's shutdown: the shared browser stops, both windows go,
  // then the root releases the VM.
  bool done = false;
  spawn(root->teardown(), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(pump(f, [&] { return done; }));
  auto commands = controller.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "shutdown"), commands.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"root", "child"}));
  EXPECT_FALSE(root->hasSharedOwner());
  EXPECT_FALSE(child->hasSharedOwner());
  EXPECT_TRUE(child->closing());
  EXPECT_FALSE(child->warmVM());
  EXPECT_TRUE(display->outputs[0]->stopped);
  EXPECT_TRUE(root->vmCleanupStarted());
  EXPECT_FALSE(root->warmVM());  // released
}

// A file from the guest opens the drawer of the shared VM's key window,
// whichever window was shown last, and never that of a closing window.
TEST(SessionSharedWindows, AFileFromTheGuestOpensTheKeyWindowsDrawer) {
  testing::ChromeSessionFixture f;
  f.graphics = std::make_shared<testing::FakeOutputSession>(2);
  f.bridgeFactory = std::make_shared<testing::RecordingSessionBridgeFactory>(f.executor, f.defaults);
  f.fileTransfer = true;
  testing::ScriptedSharedWindowController controller;
  controller.withModel([](auto& model) {
    model.windows = {{1, 0, {}}};
    model.outputs = {{0, "out-0"}, {1, "out-1"}};
  });
  auto root = f.make();
  controller.attach(f.machines.back()->sockets);
  testing::ChromeSessionFixture::showActive(*root);
  std::vector<std::shared_ptr<BrowserSession>> created;
  root->startSharedWindows(false, [&](std::shared_ptr<BrowserSession> window) { created.push_back(window); });
  ASSERT_TRUE(pump(f, [&] { return root->sharedOwner() && root->sharedOwner()->prepared(); }));
  controller.withModel([](auto& model) { model.windows.push_back({7, 1, {}}); });
  ASSERT_TRUE(pump(f, [&] { return !created.empty(); }));
  auto child = std::dynamic_pointer_cast<BrowserSessionWindow>(created[0]);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(root->drawerModel(), nullptr);
  ASSERT_EQ(child->drawerModel(), root->drawerModel());
  ASSERT_NE(child->drawerHost(), nullptr);

  auto fileArrives = [&] {
    root->drawerModel()->onFileFromGuest();
    f.executor.runPending();
  };
  // The child was shown last, but the root is the key window.
  testing::ChromeSessionFixture::showActive(*root);
  ASSERT_TRUE(root->isKeyWindow());
  fileArrives();
  EXPECT_FALSE(root->drawerHost()->isHidden());
  EXPECT_TRUE(child->drawerHost()->isHidden());

  // The child becomes key while it closes: the root's drawer (open) stays
  // the only one open.
  root->toggleDrawer();
  ASSERT_TRUE(root->drawerHost()->isHidden());
  testing::ChromeSessionFixture::showActive(*child);
  ASSERT_TRUE(child->isKeyWindow());
  fileArrives();
  EXPECT_FALSE(child->drawerHost()->isHidden());
  EXPECT_TRUE(root->drawerHost()->isHidden());
  child->toggleDrawer();
  child->setClosingFlag(true);
  fileArrives();
  EXPECT_TRUE(child->drawerHost()->isHidden());
  EXPECT_FALSE(root->drawerHost()->isHidden());
  child->setClosingFlag(false);

  bool done = false;
  spawn(root->teardown(), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(pump(f, [&] { return done; }));
}

}  // namespace
}  // namespace halcyte
