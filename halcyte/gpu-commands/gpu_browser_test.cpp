// gpu-browser: the probe transport and the loop's schedule on their own, the
// private profile, the export of a qcow2 overlay, and whole runs on the
// loopback machine with the simulated guest (which decodes the typed probe
// and runs it) and scripted GPU sessions on a manual clock: the upload and
// its markers, the verdict, the export, and after every run, passed or
// failed, nothing the run took left behind.

#include "halcyte/gpu-commands/gpu_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <atomic>
#include <nlohmann/json.hpp>

#include "Platform/core/descriptor_io.h"
#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"
#include "SandboxEngine/vm/ephemeral_disk.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/gpu-commands/acceptance_profile.h"
#include "halcyte/gpu-commands/gpu_browser_loop.h"
#include "halcyte/gpu-commands/gpu_command_test_support.h"
#include "halcyte/gpu-commands/guest_probe_upload.h"
#include "halcyte/gpu-commands/updated_image_export.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/qt_key_window_source.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_main_executor.h"
#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ------------------------------------------------------------ transport

TEST(GPUBrowserUpload, TheTypedTextAndItsChunks) {
  EXPECT_EQ(GPUBrowser::uploadHead.size(), 75u);
  EXPECT_EQ(GPUBrowser::uploadTail.size(), 67u);
  EXPECT_EQ(GPUBrowser::diagnosticCommand().size(), 509u);
  EXPECT_EQ(GPUBrowser::diagnosticCommand().back(), '\n');

  const std::string text = GPUBrowser::uploadText(3, std::string(100, 'p'));
  EXPECT_EQ(text.rfind("export HALCYTE_TEST_VM=3\nstty -echo\nbase64 -d > /tmp/halcyte-gpu-probe.py", 0), 0u);
  EXPECT_NE(text.find(base64Lines(std::string(100, 'p'))), std::string::npos);
  EXPECT_EQ(base64Lines(std::string(48, 'a')).find('\n'), std::string::npos) << "64 characters: one line";
  EXPECT_EQ(base64Lines(std::string(49, 'a')).find('\n'), 64u);

  struct Row {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } rows[] = {{4095, {4095}}, {4096, {4096}}, {4097, {4096, 1}}, {8193, {4096, 4096, 1}}, {0, {}}};
  for (auto& row : rows) {
    std::vector<std::size_t> sizes;
    for (auto chunk : chunksOf(std::string(row.size, 'x'), 4096)) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, row.chunks) << row.size;
  }
}

// ------------------------------------------------------------- the loop

// A content widget that records the mouse events it receives.
class ClickTarget final : public QWidget {
 public:
  struct Event {
    QEvent::Type type;
    QPointF at;
    MainExecutor::Clock::time_point when;
  };
  explicit ClickTarget(MainExecutor& clock) : clock_(clock) { setMouseTracking(true); }
  std::vector<Event> events;

 protected:
  void mouseMoveEvent(QMouseEvent* e) override { record(e); }
  void mousePressEvent(QMouseEvent* e) override { record(e); }
  void mouseReleaseEvent(QMouseEvent* e) override { record(e); }

 private:
  void record(QMouseEvent* e) { events.push_back({e->type(), e->position(), clock_.now()}); }
  MainExecutor& clock_;
};

struct LoopRun {
  testing::FakeMainExecutor clock;
  testing::CapturedStream out;
  QMainWindow window;
  ClickTarget* target = new ClickTarget(clock);

  LoopRun() {
    window.setCentralWidget(target);
    window.resize(960, 540);
    window.show();
  }

  std::unique_ptr<GPUBrowserLoop> run(GPUBrowserLoop::Settings settings) {
    GPUBrowserLoop::Targets targets;
    targets.primary = &window;
    auto loop = std::make_unique<GPUBrowserLoop>(clock, out.file(), settings, targets, [] { return 0.0; });
    bool done = false;
    spawn(loop->run(CancellationToken()), [&](std::exception_ptr) { done = true; });
    while (!done) {
      clock.advance(10ms);
      QCoreApplication::processEvents();
    }
    return loop;
  }

