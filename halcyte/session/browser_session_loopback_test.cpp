// The session window on the loopback machine, offscreen: a VM claimed from
// the pool, its guest's display in the window, keys and clicks reaching the
// guest, and a close that leaves nothing behind. Ten times over, so that a
// leak of any kind adds up.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QMainWindow>
#include <QTest>

#include "Platform/vm/loopback_machine.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/qt_key_window_source.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_vm_network.h"
#include "testing/golden_image.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/pool_test_support.h"
#include "testing/recording_session_bridge_factory.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pumps Qt events on the calling thread until the condition holds, since work posted to the Qt
// executor makes no progress while a test merely sleeps. The condition is tested before the clock,
// so one that already holds succeeds whatever the limit. False means the limit passed.
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fixes the low-power answer, so the host's real power state cannot change how a session behaves
// in these tests.
struct LoopbackLowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

// Owns what a session needs, in dependency order. Members are destroyed in reverse, so the pool
// goes before the executor, defaults, host settings and address pool its environment was built
// from, and the temporary directory goes last.
struct LoopbackSessions {
  testing::TempDir dir;
  QtMainExecutor executor;
  UserDefaults defaults{dir / "defaults.json"};
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  testing::FakeAlertPresenter alerts;
  std::shared_ptr<VMPool> pool;

  LoopbackSessions() {
    auto storage = testing::writeBootableImage(dir.path());
    VMPoolEnvironment env{executor, defaults, host, macPool, std::make_shared<testing::FakeVMNetworkProvider>()};
    // The callback keeps `this` and reads `executor` and `dir` for each machine it makes, so the
    // fixture must stay at one address while the pool can still boot VMs.
    env.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      LoopbackMachineOptions options;
      options.guestProgram = testing::guestSimulatorPath();
      options.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000"};
      options.socketRoot = dir.path();
      auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
      if (!machine) return fail(machine.error());
      return std::shared_ptr<VirtualMachine>(std::move(*machine));
    };
    env.cloneDisk = testing::emptyFileCloner();
    // Reports a constant 100 GiB free, so the host's real disk space plays no part in the pool's
    // decisions.
    env.freeBytes = [](const fs::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    // The window that refuses the guest's disabled ports keeps the VM until
    // it closes: short here, so that each round's VM is gone soon after.
    env.push.rejectWindow = 300ms;
    VMPoolSettings settings;
    settings.storageDir = storage;
    pool = VMPool::create(config(), settings, std::move(env));
  }

  // Used both for the pool and for each claim. The guest draws 800x640 against this 800x600
  // display: the extra 40 rows are the inset that the window crops away.
  static VMConfig config() {
    VMConfig c;
    c.displayWidth = 800;
    c.displayHeight = 600;
    c.nativeChromeInset = 40;
    return c;
  }

  // Runs the claim to completion by pumping events. An empty outer value, an empty inner value and
  // a timeout all leave `vm` unset, so callers see nullopt in each case.
  std::optional<WarmVM> claim() {
    std::optional<WarmVM> vm;
    bool done = false;
    spawn(pool->claim(ClaimRequest{config()}), [&](std::optional<std::optional<WarmVM>> value, std::exception_ptr) {
      if (value) vm = *value;
      done = true;
    });
    runQtUntil([&] { return done; }, 60s);
    return vm;
  }

  // Uses the same release path as the real factory: the callback holds a shared reference to the
  // pool, and the session hands its VM back through it. `bridges` may be null, as in the display
  // test.
  std::shared_ptr<BrowserSessionWindow> open(WarmVM vm, std::optional<Profile> profile, VMConfig sessionConfig = config(),
                                             std::shared_ptr<SessionBridgeFactory> bridges = nullptr) {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, QtKeyWindowSource::shared(), {},
                                          std::make_shared<LoopbackLowPowerOff>()};
    env.bridgeFactory = std::move(bridges);
    env.releaseVM = [pool = pool](WarmVM vm) -> Task<bool> {
      auto releasing = pool->releaseResources(std::move(vm));
      co_return co_await releasing;
    };
    return BrowserSessionWindow::create(env, {std::move(vm), std::move(sessionConfig), std::move(profile)});
  }
};

