// multi-gpu-browser: the VM view's pointer table against a socketpair guest,
// and whole runs on the loopback machine with the simulated guest and GPU
// sessions that paint each display's fixture colour, on a manual clock: the
// window lines, the probe upload, the input and lifecycle checks with the
// events the guest received, marker lines, and the failure paths, after each
// of which nothing the run took is left.

#include "halcyte/gpu-commands/multi_gpu_browser.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/encoding.h"
#include "Platform/core/paths.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/gpu-commands/gpu_command_test_support.h"
#include "halcyte/gpu-commands/multi_gpu_vm_view.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/sim_pool_machines.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ------------------------------------------------------------ pointer table

struct Guest {
  UniqueFd end;
  std::string pending;
  std::vector<json> events() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(end.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) pending.append(buffer, std::size_t(n));
    std::vector<json> out;
    for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
      out.push_back(json::parse(pending.substr(0, at)));
      pending.erase(0, at + 1);
    }
    return out;
  }
};

TEST(MultiGPUVMView, ForwardsThePointerTaggedWithItsDisplay) {
  testing::FakeMainExecutor clock;
  testing::FakeSocketDevice device;
  Guest guest;
  device.guestListens(MultiGPUInputBridge::vsockPort, [&](UniqueFd end) { guest.end = std::move(end); });
  auto bridge = std::make_shared<MultiGPUInputBridge>(device, clock);
  clock.runPending();
  ASSERT_TRUE(bridge->isConnected());

  MultiGPUVMView view(3, bridge);
  view.resize(200, 100);
  view.show();
  view.activateWindow();
  testing::turnUntil([&] { return view.isActiveWindow(); }, [] {}, std::chrono::seconds(5));

  auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, at, view.mapToGlobal(at), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &event);
  };
  auto wheel = [&](QPoint pixels, QPoint angle) {
    QWheelEvent event(QPointF(50, 50), view.mapToGlobal(QPointF(50, 50)), pixels, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::ScrollUpdate, false);
    QCoreApplication::sendEvent(&view, &event);
  };
  mouse(QEvent::MouseButtonPress, {50, 25}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {50, 25}, Qt::LeftButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {0, 100}, Qt::RightButton, Qt::RightButton);
  mouse(QEvent::MouseMove, {200, 0}, Qt::NoButton, Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, {200, 0}, Qt::RightButton, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {100, 50}, Qt::MiddleButton, Qt::MiddleButton);
  mouse(QEvent::MouseButtonRelease, {100, 50}, Qt::MiddleButton, Qt::NoButton);
  wheel({0, 0}, {0, -24});   // angle delta / 8, negated
  wheel({6, -3}, {0, 120});  // the pixel delta wins
  clock.advance(std::chrono::milliseconds(10));

  struct Row {
    int buttons;
    bool focus;
    double x, y, wheelX, wheelY;
  } rows[] = {
      {1, true, 0.25, 0.25, 0, 0}, {0, false, 0.25, 0.25, 0, 0}, {2, true, 0, 1, 0, 0}, {2, false, 1, 0, 0, 0},
      {0, false, 1, 0, 0, 0},      {4, true, 0.5, 0.5, 0, 0},    {0, false, 0.5, 0.5, 0, 0},
      {0, false, 0.25, 0.5, 0, 3}, {0, false, 0.25, 0.5, -6, 3},
  };
  auto events = guest.events();
  ASSERT_EQ(events.size(), std::size(rows)) << json(events).dump();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e["display"], 3) << i;
    EXPECT_EQ(e["buttons"], rows[i].buttons) << i;
    EXPECT_EQ(e.value("focus", false), rows[i].focus) << i;
    EXPECT_DOUBLE_EQ(e["x"].get<double>(), rows[i].x) << i;
    EXPECT_DOUBLE_EQ(e["y"].get<double>(), rows[i].y) << i;
    EXPECT_DOUBLE_EQ(e.value("wheelX", 0.0), rows[i].wheelX) << i;
    EXPECT_DOUBLE_EQ(e.value("wheelY", 0.0), rows[i].wheelY) << i;
  }
  EXPECT_TRUE(view.hasFocus()) << "a left press takes the keyboard focus";

  // No size to divide by: the view counts 1, so nothing divides by zero.
  view.resize(0, 0);
  EXPECT_EQ(view.guestPoint({0.5, 0.5}), std::make_pair(0.5, 0.5));
  // Without the bridge nothing is sent and the buttons stay.
  bridge.reset();
  mouse(QEvent::MouseButtonPress, {1, 1}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(view.buttons, 0);
}

// ------------------------------------------------------------- whole runs