  std::vector<double> clickSeconds(MainExecutor::Clock::time_point start) const {
    std::vector<double> at;
    for (auto& e : target->events)
      if (e.type == QEvent::MouseButtonPress) at.push_back(std::chrono::duration<double>(e.when - start).count());
    return at;
  }
};

TEST(GPUBrowserLoop, ClicksAndResizeStepsOnTheirSchedule) {
  LoopRun r;
  const auto start = r.clock.now();
  auto loop = r.run({40, true, true, false, 1280, 720});

  // Steps 50 ms apart from 28 s, the first click at 20 s, the second 7 s after the cycle began.
  ASSERT_EQ(loop->resizeTimes().size(), 16u);
  for (std::size_t k = 0; k < 16; ++k)
    EXPECT_NEAR(std::chrono::duration<double>(loop->resizeTimes()[k] - start).count(), 28.0 + 0.05 * double(k), 0.003)
        << k;
  auto clicks = r.clickSeconds(start);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_NEAR(clicks[0], 20.0, 0.003);
  EXPECT_NEAR(clicks[1], 35.0, 0.003);
  // Each click is a move, a press and a release at the content's centre.
  ASSERT_EQ(r.target->events.size(), 6u);
  EXPECT_EQ(r.target->events[0].type, QEvent::MouseMove);
  EXPECT_EQ(r.target->events[2].type, QEvent::MouseButtonRelease);
  EXPECT_EQ(r.target->events[1].at, QPointF(480, 270)) << "the centre of 960 x 540";

  // The printed sizes interpolate from the start size; the applied size has its minimum.
  const std::string text = r.out.text();
  EXPECT_NE(text.find("[GPU browser] Host click target: none"), std::string::npos) << text;
  EXPECT_NE(text.find("[GPU browser] Resize step 4: 1040x585 points frames=0"), std::string::npos) << text;
  EXPECT_NE(text.find("[GPU browser] Resize step 16: 1280x720 points frames=0"), std::string::npos);
  EXPECT_EQ(r.target->size(), QSize(1280, 720));
}

TEST(GPUBrowserLoop, StressClicksMidResizeAtTheOffsetPointAndShortRunsDoNothing) {
  LoopRun r;
  const auto start = r.clock.now();
  auto loop = r.run({45, true, true, true, 1280, 720});
  auto clicks = r.clickSeconds(start);
  ASSERT_GE(clicks.size(), 3u);
  EXPECT_NEAR(clicks[0], 20.0, 0.003);
  EXPECT_NEAR(clicks[1], 28.0 + 0.35 + 0.002, 0.003) << "the iteration after step 8";
  // Every click from the third on goes to the offset point.
  const QSizeF size = r.target->size();
  EXPECT_EQ(r.target->events.back().at, QPointF(size.width() * 0.25, size.height() * 0.65));
  EXPECT_GT(loop->resizeTimes().size(), 16u) << "a second cycle 12 s after the first began";

  LoopRun quiet;
  auto none = quiet.run({20, true, true, false, 1280, 720});
  EXPECT_TRUE(quiet.target->events.empty());
  EXPECT_TRUE(none->resizeTimes().empty());
}

// ------------------------------------------------------------ files