TEST(BrowserSessionLoopbackTest, TheGuestDisplayInputAndACloseThatLeavesNothing) {
  LoopbackSessions s;
  ProfileSettings settings;
  Profile profile("Work", "", ProfileColor::teal, settings);
  // All rounds share one fixture and one profile, so remembered choices, returned addresses and
  // leftovers carry from each round into the next.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto warm = s.claim();
    ASSERT_TRUE(warm);
    auto* machine = dynamic_cast<LoopbackMachine*>(warm->vm.get());
    ASSERT_NE(machine, nullptr);
    // The process, paths and address are noted now because the checks at the end of the round run
    // after the VM that could supply them is gone.
    pid_t guest = machine->guestProcessID();
    fs::path socketDirectory = machine->socketDirectory();
    fs::path clone = warm->ephemeralDisk->ephemeralURL();
    std::string mac = *warm->macAddress;
    // A weak reference watches the VM without keeping it alive; a strong one here would make the
    // expiry check below fail.
    std::weak_ptr<VirtualMachine> vmAlive = warm->vm;
    auto waiter = warm->serialWaiter;

    // The VM is passed as a copy, so the test keeps its own reference through `warm` until it
    // resets it.
    auto session = s.open(*warm, profile);
    std::weak_ptr<BrowserSessionWindow> sessionAlive = session;
    bool closed = false;
    session->onClosed = [&](BrowserSession&) { closed = true; };
    session->show();
    auto* view = session->precisionView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(runQtUntil([&] { return view->display() && view->display()->connected(); }));

    // The guest draws its pattern: a red band of 40 rows (its own chrome,
    // under the inset) above the checkerboard.
    warm->console->type("sim-draw 800 640 2 40");
    ASSERT_TRUE(runQtUntil([&] { return !view->display()->frame().empty(); }));
    // A non-empty frame alone could predate the drawing, so the test also waits for the guest's
    // own report that the draw is done before it grabs the window.
    ASSERT_TRUE(runQtUntil([&] { return waiter->bufferedText().find("sim: drew 800x640 2") != std::string::npos; }));
    QApplication::processEvents();
    if (round == 0) {
      QImage grab = session->window()->grab().toImage();
      EXPECT_TRUE(testing::matchesGolden(grab, "halcyte/session/goldens/loopback-window.png"));
      EXPECT_NE(grab.pixelColor(400, 10), QColor(0xc0, 0x30, 0x30));  // the band is cropped away
    }

    // Keys and clicks reach the guest with key numbers and guest positions.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A);
    QPoint at(view->width() / 4, view->height() / 2);
    QTest::mouseClick(view, Qt::LeftButton, {}, at);
    // The expected guest position is computed by the view's own mapping, so the check holds at
    // whatever scale the view shows the frame.
    auto pixel = *view->framePixel(at);
    std::string pointer = "sim: pointer " + std::to_string(pixel.x()) + " " + std::to_string(pixel.y());
    // The button release is the last of the events sent, so once it is reported the single
    // snapshot below can be searched for the earlier ones too.
    ASSERT_TRUE(runQtUntil([&] { return waiter->bufferedText().find("sim: button release 0") != std::string::npos; }));
    std::string console = waiter->bufferedText();
    // Qt::Key_A must arrive as 30, the Linux input code KEY_A, not as Qt's key value.
    EXPECT_NE(console.find("sim: key press 30"), std::string::npos);
    EXPECT_NE(console.find("sim: key release 30"), std::string::npos);
    EXPECT_NE(console.find(pointer), std::string::npos) << pointer;
    EXPECT_NE(console.find("sim: button press 0"), std::string::npos);

    // Close (the profile remembers the choice after the first round).
    if (round == 0) s.alerts.answer(0, true);
    session->window()->close();
    // The close goes on after close() returns, so the session's state is examined only once
    // onClosed has fired.
    ASSERT_TRUE(runQtUntil([&] { return closed; }, 40s));
    EXPECT_NE(waiter->bufferedText().find(BrowserSessionWindow::kDHCPReleaseLine), std::string::npos);
    EXPECT_TRUE(session->hasReleasedVMResources());
    EXPECT_FALSE(session->hasKeyRepeatFilter());
    EXPECT_EQ(session->autoSuspend(), nullptr);
    EXPECT_EQ(s.alerts.shown().size(), 1u);  // asked once, remembered after

    // Both strong references held by the test must go before the weak ones can expire. Events are
    // then pumped, as work still pending may hold the VM a little longer.
    warm.reset();
    session.reset();
    runQtUntil([&] { return vmAlive.expired(); }, 10s);
    EXPECT_TRUE(sessionAlive.expired());
    EXPECT_TRUE(vmAlive.expired());
    // Signal 0 delivers nothing and only probes the process. An unreaped child would still answer,
    // so failure here shows that the guest has both exited and been reaped.
    EXPECT_NE(::kill(guest, 0), 0);
    EXPECT_FALSE(fs::exists(socketDirectory));
    EXPECT_FALSE(fs::exists(clone));
    // Getting the same address back shows that the close returned it to the pool. It is released
    // again so that the test itself does not keep it from later rounds.
    auto again = s.macPool.claimSpecific(mac);
    EXPECT_EQ(again, mac);
    if (again) s.macPool.release(*again);
  }
  bool shut = false;
  // Shutdown is a task that needs the event loop, so it is driven here while the fixture is still
  // whole.
  spawn(s.pool->shutdown(), [&](std::exception_ptr) { shut = true; });
  runQtUntil([&] { return shut; }, 30s);
}

