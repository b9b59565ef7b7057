// The per-window bridges of a session window: which bridges a window builds
// from its configuration, profile, managed profile and environment; what
// their callbacks reach; the order in which teardown stops them; and the
// virtio-socket diagnostic.

#include "halcyte/session/session_bridges.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <asio/post.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "BrowserBridges/files/file_picker_bridge.h"
#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/delegate/browser_session_factory.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/session_header_row.h"
#include "halcyte/session/vm_drop_target_view.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/recording_session_bridge_factory.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using Built = std::vector<std::string>;

// Stands in for a virtual machine that is running from the start and never leaves that state.
// Start, pause, resume and stop call their completion inside the call itself, so no test has to
// wait for a machine transition. What a test can vary is the presence of the socket device and the
// moment the guest stops.
class DeviceVM final : public VirtualMachine {
 public:
  // False makes socketDevice() return null. Tests set it before the window is made, because the
  // list of built bridges is compared right after creation.
  bool hasDevice = true;
  // The guest powered the machine off.
  void guestStopped() {
    // The handler is inherited and may not have been set, so it is tested first. It runs inside
    // this call, which lets a test look at the windows on the next line without running the main
    // sequence.
    if (guestDidStop_) guestDidStop_();
  }
  // Both ends of a test meet here: the window's bridges listen on this device, and the test dials
  // in with connectFromGuest() or asks hasListener() after teardown. It lives inside the VM, so
  // the pointer socketDevice() returns is good for as long as the VM is.
  testing::FakeSocketDevice device;
  VirtualMachineState state() const override { return VirtualMachineState::running; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override { done({}); }
  void resume(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return hasDevice ? &device : nullptr; }
};

// A graphics session with fixed answers and no renderer behind it. Tests attach one to the warm VM
// before making a window, and raise `outputs` to 2 where they need the bridges of a display with
// more than one output.
struct Graphics final : HostGraphicsSession {
  std::int64_t outputs = 1;
  bool running = true;
  std::int64_t frames = 0;
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return outputs; }
  bool isRendererRunning() const override { return running; }
  std::int64_t deliveredFrameCount() const override { return frames; }
  void stop() override {}
};

// Keeps low power mode reported as off, so the power state of the machine running the tests cannot
// influence a window.
struct BridgesLowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

// What a window needs, built afresh for each test. Member order matters: members are destroyed in
// reverse, so the temporary folder outlives the defaults stored in it, and the executor outlives
// the factory that was given it. A window made by a test is a later local variable, so the test's
// own handle on it goes before the fixture.
struct BridgesFixture {
  testing::TempDir dir;
  testing::FakeMainExecutor executor;
  // Kept in a file inside the temporary folder, so a setting one test stores is not seen by
  // another. This needs `dir` to be declared first.
  UserDefaults defaults{dir / "defaults.json"};
  testing::FakeAlertPresenter alerts;
  testing::FakeKeyWindowSource keyWindows;
  std::shared_ptr<DeviceVM> vm = std::make_shared<DeviceVM>();
  // Notes the name of each bridge it builds in `built`, in order, over all windows made with it.
  // Tests also set the managed profile, install identity and debug environment here, and must do
  // so before calling make().
  std::shared_ptr<testing::RecordingSessionBridgeFactory> factory =
      std::make_shared<testing::RecordingSessionBridgeFactory>(executor, defaults);
  // Goes into each request make() builds. A test that wants a graphics session or another booted
  // network mode sets it here before making the window.
  WarmVM warm;

  // Both members share one DeviceVM, so a change made through `vm`, such as removing the socket
  // device, is what the window sees too.
  BridgesFixture() { warm.vm = vm; }
  // A window's bridges answer what still waits on them as they go, and each
  // answer resumes its request on the main sequence: that runs here, after
  // the test's windows have gone and before the executor does.
  ~BridgesFixture() { executor.runPending(); }

  // Makes a window on the fixture's VM. Without `root` it is a window in its own right; with
  // `root` and `windowID` it is a further window of the same VM. The config is taken by value
  // because the display size is overwritten below, whatever the test had put there.
  std::shared_ptr<BrowserSessionWindow> make(VMConfig config, std::optional<Profile> profile = std::nullopt,
                                             std::shared_ptr<BrowserSessionWindow> root = nullptr,
                                             std::optional<std::int64_t> windowID = std::nullopt) {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, keyWindows, {}, std::make_shared<BridgesLowPowerOff>()};
    // Takes the place of handing the VM back at the end of teardown. Marking the retirement
    // completed and returning true at once lets finish() end without a real machine shutting down.
    // The VM is a by-value parameter, so the coroutine holds its own copy.
    env.releaseVM = [](WarmVM vm) -> Task<bool> {
      vm.retirement->completed = true;
      co_return true;
    };
    env.bridgeFactory = factory;
    config.displayWidth = 1600;
    config.displayHeight = 1200;
    BrowserSessionWindow::Request request{warm, config, std::move(profile)};
    request.serviceRoot = std::move(root);
    request.sharedWindowID = windowID;
    return BrowserSessionWindow::create(env, std::move(request));
  }

  // Runs the main sequence until `done` holds (the bridges' workers post to it).
  bool pumpUntil(const std::function<bool()>& done) {
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // limit. The condition is tested before the deadline on each pass, and a timeout is reported
    // as false, so callers assert on the result. Conditions run many times and may gather data as
    // they go, as the socket reads below do. Fake time does not move here.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      executor.runPending();
      // Gives the worker threads and sockets real time to make progress between two passes over
      // the main sequence.
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Runs the window's teardown to its end. Delays inside it wait on the executor's fake clock,
  // which pumpUntil() alone does not move, so each pass advances it by 100 ms: a two-second delay
  // would be over after 20 passes. Call it while the fixture is still alive, and before checking
  // what teardown left behind.
  void finish(const std::shared_ptr<BrowserSessionWindow>& session) {
    bool done = false;
    spawn(session->teardown(), [&](std::exception_ptr) { done = true; });
    pumpUntil([&] {
      executor.advance(100ms);
      return done;
    });
  }
};

// `edit` starts from default settings, so a test names just what it changes. The profile is called
// "Work", which the diagnostic test expects to find as the window's name.
Profile profileWith(std::function<void(ProfileSettings&)> edit) {
  ProfileSettings settings;
  edit(settings);
  return Profile("Work", "", std::nullopt, settings);
}