TEST(AcceptanceProfileTest, PrivateFilesMadeOnceAndReused) {
  testing::TempDir dir;
  const fs::path folder = dir / "a" / "b" / "profile";
  auto plenty = [](const fs::path&) { return std::optional<std::uint64_t>(100ull << 30); };
  Profile first = AcceptanceProfile::prepare(folder, plenty);
  EXPECT_EQ(first.name, "Shared window acceptance");
  EXPECT_TRUE(first.settings.persistent);
  EXPECT_FALSE(first.settings.encryptOnDisk);

  struct stat info {};
  for (const fs::path& made : {dir / "a", dir / "a" / "b", folder}) {
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  ASSERT_EQ(::stat((folder / "profile.img").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 1073741824);
  EXPECT_LT(info.st_blocks * 512, 1 << 20) << "sparse";

  // A second run finds the same profile and disk; a missing disk is made again.
  EXPECT_EQ(AcceptanceProfile::prepare(folder, plenty).id(), first.id());
  fs::remove(folder / "profile.img");
  auto scarce = [](const fs::path&) { return std::optional<std::uint64_t>(512ull << 20); };
  EXPECT_ANY_THROW(AcceptanceProfile::prepare(folder, scarce));
  EXPECT_FALSE(fs::exists(folder / "profile.img"));
  EXPECT_EQ(AcceptanceProfile::prepare(folder, plenty).id(), first.id());
  EXPECT_TRUE(fs::exists(folder / "profile.img"));
}

TEST(UpdatedImageExportTest, AQcow2OverlayIsFlattenedIntoAStandaloneImage) {
  testing::TempDir dir;
  const fs::path base = dir / "linux-base.img";
  std::string contents(1 << 20, '\0');
  for (std::size_t i = 0; i < contents.size(); i += 4096) contents[i] = char('A' + (i / 4096) % 26);
  ASSERT_TRUE(writeFileAtomically(base, contents));
  ASSERT_TRUE(writeFileAtomically(dir / "vmlinuz", "kernel"));
  ASSERT_TRUE(writeFileAtomically(dir / "image-version", "7"));

  // An overlay, as the platform makes where the file system has no reflinks.
  DiskCloner overlay = [](const fs::path& from, const fs::path& to) -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
    auto made = runSubprocess({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", from.string(), to.string()});
    if (!made || !made->status.success()) return fail(std::string("qemu-img create failed"));
    return VirtualMachineConfiguration::DiskFormat::qcow2;
  };
  EphemeralDisk disk(base, "export-test", std::nullopt, overlay);
  disk.create();
  ASSERT_EQ(disk.format(), VirtualMachineConfiguration::DiskFormat::qcow2);

  const fs::path output = dir / "out" / "updated";
  std::vector<int> reported;
  UpdatedImageExport::write(disk, dir.path(), output, "qemu-img", [&](int percent) { reported.push_back(percent); });
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(reported.back(), 100);
  auto info = runSubprocess({"qemu-img", "info", "--output=json", (output / "linux-base.img").string()});
  ASSERT_TRUE(info && info->status.success());
  auto described = nlohmann::json::parse(info->standardOutput);
  EXPECT_EQ(described["format"], "raw");
  EXPECT_FALSE(described.contains("backing-filename")) << info->standardOutput;
  EXPECT_EQ(readFile(output / "linux-base.img").valueOr(""), contents);
  EXPECT_EQ(readFile(output / "vmlinuz").valueOr(""), "kernel");
  EXPECT_EQ(readFile(output / "image-version").valueOr(""), "7");
  EXPECT_FALSE(fs::exists(output / "build-info.json")) << "a missing file is skipped";

  // A tool that fails leaves no disk behind.
  EXPECT_ANY_THROW(UpdatedImageExport::write(disk, dir.path(), dir / "second", "/bin/false"));
  EXPECT_FALSE(fs::exists(dir / "second" / "linux-base.img"));

  // A folder that appeared during the run is refused and left as it was.
  auto failure = [&](const fs::path& to, const fs::path& storage) {
    try {
      UpdatedImageExport::write(disk, storage, to, "qemu-img");
    } catch (const GPUTestFailure& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  fs::create_directories(dir / "appeared");
  ASSERT_TRUE(writeFileAtomically(dir / "appeared" / "mine", "x"));
  EXPECT_EQ(failure(dir / "appeared/", dir.path()), "Updated image output must be a new directory");
  EXPECT_EQ(readFile(dir / "appeared" / "mine").valueOr(""), "x");
  // A file that cannot be copied is named with the reason, and nothing of the export stays.
  fs::create_directories(dir / "odd" / "initrd");
  ASSERT_TRUE(writeFileAtomically(dir / "odd" / "vmlinuz", "kernel"));
  const std::string copyFailed = failure(dir / "third", dir / "odd");
  EXPECT_EQ(copyFailed.rfind("Could not copy " + (dir / "odd" / "initrd").string() + " to ", 0), 0u) << copyFailed;
  EXPECT_FALSE(fs::exists(dir / "third"));
  // Nor do the parent folders it made; one that was there stays.
  EXPECT_NE(failure(dir / "made" / "for" / "it" / "out", dir / "odd"), "no error");
  EXPECT_FALSE(fs::exists(dir / "made"));
  EXPECT_TRUE(fs::exists(dir / "odd"));
  // A clone is copied whole, with its progress; an existing image is not overwritten.
  EphemeralDisk clone(base, "export-copy", std::nullopt, [](const fs::path& from, const fs::path& to) -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
    std::error_code error;
    fs::copy_file(from, to, error);
    if (error) return fail(error.message());
    return VirtualMachineConfiguration::DiskFormat::raw;
  });
  clone.create();
  reported.clear();
  UpdatedImageExport::write(clone, dir.path(), dir / "copied", "/bin/false", [&](int percent) { reported.push_back(percent); });
  EXPECT_TRUE(readFile(dir / "copied" / "linux-base.img").valueOr("") == contents);
  EXPECT_EQ(reported.front(), 0);
  EXPECT_EQ(reported.back(), 100);
  EXPECT_ANY_THROW(UpdatedImageExport::write(clone, dir.path(), dir / "copied", "/bin/false"));
  EXPECT_TRUE(readFile(dir / "copied" / "linux-base.img").valueOr("") == contents);
}

// The disk tool runs on a worker: while a stand-in for it sleeps, the event
// loop turns on, its progress arrives on the main sequence, and the export
// resumes there once it is done.
TEST(UpdatedImageExportTest, TheDiskIsWrittenOffTheMainSequenceWithItsProgress) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "linux-base.img", std::string(4096, 'd')));
  const fs::path tools = dir / "bin";
  fs::create_directories(tools);
  // Reports half, sleeps, then writes the raw image it was asked for (the last argument).
  ASSERT_TRUE(writeFileAtomically(tools / "qemu-img",
                                  "#!/bin/sh\nprintf '    (0.00/100%%)\\r    (50.00/100%%)\\r'\nsleep 3\n"
                                  "for last; do :; done\nprintf image > \"$last\"\nprintf '    (100.00/100%%)\\r'\n"));
  fs::permissions(tools / "qemu-img", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tools.string() + ":" + path).c_str(), 1);
  DiskCloner overlay = [](const fs::path& from, const fs::path& to) -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
    std::error_code error;
    fs::copy_file(from, to, error);
    if (error) return fail(error.message());
    return VirtualMachineConfiguration::DiskFormat::qcow2;  // as the stand-in takes it
  };
  EphemeralDisk disk(dir / "linux-base.img", "export-slow", std::nullopt, overlay);
  disk.create();

  testing::FakeMainExecutor executor;
  std::vector<int> reported;
  bool finished = false;
  std::exception_ptr failure;
  testing::EventLoopHeartbeat heartbeat;
  heartbeat.start();
  spawn(UpdatedImageExport::writeInBackground(executor, disk, dir.path(), dir / "out", "qemu-img",
                                              [&](int percent) { reported.push_back(percent); }),
        [&](std::exception_ptr error) {
          failure = error;
          finished = true;
        });
  bool ended = testing::EventLoopHeartbeat::runUntil(
      [&] {
        executor.runPending();
        return finished;
      },
      60s);
  heartbeat.stop();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(failure);
  EXPECT_LT(heartbeat.longestGap(), 500ms);
  // The tool's figures as they came (a read may carry more than one), rising to 100.
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_NE(std::find(reported.begin(), reported.end(), 50), reported.end());
  EXPECT_EQ(reported.back(), 100);
  EXPECT_EQ(readFile(dir / "out" / "linux-base.img").valueOr(""), "image");
}

