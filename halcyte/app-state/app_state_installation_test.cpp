// The base-image installation: the download, the local build after a
// download-side failure, cancellation awaited to the engine's end, the
// keep-previous rule, the mapping of progress events onto the phase, and the
// console log's cap in user-perceived characters.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/core/log.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/app_state_test_support.h"
#include "halcyte/app-state/installation_console.h"

namespace halcyte {
namespace {

using Kind = AppState::Phase::Kind;
using Phase = AppState::Phase;
using Op = testing::FakeInstallationEngine::Operation::Kind;

struct Installation : testing::AppStateFixture {
  // Starts the installation on a state whose profiles are loaded.
  void start() {
    makeReady();
    state->startInit();
  }
  std::shared_ptr<testing::FakeInstallationEngine::Operation> op(std::size_t index) {
    auto ops = engine->operations();
    return index < ops.size() ? ops[index] : nullptr;
  }
  // Lets posted progress and the installation task's resumptions run.
  void settle() { executor.runPending(); }
};

// A successful download installs the personalised image and starts the pool;
// the settings are read once, when the installation starts.
TEST_F(Installation, ADownloadInstallsThePersonalisedImageAndStartsThePool) {
  defaults.set("vm.keyboardLayout", "de");
  defaults.set("vm.naturalScrolling", "no");  // not a Bool: the engine takes the host's
  start();
  defaults.set("vm.keyboardLayout", "fr");
  EXPECT_EQ(state->phase(), Phase::initializing("Preparing..."));
  auto download = op(0);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->kind, Op::download);
  EXPECT_EQ(download->personalization, (ImagePersonalization{"de", std::nullopt, std::nullopt}));
  EXPECT_TRUE(engine->includesEveryStep);
  EXPECT_TRUE(state->installationRunning());