// The install id and organization match the InstallIdentity the tests use. Combined with a profile
// that has a trace level, a managed profile makes the recording an enforced one; without a trace
// level it adds no trace bridge. The organization "acme" reappears in the expected log line and
// banner tooltip.
ManagedProfile managedProfile(std::map<std::string, AnyCodable> settings = {}) {
  ManagedProfile managed;
  managed.id = UUID::random();
  managed.installId = "install-1";
  managed.orgSlug = "acme";
  managed.settings = std::move(settings);
  return managed;
}

// The bridges every window with a socket device gets: what is left when
// every option is off.
const Built kAlways = {"MTLSReloadBridge", "NetworkRefreshBridge", "CJKInputBridge", "GestureBridge",
                       "PrecisionScrollBridge"};

// Gives the expected list for a window with `extra` on top of `base`. For example,
// with({"TabBridge"}) yields MTLSReloadBridge, TabBridge, NetworkRefreshBridge, CJKInputBridge,
// GestureBridge, PrecisionScrollBridge: the extra lands in third-from-front order of the table,
// not at the end.
Built with(Built extra, Built base = kAlways) {
  // Keeps the build order: the extras go where they belong among the others.
  static const Built order = {"FileDrawerModel", "FileTransferBridge", "CredentialBridge", "PhishingAnalysisBridge",
                              "LinkSenderBridge", "MTLSReloadBridge", "FilePickerBridge", "WebcamBridge",
                              "WarpBridge", "WireGuardBridge", "IKEv2Bridge", "OpenVPNBridge", "CDPBridge",
                              "TabBridge", "NetworkRefreshBridge", "ShellBridge", "TraceBridge",
                              "TraceBridge(inMemory)", "CloudTraceUploader(headers, ana@acme.example)",
                              "KeyboardBridge", "CJKInputBridge", "GestureBridge", "GuestPointerBridge",
                              "PrecisionScrollBridge", "PrecisionScrollBridge(targetScoped)", "CDPWheelInjector"};
  base.insert(base.end(), extra.begin(), extra.end());
  Built sorted;
  // Walking the order table, not `base`, is what sorts the result. A name missing from the table
  // never reaches the result, so a new bridge must be entered there before a row can expect it. A
  // name given twice comes out once, so a bridge built twice fails the comparison.
  for (const auto& name : order)
    if (std::find(base.begin(), base.end(), name) != base.end()) sorted.push_back(name);
  return sorted;
}

// Works on its own copy, so kAlways stays as it is. A name that is not in the list leaves the list
// unchanged.
Built without(std::string name, Built base = kAlways) {
  base.erase(std::remove(base.begin(), base.end(), name), base.end());
  return base;
}

// One row per situation. The recorded list is compared whole, so a row checks the build order and
// the absence of other bridges along with the presence of the expected ones.
TEST(SessionBridgesTest, WhatAWindowBuildsFromItsConfigurationProfileAndEnvironment) {
  struct Row {
    const char* name;
    // Called without a test for emptiness, so each row must supply one.
    std::function<void(VMConfig&)> config;
    // May be empty. It runs before the window is made, which is the point at which the factory's
    // and VM's settings count.
    std::function<void(BridgesFixture&)> setup;
    std::optional<Profile> profile;
    Built built;
  };
  // Keyboard layout matching is on by default and brings KeyboardBridge with it. Rows that do not
  // apply this, such as the one for passwords and webcam, have to expect that bridge.
  auto off = [](VMConfig& c) { c.matchKeyboardLayout = false; };
  auto managedTraced = profileWith([](ProfileSettings& s) { s.traceLevel = TraceLevel::headers; });
  // Several rows come in pairs that differ in one detail. A setting counts only with the right
  // type: the string "true" does not switch the link sender on, and the string "false" does not
  // switch precise scrolling off. Likewise the debug shell switch has no effect until automation
  // is on as well.
  std::vector<Row> rows{
      {"every option off", off, {}, std::nullopt, kAlways},
      {"no socket device",
       [](VMConfig& c) {
         // Turns on many options at once, so the empty expected list shows that the missing socket
         // device overrides them all.
         c.enableFileTransfer = c.enablePasswords = c.enableAutomation = c.nativeChrome = true;
         c.vpnMode = VPNMode::wireGuard;
         c.traceLevel = TraceLevel::full;
       },
       [](BridgesFixture& f) { f.vm->hasDevice = false; }, std::nullopt, {}},
      {"file transfer", [&](VMConfig& c) { off(c), c.enableFileTransfer = true; }, {}, std::nullopt,
       with({"FileDrawerModel", "FileTransferBridge", "FilePickerBridge"})},
      // Without the native chrome, saved logins bring the tab channel: it names the active tab.
      {"passwords, phishing, webcam, keyboard",
       [](VMConfig& c) { c.enablePasswords = c.phishingWarning = c.enableWebcam = true; }, {}, std::nullopt,
       with({"CredentialBridge", "PhishingAnalysisBridge", "WebcamBridge", "TabBridge", "KeyboardBridge"})},
      {"passkeys only", [&](VMConfig& c) { off(c), c.enablePasskeys = true; }, {}, std::nullopt,
       with({"CredentialBridge"})},
      {"WARP", [&](VMConfig& c) { off(c), c.vpnMode = VPNMode::cloudflareWarp; }, {}, std::nullopt, with({"WarpBridge"})},
      {"WireGuard", [&](VMConfig& c) { off(c), c.vpnMode = VPNMode::wireGuard; }, {}, std::nullopt,
       with({"WireGuardBridge"})},
      {"IKEv2", [&](VMConfig& c) { off(c), c.vpnMode = VPNMode::ikev2; }, {}, std::nullopt, with({"IKEv2Bridge"})},
      {"OpenVPN", [&](VMConfig& c) { off(c), c.vpnMode = VPNMode::openVPN; }, {}, std::nullopt,
       with({"OpenVPNBridge"})},
      {"managed link setting true", off,
       [](BridgesFixture& f) { f.factory->managed = managedProfile({{"openExternalInPrivate", true}}); },
       profileWith([](ProfileSettings&) {}), with({"LinkSenderBridge"})},
      {"managed link setting as a string", off,
       [](BridgesFixture& f) { f.factory->managed = managedProfile({{"openExternalInPrivate", "true"}}); },
       profileWith([](ProfileSettings&) {}), kAlways},
      {"automation with the debug shell switch", [&](VMConfig& c) { off(c), c.enableAutomation = true; },
       [](BridgesFixture& f) { f.factory->environment = {"HALCYTE_DEBUG_VUDORE"}; }, std::nullopt,
       with({"CDPBridge", "ShellBridge", "CDPWheelInjector"})},
      {"the debug shell switch without automation", off,
       [](BridgesFixture& f) { f.factory->environment = {"HALCYTE_DEBUG_VUDORE"}; }, std::nullopt, kAlways},
      {"a display of two outputs", off,
       [](BridgesFixture& f) {
         auto graphics = std::make_shared<Graphics>();
         // Two outputs bring the DevTools and pointer bridges even though automation is off, and
         // the plain scroll bridge gives way to the target-scoped one. That is why the expectation
         // removes a name from the base list before adding its own.
         graphics->outputs = 2;
         f.warm.graphicsSession = graphics;
       },
       std::nullopt,
       with({"CDPBridge", "GuestPointerBridge", "PrecisionScrollBridge(targetScoped)", "CDPWheelInjector"},
            without("PrecisionScrollBridge"))},
      {"native chrome", [&](VMConfig& c) { off(c), c.nativeChrome = true; }, {}, std::nullopt, with({"TabBridge"})},
      {"precise scrolling stored as false", off, [](BridgesFixture& f) { f.defaults.set("vm.precisionScroll", false); },
       std::nullopt, without("PrecisionScrollBridge")},
      {"precise scrolling stored as a string", off,
       [](BridgesFixture& f) { f.defaults.set("vm.precisionScroll", std::string("false")); }, std::nullopt, kAlways},
      {"a trace, no profile", [&](VMConfig& c) { off(c), c.traceLevel = TraceLevel::basic; }, {}, std::nullopt,
       with({"TraceBridge"})},
      {"enforced recording with an install", off,
       [](BridgesFixture& f) {
         f.factory->managed = managedProfile();
         // With an identity present the in-memory trace gets an uploader, whose recorded name
         // carries the profile's trace level and the user's address. The next row leaves the
         // identity out and expects the trace alone.
         f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
       },
       managedTraced, with({"TraceBridge(inMemory)", "CloudTraceUploader(headers, ana@acme.example)"})},
      {"enforced recording without an install", off, [](BridgesFixture& f) { f.factory->managed = managedProfile(); },
       managedTraced, with({"TraceBridge(inMemory)"})},
      {"a managed profile without a trace level", off, [](BridgesFixture& f) { f.factory->managed = managedProfile(); },
       profileWith([](ProfileSettings&) {}), kAlways},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fixture per row keeps one row's built list and stored defaults out of the next.
    BridgesFixture f;
    if (row.setup) row.setup(f);
    VMConfig config;
    row.config(config);
    auto session = f.make(config, row.profile);
    EXPECT_EQ(f.factory->built, row.built);
    EXPECT_NE(session->autoSuspend(), nullptr);  // needs no socket device
    f.finish(session);
  }
}