// ------------------------------------------------------------- whole runs

// A GPU device whose guest delivers one frame per display size and counts cursors as told.
class ScriptedSession final : public HostGraphicsSession {
 public:
  ScriptedSession(std::string backend, std::int64_t frames, std::int64_t outputs)
      : backend_(std::move(backend)), frames_(frames), outputs_(outputs) {}
  std::string backendName() const override { return backend_; }
  std::int64_t outputCapacity() const override { return outputs_; }
  bool isRendererRunning() const override { return true; }
  std::int64_t deliveredFrameCount() const override { return frames_; }
  std::int64_t deliveredCursorCount() const override { return cursors; }
  std::int64_t cursorMoveCount() const override { return cursors; }
  void logResourceUsage() override { ++resourceLogs; }
  void stop() override { stopped = true; }
  std::atomic<std::int64_t> cursors{0}, resourceLogs{0};
  std::atomic<bool> stopped{false};

 private:
  std::string backend_;
  std::int64_t frames_;
  std::int64_t outputs_;
};

class ScriptedSessions final : public HostGraphicsSessionFactory {
 public:
  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t, std::int64_t, std::int64_t) override {
    auto session = std::make_shared<ScriptedSession>(backend, frames, outputs);
    made.push_back(session);
    return std::shared_ptr<HostGraphicsSession>(session);
  }
  bool available() const override { return true; }
  std::string backend = "virgl";
  std::int64_t frames = 3;
  std::int64_t outputs = 1;
  std::vector<std::shared_ptr<ScriptedSession>> made;
};

