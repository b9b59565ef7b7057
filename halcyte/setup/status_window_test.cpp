/*
 * Drives a StatusWindow through a preview AppState and checks what its widgets show. The tests set
 * phases, steps and log on the state directly; the window hears of them through its observer. No
 * installation runs, and the manual executor is pumped by hand.
 */
#include "halcyte/setup/status_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Phase = AppState::Phase;

// The order of the members matters. The state is built from the storage and the fakes above it,
// and the window from the state. Destruction runs the other way, so the window removes its
// observer and the state goes before the executor and the fakes do.
class StatusWindowTest : public ::testing::Test {
 protected:
  testing::TempDir storage;
  testing::FakeMainExecutor executor;
  UserDefaults defaults{storage.path() / "defaults.json"};
  testing::FakeHostSettings host;
  testing::MemoryKeychain keychain;
  std::shared_ptr<AppState> state =
      AppState::createPreview(storage.path() / "root", AppState::Environment{executor, defaults, host, keychain});
  StatusWindow window{state};

  // The profile store resolves its folder on a worker thread and reports back
  // through the executor: let it finish before the executor goes away.
  void TearDown() override {
    ASSERT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return state->profileManager().isReady();
    }));
  }
};

// Each phase shows its own line and only the action it offers.
TEST_F(StatusWindowTest, FollowsThePhase) {
  state->setPhase(Phase::needsSetup());
  // The window itself is not shown, so isVisible() would be false for every child. isVisibleTo
  // tells whether the button would appear if the window did.
  EXPECT_TRUE(window.installButton()->isVisibleTo(&window));
  EXPECT_FALSE(window.retryButton()->isVisibleTo(&window));
  EXPECT_TRUE(window.detail()->text().contains("Ubuntu 24.04 + Chromium"));

  state->setPhase(Phase::initializing("Downloading...", 0.4));
  EXPECT_FALSE(window.installButton()->isVisibleTo(&window));
  EXPECT_EQ(window.detail()->text(), "Downloading...");
  EXPECT_TRUE(window.progress()->isVisibleTo(&window));
  // 0.4 of the bar's range of 1000.
  EXPECT_EQ(window.progress()->value(), 400);

  state->setPhase(Phase::initializing("Preparing..."));
  EXPECT_EQ(window.progress()->maximum(), 0) << "no fraction: the bar is indeterminate";

  // The message reaches the detail line unchanged, and Retry takes the place of Install.
  state->setPhase(Phase::error("Not enough disk space (12 MB available). Free up space and try again."));
  EXPECT_TRUE(window.retryButton()->isVisibleTo(&window));
  EXPECT_FALSE(window.installButton()->isVisibleTo(&window));
  EXPECT_TRUE(window.detail()->text().startsWith("Not enough disk space"));

  state->setPhase(Phase::ready());
  EXPECT_FALSE(window.retryButton()->isVisibleTo(&window));
  EXPECT_EQ(window.headline()->text(), "Ready");
}

TEST_F(StatusWindowTest, ShowsTheInstallationStepsAndConsole) {
  state->setPhase(Phase::initializing("Installing..."));
  // The flag picks the mark: a finished step gets the tick, a pending one the ellipsis.
  state->setInitSteps({{UUID::random(), "Downloading image", true}, {UUID::random(), "Personalizing", false}});
  state->setConsoleLog("line one\nline two\n");
  ASSERT_EQ(window.steps()->count(), 2);
  EXPECT_EQ(window.steps()->item(0)->text(), "✔ Downloading image");
  EXPECT_EQ(window.steps()->item(1)->text(), "… Personalizing");
  // The log keeps its final line break on the way through the text widget.
  EXPECT_EQ(window.console()->toPlainText(), "line one\nline two\n");
}

// Retry runs the base-image check again: on an empty storage root it ends in needsSetup.
TEST_F(StatusWindowTest, RetryChecksTheImageAgain) {
  state->setPhase(Phase::error("The download failed."));
  window.retryButton()->click();
  // The click calls checkState(); the tasks queued on the executor are run before the phase is
  // read.
  executor.runPending();
  EXPECT_EQ(state->phase(), Phase::needsSetup());
  EXPECT_TRUE(window.installButton()->isVisibleTo(&window));
}

}  // namespace
}  // namespace halcyte