// A further window of a shared VM builds only its own input bridges: the
// VM-wide ones, the DevTools and pointer bridges and the tab connection are
// its root's, and the VM's stop and idle auto-suspend stay the root's.
TEST(SessionBridgesTest, AChildWindowOfASharedVMBuildsNoVMWideBridge) {
  struct Row {
    const char* name;
    bool rootHasChrome;
    Built child;
  };
  const Row rows[] = {
      {"root with native chrome", true,
       {"CJKInputBridge", "GestureBridge", "PrecisionScrollBridge(targetScoped)", "CDPWheelInjector"}},
      // Nothing to scope over: the child listens for the tab agent itself.
      {"root without native chrome", false,
       {"TabBridge", "CJKInputBridge", "GestureBridge", "PrecisionScrollBridge(targetScoped)", "CDPWheelInjector"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BridgesFixture f;
    auto graphics = std::make_shared<Graphics>();
    graphics->outputs = 2;
    f.warm.graphicsSession = graphics;
    // The managed link setting, the identity, the debug switch and the options below would each
    // add a bridge to an ordinary window. With all of them on, a bridge missing from the child's
    // list is missing because the window is a child.
    f.factory->managed = managedProfile({{"openExternalInPrivate", true}});
    f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
    f.factory->environment = {"HALCYTE_DEBUG_VUDORE"};
    VMConfig config;
    config.enableFileTransfer = config.enablePasswords = config.phishingWarning = config.enableWebcam = true;
    config.enableAutomation = true;
    config.vpnMode = VPNMode::wireGuard;
    auto profile = profileWith([](ProfileSettings& s) { s.traceLevel = TraceLevel::headers; });
    // Copied before the child's chrome setting is changed below, so root and child can differ in
    // that one option.
    VMConfig rootConfig = config;
    rootConfig.nativeChrome = row.rootHasChrome;
    auto root = f.make(rootConfig, profile);
    // These must not be null, or the comparisons with the child's pointers further down would also
    // pass when neither window had a bridge.
    ASSERT_NE(root->devToolsBridge(), nullptr);
    ASSERT_NE(root->pointerBridge(), nullptr);
    // The factory goes on adding to one list for all windows. Clearing it after the root leaves
    // the child's bridges alone in it.
    f.factory->built.clear();

    // The child has native chrome in both rows, so whether it builds a TabBridge depends on the
    // root alone.
    config.nativeChrome = true;
    auto child = f.make(config, profile, root, 2);
    EXPECT_EQ(f.factory->built, row.child);
    EXPECT_EQ(child->devToolsBridge(), root->devToolsBridge());
    EXPECT_EQ(child->cdpBridge(), root->cdpBridge());
    EXPECT_EQ(child->pointerBridge(), root->pointerBridge());
    EXPECT_EQ(child->autoSuspend(), nullptr);
    EXPECT_NE(root->autoSuspend(), nullptr);
    // The child has the same managed, traced profile as its root, yet the enforced recording is
    // counted for the root and not a second time here.
    EXPECT_FALSE(child->cloudTraceEnforced());
    EXPECT_EQ(child->drawerModel(), root->drawerModel());

    // The guest stopping the VM reaches the root, not the child.
    f.vm->guestStopped();
    // No executor pass comes between the guest's stop and this check: the root has to be closing
    // by the time the notification returns.
    EXPECT_TRUE(root->closing());
    EXPECT_FALSE(child->closing());
    f.finish(child);
    f.finish(root);
  }
}

// The bridge object exists in both modes; what differs is its registration. The mode that counts
// is the one the VM was booted with, which is why it is set on the warm VM and not in the config.
TEST(SessionBridgesTest, NetworkRefreshIsRegisteredUnlessTheVMUsesThePlatformNAT) {
  for (std::string mode : {"nat", "switch"}) {
    SCOPED_TRACE(mode);
    BridgesFixture f;
    f.warm.bootedNetworkMode = mode;
    auto session = f.make({});
    EXPECT_NE(session->bridges().networkRefresh, nullptr);
    EXPECT_EQ(f.factory->registered, mode == "nat" ? 0 : 1);
    f.finish(session);
    // Teardown unregisters once in either mode, so under "nat" this happens without an earlier
    // registration.
    EXPECT_EQ(f.factory->unregistered, 1);
  }
}

// Reads what the guest end of a connection has received so far.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  // With MSG_DONTWAIT, recv returns -1 at once when nothing is waiting and 0 when the other end
  // has closed; both end the loop. It therefore never blocks the pump it is called from, and
  // callers append the pieces of successive calls.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) text.append(buffer, std::size_t(n));
  return text;
}

TEST(SessionBridgesTest, ADropReachesTheFileTransferAndThenThePickerWithTheFilesThatArrived) {
  BridgesFixture f;
  VMConfig config;
  config.enableFileTransfer = true;
  auto session = f.make(config);
  auto transfer = f.vm->device.connectFromGuest(5100);
  auto picker = f.vm->device.connectFromGuest(5600);
  ASSERT_TRUE(transfer && picker);
  // A successful connect on the guest side does not mean the bridges have taken up the connection.
  // The drop waits until both have, since it needs the two channels.
  ASSERT_TRUE(f.pumpUntil([&] {
    return session->bridges().fileTransfer->isConnected() && session->bridges().filePicker->isConnected();
  }));
  auto file = f.dir / "report.pdf";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the drop reads it.
  std::ofstream(file) << "%PDF-1.4 report";

  // The drag enters at 10, 20 and the drop lands at 30, 40. The differing numbers let the check
  // for "x":30 below be met by the drop and not by the drag message.
  session->dropTarget()->onDragEnter(10, 20);
  // A file that cannot be read never reaches the guest, and the drop leaves it out.
  session->dropTarget()->onDrop({QUrl::fromLocalFile(QString::fromStdString(file.string())),
                                 QUrl::fromLocalFile(QString::fromStdString((f.dir / "vanished.pdf").string()))},
                                30, 40);
  // Kept outside the condition because a message can arrive in several pieces, each gathered by a
  // different pass.
  std::string sent, named;
  ASSERT_TRUE(f.pumpUntil([&] {
    sent += drain(transfer->get());
    named += drain(picker->get());
    return named.find("\"drop\"") != std::string::npos;
  }));
  // The file's bytes were written before the guest was told of the drop.
  EXPECT_NE(sent.find("report.pdf"), std::string::npos);
  EXPECT_NE(sent.find("%PDF-1.4 report"), std::string::npos);
  EXPECT_NE(named.find("\"drag_enter\""), std::string::npos);
  EXPECT_NE(named.find("\"filename\":\"report.pdf\""), std::string::npos);
  EXPECT_EQ(named.find("vanished.pdf"), std::string::npos) << named;
  EXPECT_NE(named.find("\"x\":30"), std::string::npos);
  f.finish(session);
}

// The drawer beside the display: its split view and button exactly when the
// window has a drawer model (its own, or its root's), a file from the guest
// opening it, and the view going before the model it observes.
TEST(SessionBridgesTest, TheFileDrawerSitsBesideTheDisplayWhereTheWindowHasAModel) {
  BridgesFixture f;
  VMConfig config;
  config.enableFileTransfer = true;
  std::vector<std::string> actions;
  // The handler is static and shared by all header rows, and this one captures a local vector by
  // reference. It is reset below as soon as the click has been checked, so that no later click
  // writes into a vector that is gone.
  SessionHeaderRow::actionHandler() = [&](const std::string& action) { actions.push_back(action); };
  auto session = f.make(config);
  ASSERT_TRUE(session->hasFileTransfer());
  QSplitter* split = session->splitView();
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(split->count(), 2);
  EXPECT_EQ(split->widget(1), session->drawerHost());
  // The first pane holds the display somewhere inside it, the second is the drawer itself. The
  // drawer's host exists from the start but stays hidden until it is opened.
  EXPECT_TRUE(split->widget(0)->isAncestorOf(session->precisionView()));
  EXPECT_TRUE(session->drawerHost()->isHidden());
  auto buttons = session->headerRow()->findChildren<QToolButton*>("fileDrawerButton");
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->accessibleName(), "Toggle File Drawer");
  EXPECT_EQ(buttons[0]->toolTip(), "Toggle File Drawer");
  buttons[0]->click();
  EXPECT_EQ(actions, std::vector<std::string>{"toggleFileDrawerAction:"});
  SessionHeaderRow::actionHandler() = nullptr;

  // A file from the guest opens the drawer once the window is shown, and
  // leaves an open drawer open.
  session->show();
  session->window()->resize(1000, 700);
  // Read back after the resize instead of assumed to be 1000, so the comparison below starts from
  // the width the window really got. Opening the drawer must widen it by exactly kDrawerWidth.
  int width = session->window()->width();
  session->drawerModel()->onFileFromGuest();
  f.executor.runPending();
  EXPECT_FALSE(session->drawerHost()->isHidden());
  EXPECT_EQ(session->window()->width(), width + BrowserSession::kDrawerWidth);
  session->drawerModel()->onFileFromGuest();
  f.executor.runPending();
  EXPECT_FALSE(session->drawerHost()->isHidden());

  // A further window of the VM has a drawer of its own over the root's model.
  auto other = std::make_shared<DeviceVM>();
  // This VM has no socket device, so a window on it cannot get a drawer model from bridges of its
  // own. The model the child shows must then be its root's.
  other->hasDevice = false;
  WarmVM shared;
  shared.vm = other;
  BrowserSessionWindow::Environment env{f.executor, f.defaults, f.alerts, f.keyWindows, {},
                                        std::make_shared<BridgesLowPowerOff>()};
  // The environment and request are spelled out because make() would use the fixture's own VM. The
  // last two values are the service root and the shared window id.
  auto child = BrowserSessionWindow::create(env, {shared, config, std::nullopt, std::nullopt, false, false, session, 7});
  ASSERT_TRUE(child->hasFileTransfer());
  EXPECT_EQ(child->drawerModel(), session->drawerModel());
  EXPECT_NE(child->drawerHost(), session->drawerHost());
  EXPECT_EQ(child->headerRow()->findChildren<QToolButton*>("fileDrawerButton").size(), 1);

  // The root goes first; the child's drawer still has its model.
  f.finish(session);
  // The root has let go of the model, while the child, checked next, still holds it. Its pointer
  // becomes null only once the child's own teardown is done.
  EXPECT_FALSE(session->hasFileTransfer());
  EXPECT_NE(child->drawerModel(), nullptr);
  f.finish(child);
  EXPECT_EQ(child->drawerModel(), nullptr);

  // Without a socket device, or a root without a model: no drawer.
  BridgesFixture bare;
  // The config still asks for file transfer, so the missing device is the one reason `plain` has
  // no drawer. The orphan below then has neither a device nor a root with a model.
  bare.vm->hasDevice = false;
  auto plain = bare.make(config);
  EXPECT_FALSE(plain->hasFileTransfer());
  EXPECT_EQ(plain->splitView(), nullptr);
  EXPECT_EQ(plain->drawerHost(), nullptr);
  EXPECT_TRUE(plain->headerRow()->findChildren<QToolButton*>("fileDrawerButton").isEmpty());
  BrowserSessionWindow::Environment bareEnv{bare.executor, bare.defaults, bare.alerts, bare.keyWindows, {},
                                            std::make_shared<BridgesLowPowerOff>()};
  auto orphan = BrowserSessionWindow::create(bareEnv, {shared, config, std::nullopt, std::nullopt, false, false, plain, 8});
  EXPECT_FALSE(orphan->hasFileTransfer());
  bare.finish(orphan);
  bare.finish(plain);
}