struct LowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

const std::string kOnBoot = "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000";

struct GPUBrowserRun : testing::SimGPURun {
  std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
  testing::FakeAlertPresenter alerts;
  testing::MemoryKeychain keychain;
  std::vector<std::string> guestExtra;
  int standardInput = -1;
  bool captureTrace = false;  // HALCYTE_GPU_CAPTURE_TRACE=1

  void SetUp() override {
    graphics = sessions;
    allowVirgl();
    sim.argumentsFor = [this](std::size_t) {
      std::vector<std::string> arguments{"--alias", kOnBoot};
      arguments.insert(arguments.end(), guestExtra.begin(), guestExtra.end());
      return arguments;
    };
  }

  GPUTestEnvironment browserEnvironment() {
    auto env = environment();
    env.keychain = &keychain;
    if (standardInput >= 0) env.standardInput = standardInput;
    env.environmentVariable = [this](const char* name) -> std::optional<std::string> {
      if (captureTrace && std::string(name) == "HALCYTE_GPU_CAPTURE_TRACE") return "1";
      return std::nullopt;
    };
    env.makeSession = [this](GUIAppDelegate::SessionRequest request) -> std::shared_ptr<BrowserSession> {
      BrowserSessionWindow::Environment window{sim.executor, sim.defaults, alerts, QtKeyWindowSource::shared(), {},
                                               std::make_shared<LowPowerOff>()};
      window.releaseVM = [pool = request.pool](WarmVM vm) -> Task<bool> {
        auto releasing = pool->releaseResources(std::move(vm));
        co_return co_await releasing;
      };
      return BrowserSessionWindow::create(window, {request.warmVM, request.config, request.profile});
    };
    return env;
  }

  // "" on a pass, else the standard-error text.
  std::string run(std::vector<std::string> arguments, GPUBrowser::Timings timings = {}) {
    CLI::App app;
    auto options = GPUBrowser::addOptions(app);
    arguments.insert(arguments.begin(), {"--storage-dir", storage.string(), "--url", "http://127.0.0.1:9/"});
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
    GPUBrowser::validate(*options);
    err = std::make_unique<testing::CapturedStream>();
    auto env = browserEnvironment();
    try {
      GPUBrowser::run(*options, env, timings);
      return "";
    } catch (const CommandFailure&) {
      const std::string text = err->text();
      return text.empty() ? "(failed without a message)" : text;
    }
  }