// The fixture colour of display d, blue, green, red, alpha.
std::array<std::uint8_t, 4> multiGpuFixture(int d) {
  return {std::uint8_t(40 + (71 * d) % 180), std::uint8_t(40 + (53 * d) % 180), std::uint8_t(40 + (37 * d) % 180),
          255};
}

// One GPU device whose guest paints its fixture colour at whatever size it is asked for.
class FixtureSession final : public HostGraphicsSession {
 public:
  FixtureSession(int display, std::string backend) : display_(display), backend_(std::move(backend)) {}
  std::string backendName() const override { return backend_; }
  std::int64_t outputCapacity() const override { return 1; }
  bool isRendererRunning() const override { return running_; }
  std::int64_t deliveredFrameCount() const override { return delivered_; }
  void observeFrames(FrameObserver observer) override {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    deliverLocked();
  }
  void resizeDisplay(std::int64_t width, std::int64_t height) override {
    std::lock_guard lock(mutex_);
    width_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, 64, 4096));
    height_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, 64, 4096));
    deliverLocked();
  }
  void stop() override { running_ = false; }

 private:
  void deliverLocked() {
    if (!observer_) return;
    ++delivered_;
    observer_(testing::solidFrame(width_, height_, multiGpuFixture(display_)));
  }
  const int display_;
  const std::string backend_;
  std::mutex mutex_;
  FrameObserver observer_;
  std::uint32_t width_ = 1920, height_ = 1080;
  std::atomic<std::int64_t> delivered_{0};
  std::atomic<bool> running_{true};
};

class FixtureSessions final : public HostGraphicsSessionFactory {
 public:
  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t, std::int64_t, std::int64_t) override {
    auto session = std::make_shared<FixtureSession>(static_cast<int>(made.size()), backend);
    made.push_back(session);
    return std::shared_ptr<HostGraphicsSession>(session);
  }
  bool available() const override { return true; }
  std::string backend = "virgl";
  std::vector<std::shared_ptr<FixtureSession>> made;
};

const std::string kMultiGPUOnBoot = "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000;sim-listen 5830";

struct MultiGPURun : testing::SimGPURun {
  std::shared_ptr<FixtureSessions> sessions = std::make_shared<FixtureSessions>();

  void SetUp() override {
    testing::FakeMainExecutor probe;
    if (!HostGPUFrameView::create(probe)) GTEST_SKIP() << "no OpenGL here (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
    graphics = sessions;
    allowVirgl();
    // The guest's python3 runs the probe: here it prints what a probe would.
    guest("echo HALCYTE_MULTIGPU_FIXTURES_READY;echo HALCYTE_MULTIGPU_ACCEPTANCE_PASS");
  }

  void guest(const std::string& probeOutput) {
    sim.guestArguments = {"--alias", kMultiGPUOnBoot, "--alias", "python3=" + probeOutput};
  }

  // "" on a pass, else the standard-error text.
  std::string run(std::vector<std::string> arguments) {
    CLI::App app;
    auto options = MultiGPUBrowser::addOptions(app);
    arguments.insert(arguments.begin(), {"--storage-dir", storage.string()});
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
    MultiGPUBrowser::validate(*options);
    auto env = environment();
    try {
      MultiGPUBrowser::run(*options, env);
      return "";
    } catch (const CommandFailure&) {
      return err->text();
    }
  }

  // The events the guest's input agent received, from its console lines.
  std::vector<json> guestEvents() {
    std::string stream;
    std::regex data(R"(sim: channel \d+ data ([0-9a-f]+))");
    std::istringstream text(out->text());
    for (std::string line; std::getline(text, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, data)) continue;
      const std::string hex = match[1];
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        stream.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    std::vector<json> events;
    std::istringstream split(stream);
    for (std::string line; std::getline(split, line);)
      if (!line.empty()) events.push_back(json::parse(line));
    return events;
  }
};