// The guest's "password_get" lists the logins saved for the host of the
// window's active tab, under whichever spelling of the host they were kept,
// with the native chrome and without it (then from the tab channel alone).
// Without a tab agent the active tab is unknown, and nothing is listed.
TEST(SessionBridgesTest, SavedLoginsAreOfferedForTheActiveTabsHost) {
  // The rows vary the chrome, the tab agent and the spelling of the host asked for. The active tab
  // is at Shop.Example.com: asking for that host in any letter case gives both logins, while
  // asking for other.example.com, or asking with no agent connected, gives "no_credentials".
  struct Row {
    bool nativeChrome;
    bool tabAgent;
    const char* asked;
    nlohmann::json credentials;  // null: "no_credentials"
  };
  const auto both = nlohmann::json::parse(R"([{"username":"ana","source":"local"},{"username":"old","source":"local"}])");
  const Row rows[] = {
      {true, true, "Shop.Example.com", both},
      {true, true, "shop.example.com", both},
      {false, true, "shop.example.com", both},
      {false, true, "SHOP.EXAMPLE.COM", both},
      {false, true, "other.example.com", nullptr},
      {false, false, "shop.example.com", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.nativeChrome ? "native chrome, " : "no native chrome, ") +
                 (row.tabAgent ? "tab agent, " : "no tab agent, ") + row.asked);
    BridgesFixture f;
    VMConfig config;
    config.nativeChrome = row.nativeChrome;
    config.enablePasswords = true;
    auto& keychain = f.factory->fakes().keychain;
    ASSERT_TRUE(SavedPasswordStore(keychain).save("shop.example.com", "ana", "pw"));
    // Written straight to the keychain, past the store, so the entry's name keeps exactly this
    // mixed-case host. Together with the login saved above, one host now has entries under two
    // spellings, and both are expected in the reply.
    ASSERT_TRUE(keychain.write(std::string(SavedPasswordStore::kServicePrefix) + "Shop.Example.com", "old", "pw0"));
    auto session = f.make(config);
    EXPECT_EQ(session->nativeTabBar() != nullptr, row.nativeChrome);
    // Declared outside the block below so that the agent's connection stays open while the guest
    // asks for its logins.
    std::optional<UniqueFd> agent;
    if (row.tabAgent) {
      agent = f.vm->device.connectFromGuest(TabBridge::vsockPort);
      ASSERT_TRUE(agent && *agent);
      ASSERT_TRUE(sendAll(agent->get(), "{\"event\":\"upsert\",\"id\":\"a\",\"url\":\"https://Shop.Example.com/login\","
                                        "\"active\":true}\n"));
      // The password request goes over a different connection, so nothing orders it after the tab
      // message. Waiting for the tab service to report itself connected keeps the request from
      // being answered while the active tab is still unknown.
      ASSERT_TRUE(f.pumpUntil([&] {
        for (const auto& service : session->vsockDiagnostic().services)
          if (service.name == "Native Tab Bar") return service.state == VsockServiceStatus::State::connected;
        return false;
      }));
    }

    auto guest = f.vm->device.connectFromGuest(CredentialBridge::vsockPort);
    ASSERT_TRUE(guest);
    ASSERT_TRUE(sendAll(guest->get(), std::string("{\"type\":\"password_get\",\"requestId\":\"r1\",\"domain\":\"") +
                                          row.asked + "\"}\n"));
    std::string reply;
    // Replies are single lines ended by a newline. The pieces are gathered until one is complete,
    // and just that line is parsed.
    ASSERT_TRUE(f.pumpUntil([&] {
      char buffer[4096];
      ssize_t n = ::recv(guest->get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.append(buffer, std::size_t(n));
      return reply.find('\n') != std::string::npos;
    }));
    auto answer = nlohmann::json::parse(reply.substr(0, reply.find('\n')));
    if (row.credentials.is_null()) {
      EXPECT_EQ(answer["success"], false) << reply;
      EXPECT_EQ(answer["error"], "no_credentials") << reply;
    } else {
      EXPECT_EQ(answer["success"], true) << reply;
      EXPECT_EQ(answer["credentials"], row.credentials) << reply;
    }
    f.finish(session);
    // Holds for the rows without native chrome too, where the tab channel was opened for the saved
    // logins alone.
    EXPECT_FALSE(f.vm->device.hasListener(TabBridge::vsockPort));
  }
}

