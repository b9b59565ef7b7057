/*
 * Checks SetupModel's answers without any widget. The static functions are run over tables of
 * inputs with their expected results, while the latch and the remembered stage need a model
 * instance that is fed whole phase sequences. In those sequences appear() must come first and
 * phaseChanged() afterwards, because each answer depends on what earlier phases left behind. The
 * pane depends on the current phase alone.
 */
#include "halcyte/setup/setup_model.h"

#include <gtest/gtest.h>

#include <limits>

namespace halcyte {
namespace {

using Phase = AppState::Phase;
using Reason = AppState::InstallReason;
using State = SetupModel::StepState;
using Inputs = SetupModel::Inputs;

// The enum value serves as the array index, so the values in kSetupStages must stay 0 to 3 and the
// array must keep four elements.
std::array<State, 4> rail(const SetupModel& model, const Inputs& inputs) {
  std::array<State, 4> states{};
  for (auto stage : kSetupStages) states[static_cast<int>(stage)] = model.stageState(stage, inputs);
  return states;
}

// The boundaries belong to the later stage: 0.549 is still download, 0.55 is install, 0.779 is
// still install and 0.78 is personalize. Without a progress value the step count decides: no step
// gives download, one step gives install. An update has nothing to download and stays on install
// at both 0.1 and 0.9, while a rebuild at 0.1 starts with download like a first run.
TEST(SetupModel, StageFromThePhase) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Rows that give only a phase rely on the defaults in Inputs: first run, no steps and no
    // failed download.
    Inputs inputs;
    std::optional<SetupStage> stage;
  } cases[] = {
      {{Phase::initializing("", 0.0)}, SetupStage::download},
      {{Phase::initializing("", 0.549)}, SetupStage::download},
      {{Phase::initializing("", 0.55)}, SetupStage::install},
      {{Phase::initializing("", 0.779)}, SetupStage::install},
      {{Phase::initializing("", 0.78)}, SetupStage::personalize},
      {{Phase::initializing("", 1.0)}, SetupStage::personalize},
      {{Phase::initializing("", -2.0)}, SetupStage::download},
      {{Phase::initializing("", nan)}, SetupStage::download},  // as the bar: a non-number is 0
      {{Phase::initializing("")}, SetupStage::download},
      {{Phase::initializing(""), Reason::firstRun, 1}, SetupStage::install},
      {{Phase::initializing("", 0.1), Reason::update}, SetupStage::install},
      {{Phase::initializing("", 0.9), Reason::update}, SetupStage::install},
      {{Phase::initializing(""), Reason::update}, SetupStage::install},
      {{Phase::initializing("", 0.1), Reason::rebuild}, SetupStage::download},
      {{Phase::warmingUp()}, SetupStage::launch},
      {{Phase::ready()}, SetupStage::launch},
      {{Phase::checking()}, std::nullopt},
      {{Phase::needsSetup()}, std::nullopt},
      {{Phase::error("x")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The -1 is only printed in a failure message for a phase without progress; it is never
    // compared.
    EXPECT_EQ(SetupModel::stage(c.inputs), c.stage)
        << SetupModel::phaseName(c.inputs.phase.kind) << " " << c.inputs.phase.progress.value_or(-1);
  }
  // 3 is the last valid raw value, so 4 and -1 test the first value beyond each end.
  EXPECT_EQ(setupStage(3), SetupStage::launch);
  EXPECT_EQ(setupStage(4), std::nullopt);
  EXPECT_EQ(setupStage(-1), std::nullopt);
}

// Sequences of phases as the window sees them: the latch, the remembered stage and the rail.
TEST(SetupModel, LatchAndRailOverPhaseSequences) {
  const auto D = State::done, C = State::current, U = State::upcoming, F = State::failed;
  // One phase as it is delivered, with the answers expected right after it. Since the model keeps
  // its latch and last stage, the same phase can expect different results in different sequences:
  // checking shows the setup layout after a first run but not at a start with an installed image.
  struct Step {
    Inputs inputs;
    bool setupLayout;
    std::array<State, 4> rail;
    SetupModel::Pane pane;
  };
  struct Case {
    const char* what;
    // In the personalising case, checking shows four upcoming rows but does not erase the
    // remembered stage, so the second error marks the third row again. An error on first
    // appearance has no stage to mark and leaves all four rows upcoming. With a failed download,
    // 0.9 shows Install as current, whereas the first run shows Personalize at 0.9.
    std::vector<Step> steps;  // the first is the appearance
  } cases[] = {
      {"first run",
       {{{Phase::needsSetup()}, true, {U, U, U, U}, SetupModel::Pane::welcome},
        {{Phase::initializing("Preparing...")}, true, {C, U, U, U}, SetupModel::Pane::progress},
        {{Phase::initializing("", 0.6), Reason::firstRun, 2}, true, {D, C, U, U}, SetupModel::Pane::progress},
        {{Phase::initializing("", 0.9), Reason::firstRun, 3}, true, {D, D, C, U}, SetupModel::Pane::progress},
        {{Phase::warmingUp()}, true, {D, D, D, C}, SetupModel::Pane::progress},
        {{Phase::checking()}, true, {U, U, U, U}, SetupModel::Pane::progress},
        {{Phase::ready()}, true, {D, D, D, C}, SetupModel::Pane::progress}}},
      {"start with an installed image",
       {{{Phase::checking()}, false, {U, U, U, U}, SetupModel::Pane::progress},
        {{Phase::warmingUp()}, false, {D, D, D, C}, SetupModel::Pane::progress},
        {{Phase::ready()}, false, {D, D, D, C}, SetupModel::Pane::progress}}},
      {"error while personalising",
       {{{Phase::initializing("", 0.2)}, true, {C, U, U, U}, SetupModel::Pane::progress},
        {{Phase::initializing("", 0.8)}, true, {D, D, C, U}, SetupModel::Pane::progress},
        {{Phase::error("lost")}, true, {D, D, F, U}, SetupModel::Pane::error},
        {{Phase::checking()}, true, {U, U, U, U}, SetupModel::Pane::progress},
        {{Phase::error("again")}, true, {D, D, F, U}, SetupModel::Pane::error}}},
      {"error on first appearance",
       {{{Phase::error("lost")}, true, {U, U, U, U}, SetupModel::Pane::error}}},
      {"a local build after the download found nothing",
       {{{Phase::initializing("", 0.3)}, true, {C, U, U, U}, SetupModel::Pane::progress},
        {{Phase::initializing("", 0.9), Reason::firstRun, 1, true}, true, {F, C, U, U}, SetupModel::Pane::progress},
        {{Phase::warmingUp(), Reason::firstRun, 6, true}, true, {F, D, D, C}, SetupModel::Pane::progress},
        {{Phase::error("lost"), Reason::firstRun, 6, true}, true, {F, D, D, F}, SetupModel::Pane::error},
        // Try Again checks afresh and may come back to the welcome pane, the
        // last attempt's steps still held.
        {{Phase::checking(), Reason::firstRun, 6, true}, true, {U, U, U, U}, SetupModel::Pane::progress},
        {{Phase::needsSetup(), Reason::firstRun, 6, true}, true, {U, U, U, U}, SetupModel::Pane::welcome}}},
      {"update with an installed image",
       {{{Phase::checking()}, false, {U, U, U, U}, SetupModel::Pane::progress},
        {{Phase::initializing("", 0.1), Reason::update}, true, {D, C, U, U}, SetupModel::Pane::progress},
        {{Phase::warmingUp(), Reason::update}, true, {D, D, D, C}, SetupModel::Pane::progress}}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh model, because the latch never resets and would make the layout
    // check of the next case pass or fail for the wrong reason.
    SetupModel model;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      // Only appear() records that there is no stage; phaseChanged() leaves the last one in place.
      if (i == 0) {
        model.appear(step.inputs);
      } else {
        model.phaseChanged(step.inputs);
      }
      // Lasts until the end of this iteration, so each failure below names its own sequence and
      // step.
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(i));
      EXPECT_EQ(model.showsSetupLayout(step.inputs.phase), step.setupLayout);
      EXPECT_EQ(rail(model, step.inputs), step.rail);
      EXPECT_EQ(SetupModel::pane(step.inputs.phase), step.pane);
    }
  }
}

// Launching replaces the title and subtitle whatever the reason, but the eyebrow still follows the
// reason: a rebuild that is launching keeps "Rebuilding" above "Almost there".
TEST(SetupModel, ProgressTextsByReasonAndLaunching) {
  struct Case {
    Reason reason;
    bool launching;
    const char *eyebrow, *title, *subtitle;
  } cases[] = {
      {Reason::firstRun, false, "First-time setup", "Setting up Halcyte",
       "Downloading the Linux + Chromium image and personalizing it for this computer. This only happens once."},
      {Reason::rebuild, false, "Rebuilding", "Rebuilding your browser image",
       "The old image was removed. A fresh copy is being downloaded and personalized for this computer."},
      {Reason::refresh, false, "Updating", "Updating your browser image",
       "Fetching the latest image, with current Linux and browser security updates."},
      {Reason::update, false, "Updating", "Updating your browser image",
       "Bringing your browser image up to date with this version of Halcyte."},
      {Reason::rebuild, true, "Rebuilding", "Almost there", "The image is ready. Starting Halcyte\u2026"},
      {Reason::update, true, "Updating", "Almost there", "The image is ready. Starting Halcyte\u2026"},
  };
  for (const auto& c : cases) {
    auto texts = SetupModel::progressTexts(c.reason, c.launching);
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(texts.eyebrow.source, c.eyebrow);
    EXPECT_STREQ(texts.title.source, c.title);
    EXPECT_STREQ(texts.subtitle.source, c.subtitle);
  }
  EXPECT_STREQ(SetupModel::progressTexts(Reason::firstRun, true).title.note,
               "Setup window title while the engine starts");
  EXPECT_EQ(SetupModel::stageLabel(SetupStage::personalize), (SetupText{"Personalize", "Setup stage"}));
}

// The percentage is cut off, not rounded: 0.426 gives 42, not 43. A NaN or infinite value has no
// number to show but still counts as a progress value, so the spinner stays away. Finite values
// are limited to 0 to 1 before they become an int, since converting something like 1e302 to int is
// undefined.
TEST(SetupModel, PercentageSpinnerAndDetails) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> progress;
    bool launching;
    std::optional<int> percent;
    bool spinner;
  } cases[] = {
      {0.426, false, 42, false}, {1.0, false, 100, false},   {0.0, false, 0, false},
      {std::nullopt, false, std::nullopt, true},             {0.5, true, std::nullopt, true},
      {nan, false, std::nullopt, false}, {inf, false, std::nullopt, false}, {1.7, false, 100, false},
      {-0.2, false, 0, false},   {1e300, false, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetupModel::percentage(c.progress, c.launching), c.percent) << c.progress.value_or(-1);
    EXPECT_EQ(SetupModel::showsSpinner(c.progress, c.launching), c.spinner) << c.progress.value_or(-1);
  }

  EXPECT_FALSE(SetupModel::detailsAvailable(0, ""));
  EXPECT_TRUE(SetupModel::detailsAvailable(1, ""));
  EXPECT_TRUE(SetupModel::detailsAvailable(0, "x"));

  std::vector<AppState::InitStep> steps;
  // Steps 1 to 4 are done, 5 and 6 are not.
  for (int i = 1; i <= 6; ++i) steps.push_back({UUID::random(), "step " + std::to_string(i), i < 5});
  auto visible = SetupModel::visibleSteps(steps);
  ASSERT_EQ(visible.size(), 4u);
  EXPECT_EQ(visible.front().name, "step 3");
  EXPECT_EQ(visible.back().name, "step 6");
  // With fewer than four steps the list comes back whole and in the same order.
  steps.resize(2);
  EXPECT_EQ(SetupModel::visibleSteps(steps), steps);
  EXPECT_TRUE(SetupModel::visibleSteps({}).empty());

  EXPECT_EQ(SetupModel::copiedDetails("boom", ""), "boom");
  // Two line feeds go between message and console text, and the console's own final line feed is
  // kept.
  EXPECT_EQ(SetupModel::copiedDetails("boom", "log\n"), "boom\n\nlog\n");
}

}  // namespace
}  // namespace halcyte