  writeBootableImage();
  download->succeed();
  settle();
  EXPECT_FALSE(state->installationRunning());
  EXPECT_TRUE(state->pool());
  EXPECT_EQ(state->phase().kind, Kind::ready);
  EXPECT_EQ(poolReadyCalls, 1);
  EXPECT_EQ(engine->catalogRefreshes, 0);
  EXPECT_EQ(engine->count(Op::localBuild), 0u);
}

// A download-side failure never reaches the user: it announces and runs a
// local build with the catalog's steps and the settings read at the start.
TEST_F(Installation, ADownloadSideFailureBuildsLocallyInstead) {
  defaults.set("vm.displayScale", 2);
  defaults.set("vm.naturalScrolling", false);
  engine->catalogSteps = {PostinstallStep{"step-a", 1, "first", "true", std::nullopt}};
  start();
  op(0)->failWith(testing::FakeDownloadSideError());
  settle();
  EXPECT_EQ(state->phase(), Phase::initializing("Prebuilt image unavailable — building locally instead."));
  // The console log, which a failed build's details carry, says so too.
  EXPECT_EQ(state->consoleLog(), "Prebuilt image unavailable — building locally instead.\n");
  EXPECT_EQ(engine->catalogRefreshes, 1);
  auto build = op(1);
  ASSERT_TRUE(build);
  ASSERT_EQ(build->kind, Op::localBuild);
  EXPECT_EQ(build->build.diskSizeMB, 5120u);
  EXPECT_EQ(build->build.displayScale, 2);
  EXPECT_EQ(build->build.naturalScrolling, false);
  EXPECT_EQ(build->build.keyboardLayout, std::nullopt);
  EXPECT_EQ(build->build.locale, std::nullopt);
  EXPECT_EQ(build->build.extraKernelOptions, VMConfig::defaultExtraKernelOptions());
  EXPECT_FALSE(build->build.fossOnly);
  ASSERT_EQ(build->build.postinstallSteps.size(), 1u);
  EXPECT_EQ(build->build.postinstallSteps[0].uuid, "step-a");

  // The build's own progress goes straight to the phase.
  build->emitFromWorker(ProgressEvent::install(0.25));
  settle();
  EXPECT_EQ(state->phase(), Phase::initializing("Installing...", 0.25));

  writeBootableImage();
  build->succeed();
  settle();
  EXPECT_EQ(state->phase().kind, Kind::ready);
  EXPECT_TRUE(state->pool());
}

// A download that ends in cancellation neither builds locally nor reports an error.
TEST_F(Installation, ADownloadEndingInCancellationDoesNothingMore) {
  start();
  op(0)->endCancelled();
  settle();
  EXPECT_EQ(engine->count(Op::localBuild), 0u);
  EXPECT_EQ(state->phase(), Phase::initializing("Preparing..."));
  EXPECT_FALSE(state->installationRunning());
}

// Cancelling waits for the engine operation to end, and afterwards the old
// installation changes nothing: no progress, no local build, no phase.
TEST_F(Installation, CancellationIsAwaitedUntilTheEngineEndsAndLeavesTheStateAlone) {
  start();
  auto download = op(0);
  bool cancelled = false;
  spawn(state->cancelInstallation(), [&](std::exception_ptr) { cancelled = true; });
  settle();
  EXPECT_TRUE(download->cancel.isCancelled());
  EXPECT_FALSE(cancelled);  // the engine has not ended yet

  state->setPhase(Phase::needsSetup());  // where the canceller puts it
  download->emitFromWorker(ProgressEvent::message("Downloading image… 40%"));
  download->failWith(testing::FakeDownloadSideError());  // even a download-side end
  settle();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(state->installationRunning());
  EXPECT_EQ(state->phase(), Phase::needsSetup());
  EXPECT_EQ(engine->count(Op::localBuild), 0u);
  EXPECT_EQ(engine->catalogRefreshes, 0);

  // With nothing running it completes at once.
  bool again = false;
  spawn(state->cancelInstallation(), [&](std::exception_ptr) { again = true; });
  EXPECT_TRUE(again);
}

// A cancellation during the local build also waits for the build's end.
TEST_F(Installation, CancellingDuringTheLocalBuildWaitsForTheBuild) {
  start();
  op(0)->failWith(testing::FakeDownloadSideError());
  settle();
  auto build = op(1);
  ASSERT_TRUE(build);
  bool cancelled = false;
  spawn(state->cancelInstallation(), [&](std::exception_ptr) { cancelled = true; });
  settle();
  EXPECT_TRUE(build->cancel.isCancelled());
  EXPECT_FALSE(cancelled);
  writeBootableImage();
  build->succeed();  // finished anyway: still no pool
  settle();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(state->pool());
}

// A failed reinstallation keeps a bootable previous image in use; a failed
// first installation, or one without a bootable image, shows the error.
TEST_F(Installation, AFailedReinstallationKeepsABootablePreviousImage) {
  struct Case {
    AppState::InstallReason reason;
    bool bootable;
    bool viaLocalBuild;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {AppState::InstallReason::update, true, false, true},
      {AppState::InstallReason::rebuild, true, true, true},
      {AppState::InstallReason::refresh, false, false, false},
      {AppState::InstallReason::firstRun, true, false, false},
      {AppState::InstallReason::firstRun, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.reason)) + (c.bootable ? " bootable" : " none") +
                 (c.viaLocalBuild ? " local build" : " download"));
    TearDown();
    std::filesystem::remove_all(storage());
    SetUp();
    engine = std::make_shared<testing::FakeInstallationEngine>();
    if (c.bootable) {
      writeBootableImage();
      writeImageVersion("503");
    }
    makeReady();
    state->setInstallReason(c.reason);
    state->startInit();
    LogCapture log;
    if (c.viaLocalBuild) {
      op(0)->failWith(testing::FakeDownloadSideError());
      settle();
      op(1)->failWith(SandboxError::diskFull(321, storage().string()));
    } else {
      op(0)->failWith(SandboxError::diskFull(321, storage().string()));
    }
    settle();
    const std::string message = "Not enough disk space (321 MB available). Free up space and try again.";
    if (c.keeps) {
      EXPECT_EQ(state->phase().kind, Kind::ready);
      EXPECT_TRUE(state->pool());
      EXPECT_TRUE(log.contains("Halcyte: image install failed, keeping the previous image: " + message));
      EXPECT_NE(state->consoleLog().find("\nImage install failed (" + message + "); keeping the previous image.\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(state->phase(), Phase::error(message));
      EXPECT_FALSE(state->pool());
    }
  }
}

// Events of the local build and of post-install runs, applied directly.
TEST_F(Installation, BuildProgressMapsOntoThePhaseStepsAndConsole) {
  makeReady();
  struct Case {
    ProgressEvent event;
    Phase expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {ProgressEvent::message("Downloading kernel 42%"), Phase::initializing("Downloading kernel", 0.42)},
      {ProgressEvent::message("Expanding 150%"), Phase::initializing("Expanding", 1.0)},
      {ProgressEvent::message("Ratio 42 %"), Phase::initializing("Ratio 42 %")},
      {ProgressEvent::message("Ratio x%"), Phase::initializing("Ratio x%")},
      {ProgressEvent::download(5'000'000, 0), Phase::initializing("Downloaded 5 MB")},
      {ProgressEvent::download(4'600'000, -1), Phase::initializing("Downloaded 5 MB")},
      {ProgressEvent::download(-7, 0), Phase::initializing("Downloaded 0 MB")},
      {ProgressEvent::download(50, 200), Phase::initializing("Downloading...", 0.25)},
      {ProgressEvent::download(300, 200), Phase::initializing("Downloading...", 1.0)},
      {ProgressEvent::install(0.3), Phase::initializing("Installing...", 0.3)},
      {ProgressEvent::install(1.7), Phase::initializing("Installing...", 1.0)},
      {ProgressEvent::install(-0.2), Phase::initializing("Installing...", 0.0)},
      {ProgressEvent::install(nan), Phase::initializing("Installing...")},
      {ProgressEvent::consoleOutput("boot\n"), Phase::initializing("Installing...")},  // phase untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.text + " " + std::to_string(c.event.bytesReceived) + "/" +
                 std::to_string(c.event.totalBytes));
    state->handleProgress(c.event);
    EXPECT_EQ(state->phase(), c.expected);
  }
  EXPECT_EQ(state->consoleLog(), "boot\n");