// With "vm.traceGPUFrames" on, each press and release sent to the guest
// pointer bridge writes the pointer line; a move, or the flag off, writes none.
TEST(SessionBridgesTest, PointerPressesAndReleasesAreTracedUnderTheFlag) {
  BridgesFixture f;
  f.warm.graphicsSession = std::make_shared<Graphics>();
  auto session = f.make(VMConfig{});
  PrecisionScrollVMView* view = session->precisionView();
  ASSERT_TRUE(view->pointerBridgeSend);
  // Builds the event as Qt would: `held` is the set of buttons down after the event, so it is the
  // left button for a press and empty for a release. A move is caused by no button, whatever is
  // held. sendEvent delivers before it returns, so the log can be read straight afterwards.
  auto mouse = [&](QEvent::Type type, Qt::MouseButtons held) {
    QPointF at(10, 20);
    QMouseEvent event(type, at, view->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      held, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &event);
  };
  // Three events, of which two are expected to be traced: the move in the middle must leave no
  // line.
  auto click = [&] {
    mouse(QEvent::MouseButtonPress, Qt::LeftButton);
    mouse(QEvent::MouseMove, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, Qt::NoButton);
  };
  {
    // The inner scope ends this capture before the second one starts, so the click made with the
    // flag off cannot add to the lines counted later.
    LogCapture log;
    click();
    EXPECT_FALSE(log.contains("[GPU pointer] window="));
  }
  // Set after the window was made, so the flag has to be looked up when an event arrives and not
  // once at creation.
  f.defaults.set("vm.traceGPUFrames", true);
  LogCapture log;
  click();
  auto text = log.text();
  std::vector<std::string> lines;
  // Cuts the log into one string per pointer line, from the marker to the line's end. Searching on
  // from at + 1 moves past the current match. If the last line has no newline, the length becomes
  // huge and substr stops at the end of the text.
  for (std::size_t at = text.find("[GPU pointer] window="); at != std::string::npos;
       at = text.find("[GPU pointer] window=", at + 1))
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  // An assertion, not an expectation, because the two entries are indexed below.
  ASSERT_EQ(lines.size(), 2u) << text;
  char bridge[32];
  // The log line names the bridge by address, so the same pointer is formatted here with %p. The
  // press must carry this bridge's address and buttons=1, the value of Qt::LeftButton; the release
  // carries buttons=0.
  std::snprintf(bridge, sizeof bridge, "%p", static_cast<const void*>(session->pointerBridge()));
  EXPECT_NE(lines[0].find(std::string(" bridge=") + bridge + " buttons=1 t="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" buttons=0 t="), std::string::npos) << lines[1];
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" point=(10.0, "), std::string::npos) << line;
    EXPECT_NE(line.find(" active=none retained=false crop=0"), std::string::npos) << line;
  }
  f.finish(session);
}

