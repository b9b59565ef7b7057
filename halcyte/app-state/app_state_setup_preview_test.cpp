// The setup window's made-up install states: each stage's writes and their
// order, the deferred phase, and names that match no stage.

#include <gtest/gtest.h>

#include "halcyte/app-state/app_state_test_support.h"

namespace halcyte {
namespace {

using Phase = AppState::Phase;
using Property = AppState::Property;
using Reason = AppState::InstallReason;

struct SetupPreviewTest : testing::AppStateFixture {
  // The observer is attached after creation, so writes made while the state is built aren't
  // recorded. The list isn't emptied here; a test that calls this repeatedly has to clear it.
  void makePreview() {
    state = AppState::createPreview(storage(), environment());
    state->addObserver([this](Property property) { changes.push_back(property); });
  }
  // Leaves out the step ids, which are random on each call and could not be compared with a fixed
  // list.
  std::vector<std::pair<std::string, bool>> steps() const {
    std::vector<std::pair<std::string, bool>> result;
    for (const auto& step : state->initSteps()) result.emplace_back(step.name, step.done);
    return result;
  }
};

// These expected values are separate copies of the preview's texts, so a change of wording there
// has to be repeated here.
const std::vector<std::pair<std::string, bool>> kAllSteps = {
    {"Fetching image catalog", true}, {"Downloading image", true}, {"Personalizing image", false}};
const std::vector<std::pair<std::string, bool>> kFirstTwo = {{"Fetching image catalog", true},
                                                             {"Downloading image", false}};
const std::string kConsole =
    "[browser-postinstall] mounting installed system\n"
    "[browser-postinstall] personalising: keyboard=us locale=en_US\n"
    "[browser-postinstall] copied 213 host font files\n";
const char* const kDownloading = "Downloading Ubuntu 24.04 + Chromium image (1.5 GB)\u2026";

// Stages without a deferred phase repeat their phase as the later one, so the same checks serve
// every row. The change lists hold notifications, not writes: "download" sets firstRun, which a
// new state already has, so no installReason entry appears, while "rebuild" does produce one.
TEST_F(SetupPreviewTest, EachStageWritesItsStateInOrderAndTheDeferredPhaseFollows) {
  struct Case {
    const char* stage;
    Reason reason;
    std::vector<std::pair<std::string, bool>> steps;
    std::string console;
    Phase phase;
    Phase later;
    std::vector<Property> changes;
  } cases[] = {
      {"welcome", Reason::firstRun, {}, "", Phase::needsSetup(), Phase::needsSetup(), {Property::phase}},
      {"download", Reason::firstRun, kFirstTwo, "", Phase::initializing(kDownloading, 0.37),
       Phase::initializing(kDownloading, 0.37), {Property::initSteps, Property::phase}},
      {"personalize", Reason::firstRun, kAllSteps, kConsole,
       Phase::initializing("Personalizing (keyboard, language, fonts)\u2026", 0.86),
       Phase::initializing("Personalizing (keyboard, language, fonts)\u2026", 0.86),
       {Property::initSteps, Property::consoleLog, Property::phase}},
      {"bake", Reason::firstRun, kAllSteps, kConsole, Phase::initializing("Installing packages..."),
       Phase::initializing("Installing packages..."), {Property::initSteps, Property::consoleLog, Property::phase}},
      {"rebuild", Reason::rebuild, kFirstTwo, "", Phase::initializing(kDownloading, 0.21),
       Phase::initializing(kDownloading, 0.21), {Property::installReason, Property::initSteps, Property::phase}},
      {"launch",
       Reason::rebuild,
       {{"Fetching image catalog", true}, {"Downloading image", true}, {"Personalizing image", true}},
       kConsole,
       Phase::initializing("Finalizing\u2026", 0.99),
       Phase::warmingUp(),
       {Property::installReason, Property::initSteps, Property::consoleLog, Property::phase, Property::phase}},
      {"error", Reason::firstRun, kAllSteps, kConsole, Phase::initializing("Downloading\u2026", 0.4),
       Phase::error("The network connection was lost. (curl error 56)"),
       {Property::initSteps, Property::consoleLog, Property::phase, Property::phase}},
      {"starting", Reason::firstRun, {}, "", Phase::warmingUp(), Phase::warmingUp(), {Property::phase}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    makePreview();
    changes.clear();
    ASSERT_TRUE(state->applySetupPreview(c.stage));
    EXPECT_EQ(state->installReason(), c.reason);
    EXPECT_EQ(steps(), c.steps);
    EXPECT_EQ(state->consoleLog(), c.console);
    EXPECT_EQ(state->phase(), c.phase);
    // 299 ms and then 1 ms bracket the 300 ms delay, so a timer that fires early fails the first
    // check and one that fires late fails the second.
    executor.advance(std::chrono::milliseconds(299));
    EXPECT_EQ(state->phase(), c.phase) << "not before 0.3 s";
    executor.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(state->phase(), c.later);
    // Compared only after the delay, so the second phase entry of "launch" and "error" is
    // included. Comparing whole lists checks order and number alike.
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(executor.activeTimerCount(), 0u);
    // Lets this state's profile loading finish before the next round replaces the state.
    ASSERT_TRUE(waitForProfiles());
  }
}

TEST_F(SetupPreviewTest, NamesOfNoStageChangeNothing) {
  makePreview();
  // Near misses: an empty name, wrong case, a prefix of "personalize", a trailing space and an
  // extra letter. A lookup that ignored case, trimmed or matched prefixes would accept one of
  // them.
  for (const char* name : {"", "Welcome", "DOWNLOAD", "personal", "launch ", "errors"}) {
    EXPECT_FALSE(state->applySetupPreview(name)) << name;
  }
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(state->phase(), Phase::checking());
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

// The deferred change sets its phase whatever happened meanwhile, and holds
// the state until it has run.
TEST_F(SetupPreviewTest, TheDeferredPhaseOverridesLaterWritesAndOutlivesTheOwner) {
  makePreview();
  ASSERT_TRUE(state->applySetupPreview("error"));
  // Written while the timer is pending; the deferred error phase has to replace it.
  state->setPhase(Phase::ready());
  executor.advance(std::chrono::milliseconds(300));
  EXPECT_EQ(state->phase(), Phase::error("The network connection was lost. (curl error 56)"));

  ASSERT_TRUE(state->applySetupPreview("launch"));
  // Loading must be over before the owner lets go, since the expiry check below needs the timer to
  // be the last holder of the state.
  ASSERT_TRUE(waitForProfiles());
  std::weak_ptr<AppState> weak = state;
  state.reset();
  // The fixture's reference is gone, so only the pending timer's captured pointer can keep the
  // state alive here.
  ASSERT_FALSE(weak.expired());
  executor.advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(weak.expired()) << "released once it ran";
}

TEST_F(SetupPreviewTest, WelcomeWhileAlreadyNeedingSetupNotifiesNobody) {
  makePreview();
  state->setPhase(Phase::needsSetup());
  // Drops the entry from the first needsSetup write, leaving only what the preview itself causes.
  changes.clear();
  // The result says that the stage was found, not that anything changed: setting an equal phase
  // notifies nobody, yet this is still true.
  ASSERT_TRUE(state->applySetupPreview("welcome"));
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace halcyte
