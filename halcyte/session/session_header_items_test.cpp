// The session window's header items as state tables (VPN button, renderer
// status, effects button, recording), offscreen grabs of the header row,
// the recording's exports and the offer to save it on close.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QToolButton>
#include <fstream>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/trace/trace_export.h"
#include "SandboxEngine/trace/trace_test_support.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/session_header_row.h"
#include "halcyte/session/session_toolbar.h"
#include "halcyte/session/trace_save_panel.h"
#include "halcyte/trace-viewer/trace_viewer_window.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/golden_image.h"
#include "testing/recording_session_bridge_factory.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace toolbar = session_toolbar;

// Reports itself as running and finishes each lifecycle request inside the call, so no test has to
// wait for the machine itself. The guest's side of the session is played entirely through the
// socket device.
class HeaderDeviceVM final : public VirtualMachine {
 public:
  // Public so that a test can connect as the guest on the same object the session gets from
  // socketDevice().
  testing::FakeSocketDevice device;
  VirtualMachineState state() const override { return VirtualMachineState::running; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override { done({}); }
  void resume(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return &device; }
};

// The session holds this through a shared pointer, so a test that changes running or frames
// afterwards changes what the session reads at its next poll.
struct HeaderGraphics final : HostGraphicsSession {
  bool running = true;
  std::int64_t frames = 0;
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return 1; }
  bool isRendererRunning() const override { return running; }
  std::int64_t deliveredFrameCount() const override { return frames; }
  void stop() override {}
};

// Pins low power mode to off, whatever the power state of the host that runs the tests.
struct HeaderLowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

// Answers each save panel with the next scripted path (none: cancelled).
struct ScriptedSavePanel final : TraceSavePanel {
  // One entry per call, in order: asked[0] belongs to the first export of a test, asked[1] to the
  // second.
  std::vector<Options> asked;
  std::deque<std::optional<fs::path>> answers;
  void run(const Options& options, QWidget*, Completion done) override {
    asked.push_back(options);
    // Copied out and popped before done runs, so a completion that opens another panel gets the
    // following answer and not this one again.
    auto answer = answers.empty() ? std::nullopt : answers.front();
    if (!answers.empty()) answers.pop_front();
    done(answer);
  }
};

// Must outlive the sessions it makes, because their release and close callbacks capture this.
// Tests declare the fixture first and the session after it. Member order matters as well: defaults
// needs dir, and factory needs executor and defaults.
struct HeaderFixture {
  testing::TempDir dir;
  testing::FakeMainExecutor executor;
  UserDefaults defaults{dir / "defaults.json"};
  testing::FakeAlertPresenter alerts;
  testing::FakeKeyWindowSource keyWindows;
  std::shared_ptr<HeaderDeviceVM> vm = std::make_shared<HeaderDeviceVM>();
  std::shared_ptr<testing::RecordingSessionBridgeFactory> factory =
      std::make_shared<testing::RecordingSessionBridgeFactory>(executor, defaults);
  std::shared_ptr<ScriptedSavePanel> panel = std::make_shared<ScriptedSavePanel>();
  WarmVM warm;
  // Gets "release" when the session hands back its VM and "closed" when it reports its end. A full
  // close therefore leaves two entries, which is what the closing tests wait for.
  std::vector<std::string> events;

  HeaderFixture() {
    warm.vm = vm;
    warm.bootedNetworkMode = "switch";
  }