  fs::path probe(const std::string& commands, std::size_t padTo = 0) {
    std::string text = commands;
    if (padTo > text.size()) text += "#" + std::string(padTo - text.size() - 2, 'p') + "\n";
    EXPECT_TRUE(writeFileAtomically(sim.dir / "probe.py", text));
    return sim.dir / "probe.py";
  }
};

// The probe, typed into each VM in chunks (the last holding a single byte),
// is decoded and run by the guest; the markers of both VMs pass the run
// however much output follows them.
TEST_F(GPUBrowserRun, TheProbeIsDecodedInEachGuestAndBothMarkersPass) {
  auto path = probe("echo HALCYTE_GPU_ACCEPTANCE_PASS vm=$HALCYTE_TEST_VM\nprintf '" + std::string(3000, 'z') +
                        "\\n'\n",
                    5000);
  GPUBrowser::Timings timings;
  timings.uploadChunk = GPUBrowser::uploadText(1, *readFile(path)).size() - 1;
  ASSERT_GT(timings.uploadChunk, 4096u);
  captureTrace = true;

  EXPECT_EQ(run({"--seconds", "30", "--simultaneous-vms", "2", "--require-gpu-check", "--guest-probe", path.string()},
                timings),
            "") << out->text();
  const std::string text = out->text();
  EXPECT_NE(text.find("HALCYTE_GPU_ACCEPTANCE_PASS vm=1"), std::string::npos) << text;
  EXPECT_NE(text.find("HALCYTE_GPU_ACCEPTANCE_PASS vm=2"), std::string::npos);
  EXPECT_EQ(text.find("base64: invalid input"), std::string::npos);
  // The diagnostic line goes to VM 1 only.
  std::size_t diagnostics = 0;
  for (std::size_t at = 0; (at = text.find("echo HALCYTE_GPU_DIAGNOSTIC;", at)) != std::string::npos; ++at) ++diagnostics;
  EXPECT_EQ(diagnostics, 1u);
  // (The console's echo adds no line feed, so a report line may follow a guest prompt.)
  EXPECT_NE(text.find("[GPU browser] Frames delivered: 3\n"), std::string::npos);
  EXPECT_NE(text.find("[GPU browser] VM 2 backend=virgl frames=3\n"), std::string::npos);
  // A presentation sample every 10 s, of the primary VM's window only (its
  // count is 0 offscreen, where the window has no frame view).
  std::size_t samples = 0;
  for (std::size_t at = 0; (at = text.find("[GPU presentation] t=", at)) != std::string::npos; ++at) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(" completed="), std::string::npos) << line;
    EXPECT_EQ(line.find("window=", line.find("window=") + 1), std::string::npos) << line;
    ++samples;
  }
  EXPECT_GE(samples, 2u);
  expectNothingLeft();
  for (auto& session : sessions->made) EXPECT_TRUE(session->stopped);
  EXPECT_GE(sessions->made[0]->resourceLogs.load(), 2) << "a resource log every 10 s";
  // The process-scoped keys went to the argument domain only.
  EXPECT_EQ(sim.defaults.integerValue("vm.displayScale"), 2);
  EXPECT_FALSE(sim.defaults.hasStoredValue("vm.displayScale"));
}

// Markers: a quoting line counts for nothing; each VM's limit starts when its
// upload ends (12 s in), so a limit shorter than the settle time can pass, and
// a marker later than the limit fails.
TEST_F(GPUBrowserRun, MarkerLinesAndTheLimitAfterTheUpload) {
  EXPECT_EQ(run({"--seconds", "30", "--require-gpu-check", "--check-timeout", "5", "--guest-probe",
                 probe("echo probe: waiting for HALCYTE_GPU_ACCEPTANCE_PASS\n").string()}),
            "GPU browser failed: Browser GPU acceptance failed\n");
  expectNothingLeft();

  struct Row {
    std::chrono::seconds after;
    bool passes;
  } rows[] = {{4s, true}, {7s, false}};
  for (auto& row : rows) {
    out = std::make_unique<testing::CapturedStream>();
    std::optional<MainExecutor::Clock::time_point> uploaded;
    bool sent = false;
    const std::size_t first = sim.machines.size();
    whileRunning = [&] {
      if (!uploaded && out->text().find("probe ran") != std::string::npos) uploaded = sim.executor.now();
      if (uploaded && !sent && sim.executor.now() >= *uploaded + row.after) {
        ASSERT_GT(sim.machines.size(), first);
        ASSERT_TRUE(writeAll(sim.machines[first]->consoleOut.get(), "\nHALCYTE_GPU_ACCEPTANCE_PASS\n"));
        sent = true;
      }
    };
    auto failure = run({"--seconds", "30", "--require-gpu-check", "--check-timeout", "5", "--guest-probe",
                        probe("echo probe ran\n").string()});
    EXPECT_EQ(failure, row.passes ? "" : "GPU browser failed: Browser GPU acceptance failed\n") << row.after.count();
    EXPECT_TRUE(uploaded);
    whileRunning = nullptr;
    expectNothingLeft();
  }
}