// The application's windows each pick through a panel of their own: two
// guests asking at once both get their answer, whichever panel closes first.
TEST(SessionBridgesTest, TwoWindowsPickingAtOnceBothGetAnswers) {
  BridgesFixture f;
  // Uses the application's own window factory in place of the fixture's make(), because the panels
  // under test are the ones it supplies.
  auto makeSession = browserSessionFactory(f.executor, f.defaults, f.alerts);
  VMConfig config;
  config.enableFileTransfer = true;
  std::vector<std::shared_ptr<DeviceVM>> vms;
  std::vector<std::shared_ptr<BrowserSessionWindow>> sessions;
  std::vector<UniqueFd> guests;
  for (int i = 0; i < 2; ++i) {
    vms.push_back(std::make_shared<DeviceVM>());
    WarmVM warm;
    warm.vm = vms.back();
    // The factory returns the general session type, while finish() needs the window type. A null
    // result of the cast fails the test on the next line.
    sessions.push_back(std::dynamic_pointer_cast<BrowserSessionWindow>(makeSession({warm, config})));
    ASSERT_NE(sessions.back(), nullptr);
    auto guest = vms.back()->device.connectFromGuest(FilePickerBridge::kPort);
    ASSERT_TRUE(guest);
    // The ids r0 and r1 tell the two requests apart, so each reply can be checked for having
    // reached the guest that asked.
    std::string pick = "{\"type\":\"pick\",\"requestId\":\"r" + std::to_string(i) + "\",\"accept\":\"\"}\n";
    ASSERT_TRUE(sendAll(guest->get(), pick));
    // The connection is moved into the vector to stay open after this pass of the loop; its guest
    // still has to receive the answer.
    guests.push_back(std::move(*guest));
  }
  std::vector<QFileDialog*> dialogs;
  ASSERT_TRUE(f.pumpUntil([&] {
    // The list is rebuilt on each pass, so it holds just the panels visible at that moment.
    // Reaching two means both are open together, not one after the other.
    dialogs.clear();
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) dialogs.push_back(dialog);
    return dialogs.size() == 2;
  })) << "panels open: " << dialogs.size();
  // Cancelling is enough for the test: a rejected panel must still send its guest a reply that
  // names the request.
  for (auto* dialog : dialogs) dialog->reject();
  for (int i = 0; i < 2; ++i) {
    std::string reply;
    EXPECT_TRUE(f.pumpUntil([&] {
      char buffer[4096];
      ssize_t n = ::recv(guests[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.append(buffer, std::size_t(n));
      return reply.find('\n') != std::string::npos;
    })) << "window " << i << " got no answer";
    EXPECT_NE(reply.find("\"r" + std::to_string(i) + "\""), std::string::npos) << reply;
  }
  for (auto& session : sessions) f.finish(session);
}

// A drawer whose folder cannot be made keeps no file from the guest: the
// transfer is refused, and nothing lands in the working directory.
TEST(SessionBridgesTest, ADrawerWithoutAFolderRefusesFilesFromTheGuest) {
  BridgesFixture f;
  // A plain file occupies the path where the drawers' folder would be made, so making the folder
  // fails.
  ASSERT_TRUE(writeFileAtomically(f.factory->fakes().dir / "drawers", "not a folder"));
  testing::TempDir work;
  // The working directory belongs to the whole process. It is put back at the end, after the
  // window is finished and before the temporary folder it points to is removed.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  VMConfig config;
  config.enableFileTransfer = true;
  LogCapture log;
  auto session = f.make(config);
  // The missing folder does not take the drawer away; what must fail is keeping a file in it.
  ASSERT_TRUE(session->hasFileTransfer());
  auto guest = f.vm->device.connectFromGuest(FileTransferBridge::kPort);
  ASSERT_TRUE(guest);
  using Type = FileTransferFrameType;
  // A complete and consistent transfer: a header announcing three bytes, the three bytes, and the
  // end. Its refusal can then be put down to the missing folder and not to a malformed transfer.
  ASSERT_TRUE(sendAll(guest->get(), encodeFrame(Type::fileMeta, encodeFileMeta("a.txt", 3)) +
                                         encodeFrame(Type::fileData, "abc") + encodeFrame(Type::fileEnd)));
  EXPECT_TRUE(f.pumpUntil([&] { return log.contains("dropping transfer a.txt: there is no spool folder"); }));
  // The folder was created empty for this test, so a file written under a relative path would show
  // up here.
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  f.finish(session);
  std::filesystem::current_path(previous);
}

TEST(SessionBridgesTest, WebcamStreamingAndVPNStatesReachTheHeader) {
  BridgesFixture f;
  VMConfig config;
  config.enableWebcam = true;
  config.vpnMode = VPNMode::ikev2;
  auto session = f.make(config);
  ASSERT_TRUE(session->hasWebcam());
  auto& webcam = *session->bridges().webcam;
  // The callbacks are called directly, as the bridge would, and each state is reported twice. A
  // repeated start must not add a second effects button, and a repeated stop must cope with the
  // button already being gone.
  webcam.onStreamingChanged(true);
  webcam.onStreamingChanged(true);
  EXPECT_NE(session->effectsButton(), nullptr);
  EXPECT_EQ(session->headerRow()->findChildren<QToolButton*>("effectsButton").size(), 1);
  webcam.onStreamingChanged(false);
  webcam.onStreamingChanged(false);
  EXPECT_EQ(session->effectsButton(), nullptr);

  ASSERT_NE(session->warpButton(), nullptr);
  session->bridges().ikev2->onStateChanged(VPNConnectionState::connected());
  EXPECT_EQ(session->warpButton()->toolTip(), "VPN: Connected — click to disconnect");
  session->bridges().ikev2->onStateChanged(VPNConnectionState::notInstalled());
  EXPECT_EQ(session->warpButton()->toolTip(), "VPN: IKEv2 not installed in this VM");
  f.finish(session);
}

TEST(SessionBridgesTest, EveryEventOfAnEnforcedRecordingReachesTheUploader) {
  BridgesFixture f;
  f.factory->managed = managedProfile();
  f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
  auto session = f.make({}, profileWith([](ProfileSettings& s) { s.traceLevel = TraceLevel::basic; }));
  ASSERT_TRUE(session->cloudTraceEnforced());
  auto& trace = *session->bridges().trace;
  // The events go in through the callback the window hooked up, so the test covers the way from
  // there to the uploader without any guest traffic.
  ASSERT_TRUE(trace.onNewEvent);
  for (int i = 0; i < 3; ++i) {
    TraceEvent event("event-" + std::to_string(i), 1700000000.0 + i, "GET", "https://example.org/" + std::to_string(i));
    trace.onNewEvent(event);
  }
  auto uploads = f.factory->uploads;
  f.finish(session);  // closes the uploader, which sends what it holds
  ASSERT_TRUE(f.pumpUntil([&] { return !uploads->bodies().empty(); }));
  auto envelope = nlohmann::json::parse(uploads->bodies().front());
  // All three events are expected in the first upload, and the entry at index 2 is the last one
  // recorded, so their order is kept as well.
  ASSERT_EQ(envelope["events"].size(), 3u);
  EXPECT_EQ(envelope["events"][2]["url"], "https://example.org/2");
  EXPECT_EQ(envelope["userEmail"], "ana@acme.example");
}

// A user's close of an enforced-recording window whose uploader's queue
// hangs keeps the event loop turning; what was recorded still goes once the
// queue moves again.
TEST(SessionBridgesTest, ClosingAnEnforcedRecordingWindowDoesNotWaitForTheUploader) {
  BridgesFixture f;
  // One thread, so a single blocked task holds back everything queued behind it, the upload
  // included.
  WorkerPool uploaderQueue(1);
  f.factory->managed = managedProfile();
  f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
  f.factory->uploaderWorkers = &uploaderQueue;
  Profile profile = profileWith([](ProfileSettings& s) { s.traceLevel = TraceLevel::basic; });
  // Stored under this profile's id. Without it the close could stop at a question that nobody in
  // the test answers.
  ProfilePrefs(f.defaults).setSkipCloseConfirm(true, profile.id());
  auto session = f.make({}, profile);
  ASSERT_TRUE(session->cloudTraceEnforced());
  session->bridges().trace->onNewEvent(TraceEvent("kept", 1700000000.0, "GET", "https://example.org/"));

  std::promise<void> release;
  auto held = release.get_future().share();
  // The wait ends after 10 s even if it is never released. A close that waited for the queue would
  // thus still finish within the 20 s limit below, but the heartbeat would show a gap far above
  // 500 ms.
  asio::post(uploaderQueue.context(), [held] { held.wait_for(10s); });
  bool closed = false;
  session->onClosed = [&](BrowserSession&) { closed = true; };
  testing::EventLoopHeartbeat heartbeat;
  heartbeat.start();
  session->window()->show();
  // The close is started by a timer so that it happens inside the running event loop, as a user's
  // click would. The loop's condition moves the fake clock 10 ms per check, which carries the
  // teardown's timed steps along.
  QTimer::singleShot(20, [&] { session->window()->close(); });
  bool ended = testing::EventLoopHeartbeat::runUntil(
      [&] {
        f.executor.advance(10ms);
        return closed;
      },
      20s);
  heartbeat.stop();
  // Released only after the loop has ended, so the window has had to close while the queue was
  // still held. The event recorded before the close is then expected to go out.
  release.set_value();
  EXPECT_TRUE(ended);
  EXPECT_LT(heartbeat.longestGap(), 500ms);
  EXPECT_FALSE(session->bridges().cloudTraceUploader);
  auto uploads = f.factory->uploads;
  ASSERT_TRUE(f.pumpUntil([&] { return !uploads->bodies().empty(); }));
  EXPECT_EQ(nlohmann::json::parse(uploads->bodies().front())["events"][0]["id"], "kept");
  uploaderQueue.stop();
}

TEST(SessionBridgesTest, AnEnforcedRecordingThatCannotBeUploadedSaysSo) {
  // Two ways to end up without an uploader: no identity to upload under, or a factory that
  // declines to make one. Both must look the same to the user and in the log.
  for (bool hasInstall : {false, true}) {
    SCOPED_TRACE(hasInstall ? "the uploader declines" : "no install identity");
    BridgesFixture f;
    LogCapture log;
    f.factory->managed = managedProfile();
    if (hasInstall) {
      f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
      f.factory->uploaderDeclines = true;
    }
    auto session = f.make({}, profileWith([](ProfileSettings& s) { s.traceLevel = TraceLevel::full; }));
    // Still counts as enforced: the recording requirement remains even though there is no
    // uploader. The banner has to say so, with the organization named in its tooltip.
    EXPECT_TRUE(session->cloudTraceEnforced());
    EXPECT_EQ(session->bridges().cloudTraceUploader, nullptr);
    EXPECT_TRUE(log.contains("[Trace] the managed recording of acme cannot be uploaded"));
    ASSERT_NE(session->managedRecordingBanner(), nullptr);
    auto* label = session->managedRecordingBanner()->findChild<QLabel*>("managedRecordingLabel");
    EXPECT_EQ(label->text(), "Recording — upload unavailable");
    EXPECT_EQ(label->toolTip().contains("cannot be sent to acme"), true);
    f.finish(session);
  }
}

// Every bridge at once: the teardown's order, and nothing left listening.
TEST(SessionBridgesTest, TeardownStopsEveryServiceInItsOrder) {
  BridgesFixture f;
  // On this network the refresh bridge registers itself, so the count of one at the end matches a
  // real registration.
  f.warm.bootedNetworkMode = "switch";
  f.factory->environment = {"HALCYTE_DEBUG_VUDORE"};
  f.factory->managed = managedProfile();
  f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
  f.warm.graphicsSession = std::make_shared<Graphics>();
  VMConfig config;
  config.enableFileTransfer = config.enablePasswords = config.phishingWarning = config.enableLinkSender = true;
  config.enableWebcam = config.enableAutomation = config.nativeChrome = true;
  config.vpnMode = VPNMode::openVPN;
  auto session = f.make(config, profileWith([](ProfileSettings& s) { s.traceLevel = TraceLevel::basic; }));
  // The trace viewer and effects panel are opened so that teardown has them to close. They come
  // last in the expected order, after the bridges.
  session->showTraceViewer();
  session->showEffectsPanel();
  ASSERT_NE(session->traceWindow(), nullptr);
  f.finish(session);
  // The whole sequence is compared, so a service added to teardown needs its place in this list.
  // The VPN mode holds one value, which is why a single VPN bridge appears.
  EXPECT_EQ(session->stoppedServices(),
            (std::vector<std::string>{"fileDrawerModel", "fileTransferBridge", "credentialBridge",
                                      "phishingAnalysisBridge", "linkSenderBridge", "filePickerBridge",
                                      "openVPNBridge", "networkRefreshBridge", "webcamBridge", "pointerBridge",
                                      "scrollBridge", "cdpBridge", "tabBridge", "keyRepeatFilterMonitor",
                                      "shellBridge", "traceBridge", "cloudTraceUploader", "keyboardBridge",
                                      "cjkInputBridge", "autoSuspend", "traceWindow", "effectsPanel"}));
  for (VsockPort port : {5100, 5201, 5950, 5300, 5600, 5704, 5703, 5400, 5200, 5810, 5800, 5900})
    EXPECT_FALSE(f.vm->device.hasListener(port)) << port;
  EXPECT_EQ(f.factory->unregistered, 1);
  // The panel object is still there after teardown; it is only required to be hidden.
  EXPECT_FALSE(session->effectsPanel()->isVisible());
}

TEST(SessionBridgesTest, TheDiagnosticReportsEveryServiceOfTheWindow) {
  using State = VsockServiceStatus::State;
  {
    // A window without a socket device still lists all 17 services, each as disabled, and one
    // without a profile is called "Ephemeral". Service ids start with the session's id.
    BridgesFixture f;
    f.vm->hasDevice = false;
    auto session = f.make({});
    auto diagnostic = session->vsockDiagnostic();
    EXPECT_EQ(diagnostic.id, session->id());
    EXPECT_EQ(diagnostic.name, "Ephemeral");
    ASSERT_EQ(diagnostic.services.size(), 17u);
    for (auto& service : diagnostic.services) EXPECT_EQ(service.state, State::disabled) << service.name;
    EXPECT_EQ(diagnostic.services[0].id, session->id().string() + "-filetransfer");
    f.finish(session);
  }
  BridgesFixture f;
  VMConfig config;
  config.vpnMode = VPNMode::wireGuard;
  config.nativeChrome = true;
  auto session = f.make(config, profileWith([](ProfileSettings&) {}));
  // Asks for a fresh diagnostic on each call, so the polling below sees a service change state.
  auto states = [&] {
    std::map<std::string, State> byName;
    for (auto& service : session->vsockDiagnostic().services) byName[service.name] = service.state;
    return byName;
  };
  auto before = states();
  EXPECT_EQ(session->vsockDiagnostic().name, "Work");
  // Listening means the bridge is there but no guest has connected. Services the config leaves out
  // are disabled instead.
  EXPECT_EQ(before["WireGuard VPN"], State::listening);
  for (const char* name : {"WARP VPN", "IKEv2 VPN", "OpenVPN", "Shell", "HTTP Trace"})
    EXPECT_EQ(before[name], State::disabled) << name;
  EXPECT_EQ(before["Keyboard Layout"], State::connected);  // before any layout was sent
  EXPECT_EQ(before["Native Tab Bar"], State::listening);

  auto agent = f.vm->device.connectFromGuest(5701);
  auto tabs = f.vm->device.connectFromGuest(5810);
  ASSERT_TRUE(agent && tabs);
  std::string tab = R"({"event":"upsert","id":"t1","title":"Start","url":"https://example.org/","active":true})";
  // Added separately because a raw string would keep a backslash and an n as two characters, and
  // the message needs a real line end.
  tab += "\n";
  // MSG_NOSIGNAL turns a closed peer into an error result instead of a signal that would end the
  // test program. Comparing with the full size also catches a partial send.
  ASSERT_EQ(::send(tabs->get(), tab.data(), tab.size(), MSG_NOSIGNAL), ssize_t(tab.size()));
  EXPECT_TRUE(f.pumpUntil([&] { return states()["WireGuard VPN"] == State::connected; }));
  EXPECT_TRUE(f.pumpUntil([&] { return states()["Native Tab Bar"] == State::connected; }));
  f.finish(session);
}

}  // namespace
}  // namespace halcyte