// Real bridges over hybrid vsock: the simulated guest's agents connect, the
// diagnostic's rows turn from listening to connected, and after the close
// no listener is left.
TEST(BrowserSessionLoopbackTest, TheWindowsBridgesMeetTheGuestsAgents) {
  using State = VsockServiceStatus::State;
  LoopbackSessions s;
  auto warm = s.claim();
  ASSERT_TRUE(warm);
  auto* machine = dynamic_cast<LoopbackMachine*>(warm->vm.get());
  ASSERT_NE(machine, nullptr);
  fs::path sockets = machine->socketDirectory();
  auto waiter = warm->serialWaiter;

  // These settings turn on the services expected below; credentials are left alone and must read
  // as disabled.
  VMConfig config = LoopbackSessions::config();
  config.enableFileTransfer = true;
  config.vpnMode = VPNMode::wireGuard;
  config.traceLevel = TraceLevel::basic;
  config.matchKeyboardLayout = true;
  auto bridges = std::make_shared<testing::RecordingSessionBridgeFactory>(s.executor, s.defaults);
  auto session = s.open(*warm, std::nullopt, config, bridges);
  bool closed = false;
  session->onClosed = [&](BrowserSession&) { closed = true; };
  session->show();
  // Takes a fresh diagnostic at each call, so successive calls show the states changing.
  auto states = [&] {
    std::map<std::string, State> byName;
    for (auto& service : session->vsockDiagnostic().services) byName[service.name] = service.state;
    return byName;
  };
  // Service names with their guest-facing ports. The table drives all three stages: listening
  // before, connected after, and no socket file once closed.
  const std::map<std::string, VsockPort> agents = {
      {"File Transfer", 5100}, {"File Picker", 5600}, {"WireGuard VPN", 5701}, {"HTTP Trace", 5900},
      {"Network Refresh", 5703}};
  auto before = states();
  for (auto& [name, port] : agents) {
    EXPECT_EQ(before[name], State::listening) << name;
    // A listener shows up as a socket file named after its port, so File Transfer on 5100 is
    // vsock_5100.
    EXPECT_TRUE(fs::exists(sockets / ("vsock_" + std::to_string(port)))) << port;
  }
  // This service is not in the table: it must be connected before the test asks the guest for any
  // connection.
  EXPECT_EQ(before["Keyboard Layout"], State::connected);
  EXPECT_EQ(before["Credentials"], State::disabled);

  for (auto& [name, port] : agents) warm->console->type("sim-connect " + std::to_string(port));
  // Every service in the table must read as connected within the same poll; one that connected and
  // dropped again would not pass.
  EXPECT_TRUE(runQtUntil([&] {
    auto now = states();
    for (auto& [name, port] : agents)
      if (now[name] != State::connected) return false;
    return true;
  })) << waiter->bufferedText();

  s.alerts.answer(0);
  session->window()->close();
  ASSERT_TRUE(runQtUntil([&] { return closed; }, 40s));
  // `warm` still refers to the machine here, so the files must have gone through the close and not
  // through the machine's destruction.
  for (auto& [name, port] : agents) EXPECT_FALSE(fs::exists(sockets / ("vsock_" + std::to_string(port)))) << port;
  // The file drawer's model must be the first service stopped.
  EXPECT_EQ(session->stoppedServices().front(), "fileDrawerModel");

  warm.reset();
  session.reset();
  bool shut = false;
  spawn(s.pool->shutdown(), [&](std::exception_ptr) { shut = true; });
  runQtUntil([&] { return shut; }, 30s);
}

}  // namespace
}  // namespace halcyte
