// The setup window on a real application state: what it shows through the
// phases of a first run, of a start with an installed image and of a failed
// install, the two actions it hands to its panes and Return after a pane
// switch.

#include "halcyte/setup/main_view.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "SandboxEngine/base/sandbox_error.h"
#include "halcyte/setup/error_pane.h"
#include "halcyte/setup/pane_header.h"
#include "halcyte/setup/progress_pane.h"
#include "halcyte/setup/setup_rail.h"
#include "halcyte/setup/setup_test_support.h"
#include "halcyte/setup/starting_panel.h"
#include "halcyte/setup/welcome_pane.h"
#include "testing/fake_installation_engine.h"

namespace halcyte {
namespace {

using Phase = AppState::Phase;
using State = SetupModel::StepState;

struct MainViewTest : testing::SetupStateFixture {
  std::unique_ptr<MainView> view;

  // Active: the window the desktop gives the keys to.
  void show(bool active = false) {
    view = std::make_unique<MainView>(state, clipboard);
    if (!active) view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    if (active) {
      view->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    settle();
  }
  std::vector<State> rail() const {
    std::vector<State> states;
    for (const auto& step : view->rail()->steps()) states.push_back(step.state);
    return states;
  }
  QString title() const {
    if (auto* progress = dynamic_cast<ProgressPane*>(view->pane())) return progress->header()->title();
    if (auto* error = dynamic_cast<ErrorPane*>(view->pane())) return error->header()->title();
    return {};
  }
  void TearDown() override {
    view.reset();
    settle();
    SetupStateFixture::TearDown();
  }
};

TEST_F(MainViewTest, AFirstRunKeepsTheSetupLayoutThroughTheLaunch) {
  const auto D = State::done, C = State::current, U = State::upcoming;
  state->setPhase(Phase::needsSetup());
  show();
  ASSERT_NE(view->rail(), nullptr);
  EXPECT_EQ(view->size(), MainView::setupLayoutSize);
  EXPECT_EQ(view->windowTitle(), "Halcyte");
  EXPECT_NE(dynamic_cast<WelcomePane*>(view->pane()), nullptr);
  EXPECT_EQ(rail(), (std::vector<State>{U, U, U, U}));
  QStringList labels;
  for (const auto& step : view->rail()->steps()) labels << step.label;
  EXPECT_EQ(labels, QStringList({"Download", "Install", "Personalize", "Launch"}));

  state->setPhase(Phase::initializing("Downloading\u2026", 0.6));
  settle();
  EXPECT_EQ(rail(), (std::vector<State>{D, C, U, U}));
  auto* progress = dynamic_cast<ProgressPane*>(view->pane());
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->statusText(), "Downloading\u2026");

  // A new progress value updates the same pane: its details toggle stays as it was.
  state->setInitSteps({{UUID::random(), "Downloading image", false}});
  progress->detailsToggle()->click();
  state->setPhase(Phase::initializing("Personalizing\u2026", 0.9));
  settle();
  EXPECT_EQ(view->pane(), progress);
  EXPECT_TRUE(progress->showsDetails());
  EXPECT_EQ(progress->percentageText(), "90%");

  state->setPhase(Phase::warmingUp());
  settle();
  EXPECT_EQ(rail(), (std::vector<State>{D, D, D, C}));
  EXPECT_EQ(title(), "Almost there");
  EXPECT_EQ(view->size(), MainView::setupLayoutSize);