// The verdict's cases, each run giving everything back.
TEST_F(GPUBrowserRun, TheVerdictTable) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string backend;
    std::int64_t frames;
    std::string failure;
  } rows[] = {
      {"frames, no checks", {"--seconds", "5", "--check-timeout", "5"}, "virgl", 3, ""},
      {"no frames", {"--seconds", "5", "--check-timeout", "5"}, "virgl", 0, "GPU browser failed: Browser GPU acceptance failed\n"},
      {"no cursor", {"--seconds", "5", "--check-timeout", "5", "--cursor-check"}, "virgl", 3,
       "GPU browser failed: Browser GPU acceptance failed\n"},
      {"menu on the custom GPU", {"--seconds", "5", "--check-timeout", "5", "--menu-check"}, "virgl", 3, ""},
      {"a software device", {"--seconds", "5", "--check-timeout", "5"}, "software", 3,
       "GPU browser failed: VM did not select the experimental GPU\n"},
      {"an additional VM without frames", {"--seconds", "5", "--check-timeout", "5", "--simultaneous-vms", "2"}, "virgl", 3,
       "GPU browser failed: Browser GPU acceptance failed\n"},
  };
  for (auto& row : rows) {
    // The second VM's pool (after the run's look-up and the first pool) delivers nothing.
    std::size_t made = 0;
    auto silent = std::make_shared<ScriptedSessions>();
    silent->frames = 0;
    adjustPool = [&made, silent](VMPoolEnvironment& pool) {
      if (made++ >= 2) pool.graphics = silent;
    };
    sessions->backend = row.backend;
    sessions->frames = row.frames;
    out = std::make_unique<testing::CapturedStream>();
    EXPECT_EQ(run(row.arguments), row.failure) << row.name << "\n" << out->text();
    if (std::string(row.name) == "menu on the custom GPU") {
      EXPECT_NE(out->text().find("[GPU browser] Menu renderer: OpenGL, OpenGL option enabled: true\n"), std::string::npos)
          << out->text();
    }
    expectNothingLeft();
  }
  adjustPool = nullptr;
}

// QEMU's own device: no custom session is expected, zero frames pass, and
// the menu must name software rendering.
TEST_F(GPUBrowserRun, QEMUsOwnDeviceWithTheMenuCheck) {
  graphics = HostGraphicsSessionFactory::unavailable();
  EXPECT_EQ(run({"--seconds", "5", "--check-timeout", "5", "--apple-virtio-gpu", "--menu-check"}), "GPU browser failed: Browser GPU acceptance failed\n")
      << "the OpenGL item is disabled without a renderer";
  EXPECT_NE(out->text().find("[GPU browser] Menu renderer: Software, OpenGL option enabled: false\n"), std::string::npos)
      << out->text();
  expectNothingLeft();
}