  // Steps: a repeated name marks only the later one; an unknown name only changes the status.
  state->handleProgress(ProgressEvent::stepStart("Partition"));
  state->handleProgress(ProgressEvent::stepStart("Packages"));
  state->handleProgress(ProgressEvent::stepStart("Partition"));
  EXPECT_EQ(state->phase(), Phase::initializing("Partition"));
  state->handleProgress(ProgressEvent::stepDone("Partition"));
  state->handleProgress(ProgressEvent::stepDone("Unknown"));
  EXPECT_EQ(state->phase(), Phase::initializing("Unknown"));
  ASSERT_EQ(state->initSteps().size(), 3u);
  EXPECT_FALSE(state->initSteps()[0].done);
  EXPECT_FALSE(state->initSteps()[1].done);
  EXPECT_TRUE(state->initSteps()[2].done);
  EXPECT_NE(state->initSteps()[0].id, state->initSteps()[2].id);
}

// On the prebuilt path every event leaves a progress value, the mapper's
// fraction brought into 0..1.
TEST_F(Installation, DownloadProgressAlwaysCarriesTheMappersFraction) {
  start();
  auto download = op(0);
  download->emitFromWorker(ProgressEvent::message("Downloading image 30%"));
  settle();
  EXPECT_EQ(state->phase(), Phase::initializing("Downloading image", 0.3));
  download->emitFromWorker(ProgressEvent::stepStart("Personalising"));
  settle();
  EXPECT_EQ(state->phase(), Phase::initializing("Personalising…", 0.3));
  ASSERT_EQ(state->initSteps().size(), 1u);
  download->emitFromWorker(ProgressEvent::consoleOutput("line\n"));
  download->emitFromWorker(ProgressEvent::stepDone("Personalising"));
  settle();
  EXPECT_EQ(state->phase(), Phase::initializing("Personalising…", 0.3));
  EXPECT_TRUE(state->initSteps()[0].done);
  EXPECT_EQ(state->consoleLog(), "line\n");

  for (auto [given, shown] : {std::pair{1.5, 1.0}, {-1.0, 0.0}, {std::nan(""), 0.0}}) {
    testing::FakeInstallationEngine::Mapper mapper;
    mapper.fractionOverride = given;
    state->handleDownloadProgress(ProgressEvent::install(0.5), mapper);
    EXPECT_EQ(state->phase().progress, shown) << given;
  }
}

