// The setup preview at launch: which variables turn it on, the appearance it
// picks, the setup window it shows and the snapshot written 1.5 s later.

#include "halcyte/setup/setup_preview.h"

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <map>

#include "halcyte/setup/error_pane.h"
#include "halcyte/setup/main_view.h"
#include "halcyte/setup/setup_rail.h"
#include "halcyte/setup/setup_test_support.h"
#include "halcyte/window-kit/brand.h"

namespace halcyte {
namespace {

using Kind = AppState::Phase::Kind;

// Drives SetupPreview::launchIfRequested with a map in place of the process environment and a real
// MainView that is kept off the screen. The manual-clock executor lets the tests step up to the
// snapshot delay without waiting.
struct SetupPreviewLaunch : testing::SetupStateFixture {
  std::map<std::string, std::string> variables;
  std::unique_ptr<MainView> window;
  int shown = 0;

  // Builds a new window whenever the preview asks for one and counts it in `shown`. The host
  // leaves applyStage unset, so the stage goes to the state's own applySetupPreview. A name
  // missing from the map reads as unset, which differs from a name set to an empty string.
  bool launch() {
    SetupPreview::Host host{[&] {
                              ++shown;
                              window = std::make_unique<MainView>(state, clipboard);
                              window->setAttribute(Qt::WA_DontShowOnScreen);
                              window->show();
                            },
                            [&]() -> QWidget* { return window.get(); }};
    return SetupPreview::launchIfRequested(*state, executor, host, [&](const char* name) -> std::optional<std::string> {
      auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    });
  }
  // The appearance is static to Brand and outlives a test, so it is cleared before and after each
  // one.
  void SetUp() override { Brand::setAppearance(std::nullopt); }
  void TearDown() override {
    Brand::setAppearance(std::nullopt);
    // The window goes first and settle() runs what it left queued, while the state and the
    // executor still exist. The base then waits for the profile store.
    window.reset();
    settle();
    SetupStateFixture::TearDown();
  }
};

TEST_F(SetupPreviewLaunch, StartsNormallyUnlessTheSwitchNamesAStage) {
  variables = {{"HALCYTE_DEBUG_SETUP_APPEARANCE", "dark"},
               {"HALCYTE_DEBUG_SETUP_SHOT", (storage.path() / "x.png").string()}};
  EXPECT_FALSE(launch());
  // Stage names match exactly: "Welcome" is refused here, while "welcome" is accepted in the next
  // test.
  for (const char* name : {"", "Welcome", "DOWNLOAD", "personal"}) {
    variables["HALCYTE_DEBUG_SETUP_UI"] = name;
    EXPECT_FALSE(launch()) << name;
  }
  // Two seconds is past the 1.5 s delay, so a snapshot scheduled despite the refusal would have
  // been written by now.
  executor.advance(std::chrono::seconds(2));
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(state->phase().kind, Kind::checking);
  EXPECT_FALSE(Brand::appearance());
  EXPECT_FALSE(std::filesystem::exists(storage.path() / "x.png"));
}

TEST_F(SetupPreviewLaunch, OnlyDarkGivesTheDarkAppearance) {
  struct Case {
    std::optional<std::string> value;
    std::optional<Brand::Scheme> appearance;
  } cases[] = {{"dark", Brand::Scheme::dark},
               {"light", Brand::Scheme::light},
               {"DARK", Brand::Scheme::light},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // Without this reset the last case, which sets no variable, would still read the light
    // appearance left by "DARK".
    Brand::setAppearance(std::nullopt);
    variables = {{"HALCYTE_DEBUG_SETUP_UI", "welcome"}};
    if (c.value) variables["HALCYTE_DEBUG_SETUP_APPEARANCE"] = *c.value;
    ASSERT_TRUE(launch());
    EXPECT_EQ(Brand::appearance(), c.appearance) << c.value.value_or("unset");
  }
}

// 1.5 s is past the deferred phase: the snapshot shows the error pane.
TEST_F(SetupPreviewLaunch, TheSnapshotPicturesTheFinalState) {
  auto png = storage.path() / "error.png";
  variables = {{"HALCYTE_DEBUG_SETUP_UI", "error"}, {"HALCYTE_DEBUG_SETUP_SHOT", png.string()}};
  ASSERT_TRUE(launch());
  EXPECT_EQ(shown, 1);
  // One millisecond short of the delay: the pane is already the final one, but no file may exist
  // yet. The single millisecond further down completes the 1500.
  executor.advance(std::chrono::milliseconds(1499));
  settle();
  EXPECT_NE(dynamic_cast<ErrorPane*>(window->pane()), nullptr);
  // The window saw the download running before the error: that row failed.
  ASSERT_NE(window->rail(), nullptr);
  EXPECT_EQ(window->rail()->steps()[0].state, SetupModel::StepState::failed);
  EXPECT_EQ(window->rail()->steps()[1].state, SetupModel::StepState::upcoming);
  EXPECT_FALSE(std::filesystem::exists(png));
  executor.advance(std::chrono::milliseconds(1));
  QImage image(QString::fromStdString(png.string()));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), MainView::setupLayoutSize * window->devicePixelRatioF());
}

TEST_F(SetupPreviewLaunch, SnapshotFailuresAreSilent) {
  variables = {{"HALCYTE_DEBUG_SETUP_UI", "starting"},
               {"HALCYTE_DEBUG_SETUP_SHOT", (storage.path() / "missing" / "x.png").string()}};
  ASSERT_TRUE(launch());
  settle();
  EXPECT_NE(window->startingPanel(), nullptr);
  executor.advance(SetupPreview::snapshotDelay);
  // The write fails because the parent folder does not exist, and the folder must not be created
  // as a side effect.
  EXPECT_FALSE(std::filesystem::exists(storage.path() / "missing"));

  // The window went away before the snapshot.
  variables["HALCYTE_DEBUG_SETUP_SHOT"] = (storage.path() / "gone.png").string();
  ASSERT_TRUE(launch());
  // From here the host's setupWindow returns null, so there is nothing to picture when the delay
  // ends.
  window.reset();
  settle();
  executor.advance(SetupPreview::snapshotDelay);
  EXPECT_FALSE(std::filesystem::exists(storage.path() / "gone.png"));
}

}  // namespace
}  // namespace halcyte