TEST_F(MultiGPURun, AcceptanceInputAndLifecyclePass) {
  const std::string probe = "import sys\n" + std::string(100, '#') + "\nprint('probe')\n";
  ASSERT_TRUE(writeFileAtomically(sim.dir / "probe.py", probe));
  EXPECT_EQ(run({"--seconds", "30", "--require-gpu-check", "--guest-probe", (sim.dir / "probe.py").string(),
                 "--input-check", "--url", "http://127.0.0.1:9/"}),
            "");
  const std::string text = out->text();

  // One window per device, every line naming the same VM.
  auto windows = lines("[multi-GPU] window=");
  ASSERT_EQ(windows.size(), 2u) << text;
  std::regex window(R"(\[multi-GPU\] window=\d+ device=(\d) vm=(\S+))");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(windows[0], first, window));
  ASSERT_TRUE(std::regex_match(windows[1], second, window));
  EXPECT_EQ(first[1], "0");
  EXPECT_EQ(second[1], "1");
  EXPECT_EQ(first[2], second[2]);

  // (The guest's echo adds no line feed, so a report line may follow a guest prompt.)
  for (const char* pass : {"[multi-GPU] source pixel PASS device=0 BGRA=[40, 40, 40]\n",
                           "[multi-GPU] source pixel PASS device=1 BGRA=[111, 93, 77]\n"})
    EXPECT_NE(text.find(pass), std::string::npos) << pass;
  EXPECT_EQ(lines("[multi-GPU] host input events"),
            std::vector<std::string>{"[multi-GPU] host input events sent with focus 0→1→0"});
  EXPECT_EQ(lines("[multi-GPU] lifecycle PASS"),
            std::vector<std::string>{"[multi-GPU] lifecycle PASS: both displays resized; closing one retains shared VM"});
  EXPECT_EQ(lines("[multi-GPU] closed"), (std::vector<std::string>{
                                             "[multi-GPU] closed device=0, remaining=1; shared VM retained",
                                             "[multi-GPU] closed device=1, remaining=0; shared VM retained"}));
  auto finals = lines("[multi-GPU] final device=");
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_GE(lines("[multi-GPU] device=0 frames=").size(), 2u) << "a status line every 10 s of a 30 s run";

  // The upload: one here-document in lines of 64, decoded back to the probe.
  auto at = text.find("base64 -d > /tmp/multigpu-probe.py <<'HALCYTE_MULTIGPU_EOF'\n");
  ASSERT_NE(at, std::string::npos) << text;
  std::string encoded;
  std::istringstream upload(text.substr(at));
  std::string line;
  std::getline(upload, line);
  while (std::getline(upload, line)) {
    line = line.substr(line.rfind(' ') == std::string::npos ? 0 : line.rfind(' ') + 1);
    if (line == "HALCYTE_MULTIGPU_EOF") break;
    EXPECT_LE(line.size(), 64u);
    encoded += line;
  }
  EXPECT_EQ(base64Decode(encoded), probe);
  EXPECT_EQ(MultiGPUBrowser::uploadScript(probe).find("\n\n"), std::string::npos) << "no empty line";

  // The guest heard clicks on both displays and a focus tour ending on display 0.
  std::vector<int> focus, clicks;
  double wheel = 0;
  for (auto& e : guestEvents()) {
    if (e.value("focus", false) && e["buttons"] == 0) focus.push_back(e["display"]);
    if (e["buttons"] == 1) clicks.push_back(e["display"]);
    wheel = std::max(wheel, e.value("wheelY", 0.0));
  }
  EXPECT_EQ(clicks, (std::vector<int>{0, 1}));
  ASSERT_GE(focus.size(), 3u);
  EXPECT_EQ(focus.back(), 0);
  EXPECT_NE(std::find(focus.begin(), focus.end(), 1), focus.end());
  EXPECT_EQ(wheel, 240);

  // The closed device's session was not stopped; the run's end stopped them all.
  EXPECT_EQ(sessions->made.size(), 2u);
  expectNothingLeft();
  // The process-scoped keys went to the argument domain only.
  EXPECT_EQ(sim.defaults.integerValue("vm.displayScale"), 2);
  EXPECT_FALSE(sim.defaults.hasStoredValue("vm.displayScale"));
}

// The input check's last line names the focus tour it made: every display
// in turn, then back to the first.
TEST_F(MultiGPURun, TheFocusLineNamesEveryDisplayVisited) {
  ASSERT_TRUE(writeFileAtomically(sim.dir / "probe.py", "pass\n"));
  EXPECT_EQ(run({"--seconds", "30", "--gpu-count", "3", "--require-gpu-check", "--guest-probe",
                 (sim.dir / "probe.py").string(), "--input-check", "--url", "http://127.0.0.1:9/"}),
            "");
  EXPECT_EQ(lines("[multi-GPU] host input events"),
            std::vector<std::string>{"[multi-GPU] host input events sent with focus 0\u2192" "1\u2192" "2\u2192" "0"});
  expectNothingLeft();
}

// Markers count only as lines of their own: a line quoting the marker fails
// the run; a marker followed by plenty of output still passes it.
TEST_F(MultiGPURun, OnlyALineBeginningWithTheMarkerCounts) {
  ASSERT_TRUE(writeFileAtomically(sim.dir / "probe.py", "pass\n"));
  const std::vector<std::string> arguments = {"--seconds", "30", "--require-gpu-check", "--guest-probe",
                                              (sim.dir / "probe.py").string(), "--url", "http://127.0.0.1:9/"};
  guest("echo probe: waiting for HALCYTE_MULTIGPU_ACCEPTANCE_PASS");
  EXPECT_EQ(run(arguments), "Multi-GPU browser failed: Multi-GPU guest acceptance failed\n");
  expectNothingLeft();
}