// The export powers the guest off and writes the clone with the image files;
// a guest that ignores the power-off fails the run after 120 s, cleaned up.
TEST_F(GPUBrowserRun, TheUpdatedImageExport) {
  // The typed line's first command runs the guest's power-off.
  guestExtra = {"--alias", "sync;=poweroff"};
  const fs::path output = sim.dir / "exported";
  EXPECT_EQ(run({"--seconds", "5", "--check-timeout", "5", "--save-updated-image", output.string()}), "");
  EXPECT_TRUE(fs::exists(output / "linux-base.img"));
  for (const char* name : {"vmlinuz", "initrd", "image-version"}) EXPECT_TRUE(fs::exists(output / name)) << name;
  EXPECT_NE(out->text().find("[GPU browser] Saving the updated image: 100%\n[GPU browser] Updated image saved: " +
                             output.string() + "\n"),
            std::string::npos)
      << out->text();
  expectNothingLeft();

  guestExtra = {"--alias", "sync;=poweroff", "--poweroff", "ignore"};
  EXPECT_EQ(run({"--seconds", "5", "--check-timeout", "5", "--save-updated-image", (sim.dir / "again").string()}),
            "GPU browser failed: Guest must shut down cleanly before saving its disk\n");
  EXPECT_FALSE(fs::exists(sim.dir / "again" / "linux-base.img"));
  expectNothingLeft();
}

// Standard input reaches the primary VM's console; failures before and
// after the claim give everything back.
TEST_F(GPUBrowserRun, InteractiveInputAndFailurePaths) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(pipe[0]), writeEnd(pipe[1]);
  standardInput = readEnd.get();
  ASSERT_TRUE(writeAll(writeEnd.get(), "echo typed-through-stdin\n"));
  writeEnd.reset();  // the end of input removes the handler
  EXPECT_EQ(run({"--seconds", "5", "--check-timeout", "5", "--interactive"}), "");
  EXPECT_NE(out->text().find("typed-through-stdin"), std::string::npos) << out->text();
  expectNothingLeft();
  standardInput = -1;

  // A boot that fails: the pool is shut down all the same.
  adjustPool = [](VMPoolEnvironment& pool) {
    pool.makeMachine = [](VirtualMachineConfiguration) -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      return fail(VirtualMachineFailure{VirtualMachineError::unsupported, "no machine here"});
    };
  };
  EXPECT_EQ(run({"--seconds", "5", "--check-timeout", "5"}).rfind("GPU browser failed: ", 0), 0u);
  expectNothingLeft();
  adjustPool = nullptr;

  // The second VM is not on the GPU: the first, already claimed, is retired too.
  std::size_t created = 0;
  adjustPool = [&created](VMPoolEnvironment& pool) {
    // After the run's look-up and the first pool.
    if (created++ >= 2) pool.graphics = HostGraphicsSessionFactory::unavailable();
  };
  EXPECT_EQ(run({"--seconds", "5", "--check-timeout", "5", "--simultaneous-vms", "2"}),
            "GPU browser failed: Additional VM did not select the GPU\n");
  expectNothingLeft();
  adjustPool = nullptr;
}

// The shared input check is awaited at the end of the run: a guest whose
// window fixture never reports ready fails the run with the check's error,
// printed as its failure line as well, and the run gives everything back.
TEST_F(GPUBrowserRun, AFailedSharedInputCheckFailsTheRun) {
  sessions->outputs = 2;
  // The simulated guest has no window controller: the shared browser tells
  // the user so, once for the start and once for the second window.
  alerts.answer(0);
  alerts.answer(0);
  EXPECT_EQ(run({"--seconds", "60", "--shared-native-windows", "--native-chrome", "--shared-scanouts", "2",
                 "--shared-input-check"}),
            "GPU browser failed: Guest fixture preparation failed; native input and lifecycle actions canceled\n");
  EXPECT_EQ(lines("HALCYTE_SHARED_HOST_INPUT_FAILED "),
            (std::vector<std::string>{"HALCYTE_SHARED_HOST_INPUT_FAILED Guest fixture preparation failed; native "
                                      "input and lifecycle actions canceled"}))
      << out->text();
  EXPECT_TRUE(lines("[GPU browser] Frames delivered").empty()) << "no results after a failed check";
  expectNothingLeft();
}

}  // namespace
}  // namespace halcyte