  // Whatever the session is to see must be set beforehand: warm.graphicsSession, and the managed
  // profile or identity on the factory.
  std::shared_ptr<BrowserSessionWindow> make(VMConfig config, std::optional<Profile> profile = std::nullopt) {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, keyWindows, {}, std::make_shared<HeaderLowPowerOff>()};
    // Takes the place of the real release: it marks the retirement as completed and returns true
    // at once, so a closing session has nothing to wait for here.
    env.releaseVM = [this](WarmVM vm) -> Task<bool> {
      events.push_back("release");
      vm.retirement->completed = true;
      co_return true;
    };
    env.bridgeFactory = factory;
    env.savePanel = panel;
    // Written over the caller's config, so a test cannot choose its own display size or keyboard
    // matching through it.
    config.displayWidth = 1600;
    config.displayHeight = 1200;
    config.matchKeyboardLayout = false;
    auto session = BrowserSessionWindow::create(env, {warm, config, std::move(profile)});
    session->onClosed = [this](BrowserSession&) { events.push_back("closed"); };
    return session;
  }

  // Turns the fake executor and Qt's event loop by hand until the condition holds. The condition
  // is tested first, so one that already holds returns without running anything. After 10 s of
  // real time the result is false and no failure is recorded; callers that care must assert it.
  bool pumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Both queues are run in each round, since work may hop from one to the other; the short
      // sleep leaves time for other threads.
      executor.runPending();
      QApplication::processEvents();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits by the real clock, not the executor's. The span must stay under pumpUntil's 10 s limit,
  // which would otherwise end it early.
  void pumpFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    pumpUntil([&] { return std::chrono::steady_clock::now() > end; });
  }

  // Runs teardown to its end while the fixture still exists. The completion ignores the exception
  // it is given, so a teardown that throws counts as finished too.
  void finish(const std::shared_ptr<BrowserSessionWindow>& session) {
    bool done = false;
    spawn(session->teardown(), [&](std::exception_ptr) { done = true; });
    pumpUntil([&] {
      // The condition also moves the fake clock, by 100 ms a round: a delay of 1 s on the executor
      // passes in ten rounds instead of a real second.
      executor.advance(100ms);
      return done;
    });
  }

  // The trace fixture's six events, recorded through the guest's channel.
  void record(const std::shared_ptr<BrowserSessionWindow>& session) {
    // The ASSERT macros return from record() only; the calling test goes on after a failure here.
    auto channel = vm->device.connectFromGuest(5900);
    ASSERT_TRUE(channel);
    // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the whole test
    // process.
    for (const auto& line : traceFixtureLines())
      ASSERT_EQ(::send(channel->get(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    // Sending only fills the socket. Waiting for all six events here lets callers close or export
    // straight away and rely on the count.
    ASSERT_TRUE(pumpUntil([&] { return session->traceBridge()->store().eventCount(TraceFilter::all) == 6; }));
  }
};

// With autoStart false the session opens with its recording paused.
Profile named(std::string name, bool autoStart = true) {
  ProfileSettings settings;
  settings.traceAutoStart = autoStart;
  return Profile(std::move(name), "", std::nullopt, settings);
}

TEST(SessionHeaderItemsTest, TheVPNButtonForEachStateNamesTheProfilesAgent) {
  using K = VPNConnectionState;
  struct Row {
    VPNConnectionState state;
    VPNMode mode;
    const char* symbol;
    toolbar::Tint tint;
    const char* toolTip;
    bool enabled;
  };
  // The three notInstalled rows differ only in mode, which shows that the agent's name comes from
  // the mode and not from the state. They are also the only disabled ones. The error row has a
  // line break in its message, which the tooltip turns into a space.
  const Row rows[] = {
      {K::unknown(), VPNMode::cloudflareWarp, "powerplug", toolbar::Tint::secondary, "VPN: checking…", true},
      {K::connected(), VPNMode::wireGuard, "powerplug.fill", toolbar::Tint::green,
       "VPN: Connected — click to disconnect", true},
      {K::connecting(), VPNMode::ikev2, "powerplug.fill", toolbar::Tint::orange, "VPN: Connecting…", true},
      {K::disconnected(), VPNMode::openVPN, "powerplug", toolbar::Tint::secondary,
       "VPN: Disconnected — click to connect", true},
      {K::notInstalled(), VPNMode::cloudflareWarp, "powerplug", toolbar::Tint::red,
       "VPN: WARP not installed in this VM", false},
      {K::notInstalled(), VPNMode::wireGuard, "powerplug", toolbar::Tint::red,
       "VPN: WireGuard not installed in this VM", false},
      {K::notInstalled(), VPNMode::openVPN, "powerplug", toolbar::Tint::red, "VPN: OpenVPN not installed in this VM",
       false},
      {K::error("handshake failed\nretry later"), VPNMode::ikev2, "powerplug", toolbar::Tint::orange,
       "VPN Error: handshake failed retry later", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.toolTip);
    auto look = toolbar::vpnButtonLook(row.state, row.mode);
    EXPECT_EQ(look.symbol, row.symbol);
    EXPECT_EQ(look.tint, row.tint);
    EXPECT_EQ(look.toolTip, row.toolTip);
    EXPECT_EQ(look.enabled, row.enabled);
    // Pulse and fixed opacity exclude each other: while connecting, the look gives no opacity,
    // because the pulse timer sets it step by step.
    EXPECT_EQ(look.pulse, row.state == K::connecting());
    EXPECT_EQ(look.opacity.has_value(), row.state != K::connecting());
    EXPECT_EQ(look.showsFailure, row.state.kind() == K::Kind::error);
  }
}

TEST(SessionHeaderItemsTest, TheVPNPulseTheReEnabledButtonAndTheFailureSheet) {
  HeaderFixture f;
  VMConfig config;
  // Set before make(), since the button and the WireGuard bridge used further down belong to this
  // mode.
  config.vpnMode = VPNMode::wireGuard;
  auto session = f.make(config);
  QToolButton* button = session->warpButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "VPN: checking…");
  EXPECT_EQ(button->accessibleName(), "VPN Status");

  // Sent twice on purpose. The opacity should go 1.0, 0.3, 1.0, 0.3, one step per 600 ms; a second
  // timer would add a second step to each interval and undo the first.
  session->updateWarpButton(VPNConnectionState::connecting());
  session->updateWarpButton(VPNConnectionState::connecting());
  EXPECT_TRUE(session->warpPulsing());
  f.executor.advance(600ms);
  EXPECT_DOUBLE_EQ(session->warpOpacity(), 0.3);
  f.executor.advance(600ms);
  EXPECT_DOUBLE_EQ(session->warpOpacity(), 1.0);
  f.executor.advance(600ms);
  EXPECT_DOUBLE_EQ(session->warpOpacity(), 0.3);  // one timer: one step per interval
  // Arrives while the button is dimmed to 0.3, so the check for 1.0 shows that stopping the pulse
  // also restores full opacity.
  session->updateWarpButton(VPNConnectionState::connected());
  EXPECT_FALSE(session->warpPulsing());
  EXPECT_DOUBLE_EQ(session->warpOpacity(), 1.0);

  // A repeated notInstalled must leave the button disabled, and a later state must be able to
  // enable it again.
  session->updateWarpButton(VPNConnectionState::notInstalled());
  EXPECT_FALSE(button->isEnabled());
  session->updateWarpButton(VPNConnectionState::notInstalled());
  EXPECT_FALSE(button->isEnabled());
  session->updateWarpButton(VPNConnectionState::connected());  // installed after all
  EXPECT_TRUE(button->isEnabled());

  // The sheet only for a window on screen.
  session->updateWarpButton(VPNConnectionState::error("no route"));
  EXPECT_TRUE(f.alerts.shown().empty());
  session->window()->show();
  // The answer is queued before the error arrives, so the sheet finds its reply waiting.
  f.alerts.answer(0);
  session->updateWarpButton(VPNConnectionState::error("no route\nto host"));
  // Exactly one: the error reported while the window was hidden was not kept and shown later. The
  // sheet keeps the message's line break, unlike the tooltip.
  ASSERT_EQ(f.alerts.shown().size(), 1u);
  EXPECT_EQ(f.alerts.shown()[0].alert.messageText, "VPN Connection Failed");
  EXPECT_EQ(f.alerts.shown()[0].alert.informativeText, "no route\nto host");
  EXPECT_EQ(f.alerts.shown()[0].alert.buttons, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(button->toolTip(), "VPN Error: no route to host");

  // The button's toggle reaches the agent: a status request while unknown.
  auto agent = f.vm->device.connectFromGuest(5701);
  // The toggle needs a connected agent to send to, and the bridge notices the connection only
  // while the queues are pumped.
  ASSERT_TRUE(f.pumpUntil([&] { return session->bridges().wireGuard->isAgentConnected(); }));
  session->toggleWarp();
  std::string sent;
  // MSG_DONTWAIT keeps the loop turning when nothing has arrived. A message may come in pieces, so
  // the bytes are gathered until the newline that ends it.
  ASSERT_TRUE(f.pumpUntil([&] {
    char buffer[4096];
    ssize_t n = ::recv(agent->get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) sent.append(buffer, std::size_t(n));
    return sent.find('\n') != std::string::npos;
  }));
  EXPECT_NE(sent.find("\"type\""), std::string::npos);
  session->window()->hide();
  f.finish(session);
}

TEST(SessionHeaderItemsTest, TheRendererStatusFollowsTheGraphicsSession) {
  struct Row {
    const char* name;
    bool running;
    std::int64_t frames;
    bool iconVisible;
    const char* label;
  };
  // Frames decide only while the renderer runs: 0 gives the starting label, 12 the icon. The last
  // row keeps its 12 frames, yet the stopped renderer wins.
  const Row rows[] = {
      {"starting", true, 0, false, "Starting GPU…"},
      {"drawing", true, 12, true, "OpenGL GPU"},
      {"stopped", false, 12, false, "GPU unavailable"},
  };
  HeaderFixture f;
  auto graphics = std::make_shared<HeaderGraphics>();
  f.warm.graphicsSession = graphics;
  auto session = f.make({});
  ASSERT_NE(session->rendererStatusLabel(), nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    graphics->running = row.running;
    graphics->frames = row.frames;
    f.executor.advance(1s);  // the refresh timer
    // isHidden() reads the widget's own flag. The window is never shown in this test, so
    // isVisible() would be false for every item.
    EXPECT_FALSE(session->rendererStatusContainer()->isHidden());
    EXPECT_EQ(!session->rendererStatusIcon()->isHidden(), row.iconVisible);
    // Icon and label take turns, hence the same expected value with opposite sense. The label's
    // text is set even while it is hidden.
    EXPECT_EQ(session->rendererStatusLabel()->isHidden(), row.iconVisible);
    EXPECT_EQ(session->rendererStatusLabel()->text(), row.label);
  }
  // Still the state of the loop's last row, the stopped renderer.
  EXPECT_EQ(session->rendererStatusLabel()->toolTip(),
            "The renderer stopped. Close and reopen this window to restart it.");
  f.finish(session);

  HeaderFixture plain;
  auto without = plain.make({});
  EXPECT_EQ(without->rendererStatusLabel(), nullptr);  // no paravirtual display, no item
  auto status = toolbar::rendererStatus(std::nullopt, false);
  EXPECT_TRUE(status.containerHidden);
  EXPECT_TRUE(status.label.isEmpty());
  plain.finish(without);
}

TEST(SessionHeaderItemsTest, RecordingStartsAndSwitchesAsTheProfileSays) {
  struct Row {
    const char* name;
    std::optional<Profile> profile;
    bool enforced;
    bool recording;
    const char* toolTip;
  };
  ProfileSettings managedSettings;
  managedSettings.traceLevel = TraceLevel::basic;
  const Row rows[] = {
      {"no profile", std::nullopt, false, true, "Recording — click to pause"},
      {"paused at the start", named("Work", false), false, false, "Paused — click to start recording"},
      {"enforced", Profile("Work", "", std::nullopt, managedSettings), true, true,
       "Recording is enforced by your organization (acme)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeaderFixture f;
    // The managed profile reaches the session through the bridge factory, so it has to be in place
    // before make().
    if (row.enforced) {
      ManagedProfile managed;
      managed.orgSlug = "acme";
      f.factory->managed = managed;
    }
    VMConfig config;
    config.traceLevel = TraceLevel::basic;
    auto session = f.make(config, row.profile);
    auto* button = session->traceRecordButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(session->traceBridge()->isRecording(), row.recording);
    EXPECT_EQ(button->toolTip(), row.toolTip);
    EXPECT_EQ(button->isEnabled(), !row.enforced);
    EXPECT_EQ(session->managedRecordingBanner() != nullptr, row.enforced);
    // An enforced recording swaps the viewer button for the banner: each row has exactly one of
    // the two.
    EXPECT_EQ(session->headerRow()->findChild<QToolButton*>("traceViewerButton") != nullptr, !row.enforced);
    // Called directly, past the disabled button, to show that the method itself refuses to pause
    // an enforced recording.
    session->toggleTraceRecording();
    EXPECT_EQ(session->traceBridge()->isRecording(), row.enforced ? row.recording : !row.recording);
    if (!row.enforced) {
      EXPECT_EQ(button->toolTip(), toolbar::recordToolTip(!row.recording));
    }
    f.finish(session);
  }
}

TEST(SessionHeaderItemsTest, TheHeaderRowAsTheUserSeesIt) {
  struct Row {
    const char* golden;
    std::function<void(HeaderFixture&, VMConfig&)> setup;
    std::function<void(BrowserSessionWindow&)> after;
  };
  const Row rows[] = {
      {"halcyte/session/goldens/header-vpn-recording.png",
       [](HeaderFixture&, VMConfig& c) {
         c.vpnMode = VPNMode::wireGuard;
         c.traceLevel = TraceLevel::basic;
       },
       [](BrowserSessionWindow& s) { s.updateWarpButton(VPNConnectionState::connected()); }},
      {"halcyte/session/goldens/header-managed-effects.png",
       [](HeaderFixture& f, VMConfig& c) {
         ManagedProfile managed;
         managed.orgSlug = "acme";
         f.factory->managed = managed;
         f.factory->identity = InstallIdentity{"install-1", "acme", "u1", "ana@acme.example"};
         c.enableWebcam = true;
         f.warm.graphicsSession = std::make_shared<HeaderGraphics>();
       },
       [](BrowserSessionWindow& s) { s.setEffectsButtonVisible(true); }},
  };
  // The order is fixed: setup fills the fixture and config before the session exists, after
  // changes the finished window before it is shown.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.golden);
    HeaderFixture f;
    VMConfig config;
    row.setup(f, config);
    ProfileSettings settings;
    settings.traceLevel = TraceLevel::basic;
    auto session = f.make(config, Profile("Work", "", std::nullopt, settings));
    row.after(*session);
    // The row's width follows the window's, so the size is fixed before the pixels are compared.
    // The events processed after show() let the layout settle before the grab.
    session->window()->resize(800, 600);
    session->window()->show();
    QApplication::processEvents();
    QImage grab = session->headerRow()->grab().toImage();
    EXPECT_TRUE(testing::matchesGolden(grab, row.golden));
    session->window()->hide();
    f.finish(session);
  }
}

TEST(SessionHeaderItemsTest, ProposedFileNamesDropSlashesAndControlCharacters) {
  EXPECT_EQ(trace_export::proposedFileName(std::nullopt, "json"), "trace-session.json");
  EXPECT_EQ(trace_export::proposedFileName(std::string("Work"), "sqlite"), "trace-Work.sqlite");
  // Two slashes, the newline, the delete character and the tab go; the dots stay, which leaves
  // "..abc".
  EXPECT_EQ(trace_export::proposedFileName(std::string("../a/b\n\x7f\tc"), "json"), "trace-..abc.json");
  // Nothing is left of this name, so it falls back to the same "session" as a missing one.
  EXPECT_EQ(trace_export::proposedFileName(std::string("/\r"), "json"), "trace-session.json");
  // Letters outside ASCII are kept: their UTF-8 bytes must not be taken for control characters.
  EXPECT_EQ(trace_export::proposedFileName(std::string("Grüße"), "json"), "trace-Grüße.json");
}

TEST(SessionHeaderItemsTest, TheJSONExportIsTheSavedRecordingFormat) {
  HeaderFixture f;
  VMConfig config;
  config.traceLevel = TraceLevel::full;
  auto session = f.make(config, named("Work"));
  f.record(session);
  auto out = f.dir / "out.json";
  f.panel->answers = {out};
  // Empty until the completion runs, which keeps "not finished yet" apart from "failed".
  std::optional<bool> written;
  session->exportTrace([&](bool ok) { written = ok; });
  ASSERT_TRUE(f.pumpUntil([&] { return written.has_value(); }));
  EXPECT_TRUE(*written);
  ASSERT_EQ(f.panel->asked.size(), 1u);
  EXPECT_EQ(f.panel->asked[0].proposedName, "trace-Work.json");
  auto golden = readFile(traceTestdata() / "trace_export.json");
  auto exported = readFile(out);
  ASSERT_TRUE(golden && exported);
  // Compared byte for byte, so a change in key order or spacing fails as well.
  EXPECT_EQ(*exported, *golden);
  // The window's own store is read, not taken: it keeps its file.
  EXPECT_TRUE(fs::exists(session->traceBridge()->store().databaseURL()));
  EXPECT_EQ(session->traceBridge()->store().eventCount(TraceFilter::all), 6);

  // The database copy, and no partial file anywhere.
  auto db = f.dir / "out.sqlite";
  f.panel->answers = {db};
  // Without the reset, the JSON export's result would end the next wait at once.
  written.reset();
  session->exportTraceDB([&](bool ok) { written = ok; });
  ASSERT_TRUE(f.pumpUntil([&] { return written.has_value(); }));
  EXPECT_TRUE(*written);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(f.panel->asked[1].proposedName, "trace-Work.sqlite");
  for (auto& entry : fs::directory_iterator(f.dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("partial"), std::string::npos) << entry.path();
  f.finish(session);
}

// A long recording is read for the viewer, and its database copied, off the
// main sequence: the event loop never stops for either; the busy cursor
// shows meanwhile and goes when the work is done.
TEST(SessionHeaderItemsTest, TheViewerAndTheDatabaseExportOfALongRecordingKeepTheLoopTurning) {
  HeaderFixture f;
  VMConfig config;
  config.traceLevel = TraceLevel::full;
  auto session = f.make(config, named("Work"));
  TraceStore& store = session->traceBridge()->store();
  ASSERT_FALSE(store.inMemory());
  // Fifty events with 4 MiB bodies, 200 MiB together: enough for a read or copy on the main
  // sequence to show up as a gap.
  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) {
    TraceEvent event("big-" + std::to_string(i), 1700000000.0 + i, "GET", "https://big.example/" + std::to_string(i));
    event.responseBody = std::string(4 << 20, char('a' + i % 26));
    store.insert(event);
  }
  session->window()->show();
  // Runs one piece of work beside a heartbeat on the event loop. The start is delayed by 20 ms so
  // that the heartbeat is already beating and a stall inside the start call itself is measured
  // too. The longest gap between beats must stay under 500 ms, however long the whole work takes.
  auto runBeside = [&](const std::function<void()>& start, const std::function<bool()>& done) {
    testing::EventLoopHeartbeat heartbeat;
    heartbeat.start();
    QTimer::singleShot(20, start);
    bool ended = testing::EventLoopHeartbeat::runUntil(
        [&] {
          f.executor.runPending();
          return done();
        },
        120s);
    heartbeat.stop();
    EXPECT_TRUE(ended);
    EXPECT_LT(heartbeat.longestGap(), 500ms);
  };

  runBeside([&] { session->showTraceViewer(); },
            [&] { return session->traceWindow() && session->traceWindow()->isVisible(); });
  auto* viewer = dynamic_cast<TraceViewerWindow*>(session->traceWindow());
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->model().events().size(), std::size_t(kEvents));
  EXPECT_NE(session->window()->cursor().shape(), Qt::BusyCursor);

  auto db = f.dir / "long.sqlite";
  f.panel->answers = {db};
  std::optional<bool> written;
  runBeside([&] { session->exportTraceDB([&](bool ok) { written = ok; }); }, [&] { return written.has_value(); });
  EXPECT_TRUE(written.value_or(false));
  EXPECT_NE(session->traceWindow()->cursor().shape(), Qt::BusyCursor);
  // 1 << 22 is the 4 MiB of one body, so the limit is 209,715,200 bytes, the bodies alone. A copy
  // that lacked some of them would fall short.
  EXPECT_GT(fs::file_size(db), std::uintmax_t(kEvents) << 22);
  f.finish(session);
}

// The offer to save on close: each answer, the cancelled panel and the
// failed write keep the window open.
TEST(SessionHeaderItemsTest, TheSavePromptHoldsTheCloseUntilTheRecordingIsSaved) {
  struct Row {
    const char* name;
    std::size_t button;          // 0 Save…, 1 Discard, 2 Cancel
    std::optional<std::string> file;  // the panel's answer, relative to the temp folder
    bool closes;
    bool failureAlert;
  };
  const Row rows[] = {
      {"save", 0, "saved.json", true, false},
      {"discard", 1, std::nullopt, true, false},
      {"cancel", 2, std::nullopt, false, false},
      {"save, then cancel the panel", 0, std::nullopt, false, false},
      {"save into a missing folder", 0, "missing/saved.json", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeaderFixture f;
    VMConfig config;
    config.traceLevel = TraceLevel::basic;
    auto profile = named("Work");
    // Turns off the ordinary close confirmation for this profile, so the save prompt is the first
    // alert shown.
    ProfilePrefs(f.defaults).setSkipCloseConfirm(true, profile.id());
    auto session = f.make(config, profile);
    f.record(session);
    session->window()->show();
    // Replies are used in the order of the alerts: first the prompt's button, then OK for the
    // failure alert where one is expected. They must be queued before close().
    f.alerts.answer(row.button);
    if (row.failureAlert) f.alerts.answer(0);
    // The "missing" folder is never created, so writing into it fails, while the panel itself was
    // answered with a path.
    if (row.file) f.panel->answers = {f.dir / *row.file};
    else f.panel->answers = {std::nullopt};
    session->window()->close();
    f.pumpUntil([&] { return f.alerts.shown().size() >= (row.failureAlert ? 2u : 1u); });
    const Alert& prompt = f.alerts.shown()[0].alert;
    EXPECT_EQ(prompt.messageText, "Save session recording?");
    EXPECT_EQ(prompt.informativeText, "This session captured 6 HTTP requests. Save the recording before closing?");
    EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Save…", "Discard", "Cancel"}));
    if (row.closes) {
      // Both "release" and "closed" have arrived, so the close ran to its end.
      EXPECT_TRUE(f.pumpUntil([&] { return f.events.size() == 2; }));
    } else {
      // There is no event to wait for when a close is held, so a fixed time passes in which a late
      // alert or close would still be caught below.
      f.pumpFor(300ms);  // nothing more happens
    }
    EXPECT_EQ(session->window()->isVisible(), !row.closes);
    EXPECT_EQ(session->closing(), row.closes);
    EXPECT_EQ(f.alerts.shown().size(), row.failureAlert ? 2u : 1u);
    if (row.failureAlert) {
      EXPECT_EQ(f.alerts.shown()[1].alert.messageText, "The recording could not be saved.");
    }
    if (row.file && row.closes) {
      EXPECT_TRUE(fs::exists(f.dir / *row.file));
    }
    // A window that stayed open still has its session running and needs the explicit teardown; a
    // closed one has already been through it.
    if (!row.closes) {
      session->window()->hide();
      f.finish(session);
    }
  }
}

TEST(SessionHeaderItemsTest, NothingToSaveNeverHoldsTheClose) {
  HeaderFixture f;
  VMConfig config;
  config.traceLevel = TraceLevel::basic;
  auto profile = named("Work");
  ProfilePrefs(f.defaults).setSkipCloseConfirm(true, profile.id());
  auto session = f.make(config, profile);
  session->window()->show();
  // With the confirmation skipped and the store empty, no alert has a reason to appear, and none
  // has a reply queued.
  session->window()->close();  // no events recorded
  EXPECT_TRUE(f.pumpUntil([&] { return f.events.size() == 2; }));
  EXPECT_TRUE(f.alerts.shown().empty());
}

}  // namespace
}  // namespace halcyte