// Progress that arrives after the state is gone is dropped, and the engine is told to stop.
TEST_F(Installation, ProgressAfterTheStateIsGoneIsDropped) {
  start();
  auto download = op(0);
  std::weak_ptr<AppState> weak = state;
  state.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(download->cancel.isCancelled());
  download->emitFromWorker(ProgressEvent::consoleOutput("late"));
  download->emitFromWorker(ProgressEvent::message("late 50%"));
  download->failWith(testing::FakeDownloadSideError());
  settle();
  EXPECT_EQ(engine->count(Op::localBuild), 0u);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The console keeps the last 4096 characters once it passes 8192, counting
// what the user sees as one character, whatever its bytes.
TEST(ConsoleLogCap, CutsToTheLastCharactersOnceTheLimitIsPassed) {
  struct Case {
    const char* name;
    std::string log;
    std::string appended;
    std::string expected;
  };
  const std::string combining = "e\xCC\x81";  // e + combining acute: one character, three bytes
  const std::vector<Case> cases = {
      {"ascii", repeated("a", 8150), repeated("b", 100), repeated("a", 3996) + repeated("b", 100)},
      {"within the limit", repeated("a", 8000), repeated("b", 192), repeated("a", 8000) + repeated("b", 192)},
      {"three-byte characters within the limit", repeated("日", 5000), "x", repeated("日", 5000) + "x"},
      {"three-byte characters", repeated("日", 8150), repeated("本", 100), repeated("日", 3996) + repeated("本", 100)},
      {"combining sequences", repeated(combining, 8193), "", repeated(combining, 4096)},
      {"emoji with modifiers", repeated("👍🏽", 8000), repeated("👍🏽", 193), repeated("👍🏽", 4096)},
      {"malformed bytes", repeated("\xFF", 9000), "", repeated("\xFF", 4096)},
      // A truncated sequence is one replacement character, kept byte for byte.
      {"a truncated sequence at the end", repeated("a", 8192), "\xE6\x97", repeated("a", 4095) + "\xE6\x97"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appendingToConsoleLog(c.log, c.appended, 8192, 4096), c.expected);
  }
}

// Through the state: the cap applies to console events, which notify each time.
TEST_F(Installation, ConsoleOutputIsCappedAndNotifiesOnEveryAppend) {
  makeReady();
  state->handleProgress(ProgressEvent::consoleOutput(repeated("é", 8150)));
  changes.clear();
  state->handleProgress(ProgressEvent::consoleOutput(repeated("ü", 100)));
  state->handleProgress(ProgressEvent::consoleOutput(""));
  EXPECT_EQ(state->consoleLog(), repeated("é", 3996) + repeated("ü", 100));
  EXPECT_EQ(count(AppState::Property::consoleLog), 1u);
}

}  // namespace
}  // namespace halcyte