TEST_F(MultiGPURun, AMarkerFollowedByLongOutputStillCounts) {
  ASSERT_TRUE(writeFileAtomically(sim.dir / "probe.py", "pass\n"));
  guest("echo HALCYTE_MULTIGPU_ACCEPTANCE_PASS;printf '" + std::string(3000, 'x') + "\\n';printf '" +
        std::string(3000, 'y') + "\\n'");
  EXPECT_EQ(run({"--seconds", "30", "--require-gpu-check", "--guest-probe", (sim.dir / "probe.py").string(), "--url",
                 "http://127.0.0.1:9/"}),
            "");
  expectNothingLeft();
}

// The acceptance wait's limit starts when the upload has ended: with 30 s, a
// marker 20 s after the upload (32 s into the run, past the loop's end)
// still passes; counted from the start, its 25 s would have run out at 25 s.
TEST_F(MultiGPURun, TheAcceptanceLimitStartsAfterTheUpload) {
  ASSERT_TRUE(writeFileAtomically(sim.dir / "probe.py", "pass\n"));
  guest("echo probe started");
  std::optional<MainExecutor::Clock::time_point> uploaded;
  bool sent = false;
  whileRunning = [&] {
    if (!uploaded && out->text().find("probe started") != std::string::npos) uploaded = sim.executor.now();
    if (uploaded && !sent && sim.executor.now() >= *uploaded + std::chrono::seconds(20)) {
      // The guest prints the marker: written where the guest's console output goes.
      ASSERT_FALSE(sim.machines.empty());
      ASSERT_TRUE(writeAll(sim.machines[0]->consoleOut.get(), "\nHALCYTE_MULTIGPU_ACCEPTANCE_PASS\n"));
      sent = true;
    }
  };
  EXPECT_EQ(run({"--seconds", "30", "--require-gpu-check", "--guest-probe", (sim.dir / "probe.py").string(), "--url",
                 "http://127.0.0.1:9/"}),
            "");
  EXPECT_TRUE(sent);
  expectNothingLeft();
}

// Each failure path after the pool exists gives everything back.
TEST_F(MultiGPURun, FailurePathsLeaveNothingBehind) {
  // A device without the custom renderer.
  sessions->backend = "software";
  EXPECT_EQ(run({"--seconds", "5", "--url", "http://127.0.0.1:9/"}),
            "Multi-GPU browser failed: All requested custom GPU devices must initialize; no software fallback in this "
            "experiment\n");
  expectNothingLeft();

  // No probe: the fixtures never come; the input task's 60 s are awaited, then the run fails.
  sessions->backend = "virgl";
  err = std::make_unique<testing::CapturedStream>();
  out = std::make_unique<testing::CapturedStream>();
  EXPECT_EQ(run({"--seconds", "5", "--input-check", "--url", "http://127.0.0.1:9/"}),
            "Multi-GPU browser failed: Multi-GPU guest acceptance failed\n");
  EXPECT_EQ(lines("[multi-GPU] final device=").size(), 2u);
  expectNothingLeft();

  // A boot that fails: the pool is shut down all the same.
  err = std::make_unique<testing::CapturedStream>();
  adjustPool = [](VMPoolEnvironment& pool) {
    pool.makeMachine = [](VirtualMachineConfiguration) -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      return fail(VirtualMachineFailure{VirtualMachineError::unsupported, "no machine here"});
    };
  };
  auto failure = run({"--seconds", "5", "--url", "http://127.0.0.1:9/"});
  EXPECT_EQ(failure.rfind("Multi-GPU browser failed: ", 0), 0u) << failure;
  expectNothingLeft();
}

// A quit request closes every window; the run then ends as if they were closed by hand.
TEST_F(MultiGPURun, AQuitRequestClosesTheWindowsAndTheRunPasses) {
  auto env = environment();
  CLI::App app;
  auto options = MultiGPUBrowser::addOptions(app);
  app.parse(std::vector<std::string>{"http://127.0.0.1:9/", "--url", storage.string(), "--storage-dir"});
  bool opened = false;
  sim.executor.startTimer(std::chrono::seconds(30), [&] {
    opened = true;
    env.quit.cancel();
  });
  MultiGPUBrowser::run(*options, env);
  EXPECT_TRUE(opened);
  EXPECT_EQ(lines("[multi-GPU] closed").size(), 2u);
  expectNothingLeft();
}

}  // namespace
}  // namespace halcyte