  // Checking has no stage: the launch pane stays, every row upcoming.
  state->setPhase(Phase::checking());
  settle();
  EXPECT_EQ(rail(), (std::vector<State>{U, U, U, U}));
  EXPECT_EQ(title(), "Almost there");
  EXPECT_EQ(view->startingPanel(), nullptr);
}

TEST_F(MainViewTest, AStartWithAnInstalledImageShowsOnlyTheStartingPanel) {
  show();
  for (auto phase : {Phase::checking(), Phase::warmingUp(), Phase::ready()}) {
    state->setPhase(phase);
    settle();
    ASSERT_NE(view->startingPanel(), nullptr) << SetupModel::phaseName(phase.kind);
    EXPECT_EQ(view->rail(), nullptr);
    EXPECT_EQ(view->width(), StartingPanel::panelWidth);
  }
}

TEST_F(MainViewTest, AnErrorMarksTheStageThatWasRunningAndRetryChecksAgain) {
  state->setPhase(Phase::initializing("", 0.8));
  show();
  state->setConsoleLog("line\n");
  state->setPhase(Phase::error("The network connection was lost."));
  settle();
  EXPECT_EQ(rail(), (std::vector<State>{State::done, State::done, State::failed, State::upcoming}));
  auto* error = dynamic_cast<ErrorPane*>(view->pane());
  ASSERT_NE(error, nullptr);
  error->copyButton()->click();
  EXPECT_EQ(clipboard.copied, std::vector<std::string>{"The network connection was lost.\n\nline\n"});

  // Retry runs the base-image check: on an empty storage root it ends at the welcome pane.
  error->retryButton()->click();
  settle();
  EXPECT_EQ(state->phase(), Phase::needsSetup());
  EXPECT_NE(dynamic_cast<WelcomePane*>(view->pane()), nullptr);
}

// Return as the desktop delivers it to the window: after each pane switch
// nothing has the focus, and Return still presses the pane's button; only
// the shown pane's.
TEST_F(MainViewTest, ReturnPressesTryAgainAndThenGetStartedAfterThePaneSwitch) {
  std::vector<Phase> phases;
  state->addObserver([&](AppState::Property property) {
    if (property == AppState::Property::phase) phases.push_back(state->phase());
  });
  state->setPhase(Phase::initializing("", 0.8));
  show(true);
  state->setPhase(Phase::error("The network connection was lost."));
  settle();
  ASSERT_NE(dynamic_cast<ErrorPane*>(view->pane()), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  QTest::keyClick(view->windowHandle(), Qt::Key_Return);
  settle();
  EXPECT_EQ(state->phase(), Phase::needsSetup());
  ASSERT_NE(dynamic_cast<WelcomePane*>(view->pane()), nullptr);

  phases.clear();
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  QTest::keyClick(view->windowHandle(), Qt::Key_Return);
  settle();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), Phase::initializing("Preparing..."));
}

// The prebuilt download found nothing and the local build took over: the
// Download row is never done, neither while the build runs nor after its
// failure.
TEST_F(MainViewTest, DownloadIsNotDoneWhenTheLocalBuildTakesOver) {
  const auto F = State::failed, C = State::current, U = State::upcoming;
  auto engine = std::make_shared<testing::FakeInstallationEngine>();
  AppState::Environment environment{executor, defaults, host, keychain};
  environment.installer = engine;
  state = AppState::createPreview(storage.path() / "local-build", environment);
  state->setPhase(Phase::needsSetup());
  show();
  state->startInit();
  settle();
  ASSERT_EQ(engine->operations().size(), 1u);
  engine->operations()[0]->emitFromWorker(ProgressEvent::message("Downloading image… 40%"));
  settle();
  EXPECT_EQ(rail(), (std::vector<State>{C, U, U, U}));

  engine->operations()[0]->failWith(testing::FakeDownloadSideError());
  settle();
  auto build = engine->last();
  ASSERT_EQ(build->kind, testing::FakeInstallationEngine::Operation::Kind::localBuild);
  for (auto event : {ProgressEvent::stepStart("Downloading the build tools"), ProgressEvent::download(50, 100),
                     ProgressEvent::stepDone("Downloading the build tools"),
                     ProgressEvent::stepStart("Creating disk image")}) {
    build->emitFromWorker(event);
    settle();
    EXPECT_EQ(rail(), (std::vector<State>{F, C, U, U}));
  }

  build->failWith(SandboxError::diskCreationFailed("The image could not be created: SANDBOX_SETUP_FAILED: x"));
  settle();
  EXPECT_EQ(rail(), (std::vector<State>{F, F, U, U}));
}

TEST_F(MainViewTest, AnErrorOnFirstAppearanceShowsEveryRowUpcoming) {
  state->setPhase(Phase::error("Not enough disk space."));
  show();
  EXPECT_EQ(rail(), std::vector<State>(4, State::upcoming));
  EXPECT_NE(dynamic_cast<ErrorPane*>(view->pane()), nullptr);
}

TEST_F(MainViewTest, GetStartedStartsTheInstall) {
  std::vector<Phase> phases;
  state->addObserver([&](AppState::Property property) {
    if (property == AppState::Property::phase) phases.push_back(state->phase());
  });
  state->setPhase(Phase::needsSetup());
  show();
  auto* welcome = dynamic_cast<WelcomePane*>(view->pane());
  ASSERT_NE(welcome, nullptr);
  welcome->startButton()->click();
  settle();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[1], Phase::initializing("Preparing..."));
  EXPECT_EQ(view->model().latched(), true);
}

}  // namespace
}  // namespace halcyte
