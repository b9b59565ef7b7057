// Image maintenance: the post-install consent after start-up, the
// stale-image prompt and its checks, rebuild and reset while an installation
// runs, file removal and disk usage.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/core/iso8601.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/app_state_test_support.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_image_catalog_source.h"

namespace halcyte {
namespace {

using Kind = AppState::Phase::Kind;
using Op = testing::FakeInstallationEngine::Operation::Kind;
using Presentation = testing::FakeAlertPresenter::Presentation;
using std::chrono::seconds;

constexpr std::size_t kInstall = 0, kNotNow = 1;
constexpr std::size_t kDownloadLatest = 0;

PostinstallStep maintenanceStep(const char* uuid, std::int64_t seq, const char* description) {
  PostinstallStep s;
  s.uuid = uuid;
  s.seq = seq;
  s.description = description;
  s.command = "true";
  return s;
}

struct MaintenanceTest : testing::AppStateFixture {
  testing::FakeAlertPresenter alerts;
  std::shared_ptr<testing::FakeImageCatalogSource> catalog = std::make_shared<testing::FakeImageCatalogSource>();
  std::chrono::system_clock::time_point wallNow{seconds(1'800'000'000)};
  int windowAnchor = 0;
  QWidget* window = nullptr;  // the sheet's window; none: no window is open

  void SetUp() override {
    AppStateFixture::SetUp();
    customize = [this](AppState::Environment& env) {
      env.alerts = &alerts;
      env.imageCatalog = catalog;
      env.wallClock = [this] { return wallNow; };
      env.sheetWindow = [this] { return window; };
    };
  }

  std::filesystem::path disk() const { return storage() / "linux-base.img"; }

  // Sets the base disk's modification time to `age` before the wall clock.
  void ageDisk(std::chrono::seconds age) {
    auto when = wallNow - age;
    auto since = when.time_since_epoch();
    timespec times[2];
    for (auto& t : times) {
      t.tv_sec = std::chrono::duration_cast<seconds>(since).count();
      t.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, disk().c_str(), times, 0), 0);
  }

  void setLastPrompt(std::chrono::seconds ago) {
    defaults.set("imageRefresh.lastPromptAt",
                 formatISO8601(std::chrono::duration<double>((wallNow - ago).time_since_epoch()).count()));
  }

  // A ready state over an installed image (the pool is made but not asked for a VM).
  void makeInstalled() {
    writeBootableImage();
    makeReady();
  }

  // Runs the start-up check with its maintenance task to its end.
  void startUp() {
    state->checkState();
    executor.runPending();
  }
};

// The stale-image checks at and just past each boundary, and the other
// reasons not to ask; the time is stored only when the prompt shows.
TEST_F(MaintenanceTest, TheStaleImagePromptShowsOnlyPastBothThirtyDayThresholds) {
  const auto month = AppState::kStaleImageInterval;
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> diskAge;  // none: no base disk
    std::optional<std::chrono::seconds> lastPrompt;
    bool neverAsk;
    bool modalUp;
    bool updaterUp;
    bool prompts;
  };
  const Case cases[] = {
      {"31 days old, never asked", month + seconds(86400), std::nullopt, false, false, false, true},
      {"exactly 30 days old", month, std::nullopt, false, false, false, false},
      {"one second past 30 days", month + seconds(1), std::nullopt, false, false, false, true},
      {"asked exactly 30 days ago", month * 2, month, false, false, false, true},
      {"asked a second under 30 days ago", month * 2, month - seconds(1), false, false, false, false},
      {"never ask again", month * 2, std::nullopt, true, false, false, false},
      {"a modal window is up", month * 2, std::nullopt, false, true, false, false},
      {"the updater's dialog is up", month * 2, std::nullopt, false, false, true, false},
      {"a disk from the future", -seconds(3600), std::nullopt, false, false, false, false},
      {"no base disk to read", std::nullopt, std::nullopt, false, false, false, false},
  };
  makeInstalled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    defaults.remove("imageRefresh.lastPromptAt");
    defaults.set("imageRefresh.neverAsk", c.neverAsk);
    alerts.setModalWindowUp(c.modalUp);
    state->setUpdateAlertActive([up = c.updaterUp] { return up; });
    writeBootableImage();
    if (c.diskAge) {
      ageDisk(*c.diskAge);
    } else {
      std::filesystem::remove(disk());
    }
    if (c.lastPrompt) setLastPrompt(*c.lastPrompt);
    auto storedBefore = defaults.stringValue("imageRefresh.lastPromptAt");
    auto shownBefore = alerts.shown().size();
    if (c.prompts) alerts.answer(kNotNow);

    state->maybePromptForImageRefresh();

    EXPECT_EQ(alerts.shown().size(), shownBefore + (c.prompts ? 1 : 0));
    if (c.prompts) {
      const auto& shown = alerts.shown().back();
      EXPECT_EQ(shown.presentation, Presentation::modal);
      EXPECT_EQ(shown.alert.messageText, "Your browser image is over a month old");
      EXPECT_EQ(shown.alert.buttons, (std::vector<std::string>{"Download Latest", "Not Now"}));
      EXPECT_EQ(shown.alert.suppressionTitle, "Never ask me again");
      EXPECT_EQ(defaults.stringValue("imageRefresh.lastPromptAt"),
                formatISO8601(std::chrono::duration<double>(wallNow.time_since_epoch()).count()));
    } else {
      EXPECT_EQ(defaults.stringValue("imageRefresh.lastPromptAt"), storedBefore) << "the time was stored";
    }
    EXPECT_EQ(engine->count(Op::download), 0u);
  }
}

// "Not Now" pauses the prompt for 30 days; the ticked box with "Download
// Latest" starts the fresh install and never asks again.
TEST_F(MaintenanceTest, DownloadLatestWithTheBoxTickedInstallsAndNeverAsksAgain) {
  makeInstalled();
  state->checkState();
  ageDisk(AppState::kStaleImageInterval * 3);
  alerts.answer(kNotNow);
  state->maybePromptForImageRefresh();
  wallNow += AppState::kStaleImageInterval - seconds(1);
  state->maybePromptForImageRefresh();
  EXPECT_EQ(alerts.shown().size(), 1u);

  wallNow += seconds(1);
  alerts.answer(kDownloadLatest, true);
  state->maybePromptForImageRefresh();
  ASSERT_EQ(alerts.shown().size(), 2u);
  EXPECT_EQ(defaults.boolValue("imageRefresh.neverAsk"), true);
  EXPECT_EQ(state->pool(), nullptr);
  EXPECT_FALSE(state->poolReady());
  EXPECT_EQ(state->installReason(), AppState::InstallReason::refresh);
  EXPECT_EQ(engine->count(Op::download), 1u);

  wallNow += AppState::kStaleImageInterval * 2;
  state->maybePromptForImageRefresh();
  EXPECT_EQ(alerts.shown().size(), 2u);
}

// Pending steps are listed in run order in a sheet on the window, and only
// they are offered in that run even when the image is stale; "Install"
// applies them and restarts the pool.
TEST_F(MaintenanceTest, PendingStepsAreOfferedInCatalogOrderAndAppliedOnInstall) {
  window = reinterpret_cast<QWidget*>(&windowAnchor);
  catalog->refreshed = testing::FakeImageCatalogSource::withSteps(
      {maintenanceStep("b-step", 2, "Fonts"), maintenanceStep("z-step", 1, "Codecs"), maintenanceStep("a-step", 2, "Spell checking"),
       maintenanceStep("applied", 0, "Already there")});
  makeInstalled();
  ASSERT_TRUE(writeFileAtomically(storage() / "image-state.json",
                                  BaseImageState(std::nullopt, "504", {"applied"}).toJSON()));
  ageDisk(AppState::kStaleImageInterval * 2);
  alerts.answer(kInstall);
  startUp();

  ASSERT_EQ(alerts.shown().size(), 1u) << "only the post-install prompt runs";
  const auto& shown = alerts.shown().front();
  EXPECT_EQ(shown.presentation, Presentation::sheet);
  EXPECT_EQ(shown.window, window);
  EXPECT_EQ(shown.alert.messageText, "New packages are recommended to be installed");
  EXPECT_EQ(shown.alert.informativeText,
            "\u2022 Codecs\n\u2022 Spell checking\n\u2022 Fonts\n\nThey will be added to the browser base image (a "
            "few minutes). Sessions already open keep running.");
  EXPECT_EQ(shown.alert.buttons, (std::vector<std::string>{"Install", "Not Now"}));

  auto op = engine->last();
  ASSERT_TRUE(op);
  ASSERT_EQ(op->kind, Op::postinstall);
  std::vector<std::string> uuids;
  for (const auto& s : op->steps) uuids.push_back(s.uuid);
  EXPECT_EQ(uuids, (std::vector<std::string>{"z-step", "a-step", "b-step"}));
  EXPECT_EQ(state->phase(), AppState::Phase::initializing("Installing packages..."));
  EXPECT_EQ(state->installReason(), AppState::InstallReason::update);
  EXPECT_TRUE(state->installationRunning());

  auto oldPool = state->pool();
  op->succeed();
  ASSERT_TRUE(pumpUntil([&] { return state->pool() && state->pool() != oldPool; }));
  EXPECT_FALSE(state->installationRunning());
}

// Without any window the prompt is application-modal; declining records
// nothing, so the same steps come back at the next start-up.
TEST_F(MaintenanceTest, WithoutAWindowThePromptIsModalAndDecliningKeepsTheStepsPending) {
  catalog->refreshed = testing::FakeImageCatalogSource::withSteps({maintenanceStep("s1", 1, "Codecs")});
  makeInstalled();
  alerts.answer(kNotNow);
  startUp();
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown().front().presentation, Presentation::modal);
  EXPECT_EQ(engine->count(Op::postinstall), 0u);
  auto recorded = state->imageManager().loadImageState();
  EXPECT_TRUE(!recorded || recorded->appliedStepUUIDs.empty());
}

// A failed post-install run shows its error.
TEST_F(MaintenanceTest, AFailedPostInstallRunEndsInTheErrorPhase) {
  catalog->refreshed = testing::FakeImageCatalogSource::withSteps({maintenanceStep("s1", 1, "Codecs")});
  makeInstalled();
  alerts.answer(kInstall);
  startUp();
  ASSERT_TRUE(engine->last());
  engine->last()->failWith(std::runtime_error("no base image to amend"));
  executor.runPending();
  EXPECT_EQ(state->phase(), AppState::Phase::error("no base image to amend"));
}

// Without a verified catalog (unreachable, nothing cached) nothing is
// offered, even for a year-old image; a cached catalog stands in for a
// failed refresh.
TEST_F(MaintenanceTest, AnUnreachableUncachedCatalogOffersNothing) {
  makeInstalled();
  ageDisk(seconds(365 * 86400));
  startUp();
  EXPECT_EQ(catalog->refreshes, 1);
  EXPECT_TRUE(alerts.shown().empty());

  catalog->cached = testing::FakeImageCatalogSource::withSteps({});
  alerts.answer(kNotNow);
  state->scheduleImageMaintenance();
  executor.runPending();
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown().front().alert.messageText, "Your browser image is over a month old");
}

// An unreadable image state is replaced by the migration with the baseline's
// steps applied, so only the catalog's newer steps are offered.
TEST_F(MaintenanceTest, ACorruptImageStateCountsAsTheBaselineSteps) {
  catalog->baselineCatalog = testing::FakeImageCatalogSource::withSteps({maintenanceStep("base", 1, "Browser")});
  catalog->refreshed =
      testing::FakeImageCatalogSource::withSteps({maintenanceStep("base", 1, "Browser"), maintenanceStep("new", 2, "Codecs")});
  makeInstalled();
  ASSERT_TRUE(writeFileAtomically(storage() / "image-state.json", "{\"version\": 5"));
  alerts.answer(kNotNow);
  startUp();
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown().front().alert.informativeText.substr(0, 12), "\u2022 Codecs\n\n");
  auto migrated = state->imageManager().loadImageState();
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->appliedStepUUIDs, std::vector<std::string>{"base"});
}

// A reset waits for the cancelled installation's engine to end before it
// deletes: a file the old run wrote meanwhile is gone afterwards.
TEST_F(MaintenanceTest, ResetDeletesOnlyAfterTheCancelledInstallationHasEnded) {
  makeReady();
  state->startInit();
  auto old = engine->last();
  ASSERT_TRUE(old);
  state->resetBaseImage();
  executor.runPending();
  EXPECT_TRUE(old->cancel.isCancelled());
  EXPECT_NE(state->phase().kind, Kind::needsSetup) << "moved on while the old run still writes";

  // The old run keeps writing until its teardown ends it.
  testing::writeBootableImage(dir.path());
  old->endCancelled();
  executor.runPending();
  EXPECT_EQ(state->phase().kind, Kind::needsSetup);
  for (const char* name : {"linux-base.img", "vmlinuz", "initrd", "image-version"}) {
    EXPECT_FALSE(std::filesystem::exists(storage() / name)) << name;
  }
  EXPECT_TRUE(state->initSteps().empty());
  EXPECT_FALSE(state->installationRunning());
}

// A rebuild starts its installation only once the cancelled one has ended,
// after the sessions were closed and the pool shut down.
TEST_F(MaintenanceTest, RebuildStartsTheNewInstallationOnlyAfterTheOldOneEnded) {
  writeBootableImage();
  makeReady();
  state->checkState();
  std::vector<std::string> order;
  state->setOnCloseAllSessions([&]() -> Task<void> {
    order.push_back("sessions closed");
    co_return;
  });
  state->setInstallReason(AppState::InstallReason::update);
  state->startInit();
  auto old = engine->last();
  state->regenerateImage();
  state->regenerateImage();  // a second click changes nothing
  executor.runPending();
  EXPECT_TRUE(old->cancel.isCancelled());
  EXPECT_EQ(engine->count(Op::download), 1u);
  EXPECT_TRUE(order.empty());

  old->endCancelled();
  ASSERT_TRUE(pumpUntil([&] { return engine->count(Op::download) == 2; }));
  executor.runPending();
  EXPECT_EQ(engine->count(Op::download), 2u);
  EXPECT_EQ(order, std::vector<std::string>{"sessions closed"});
  EXPECT_EQ(state->pool(), nullptr);
  EXPECT_EQ(state->installReason(), AppState::InstallReason::rebuild);
  EXPECT_EQ(state->phase(), AppState::Phase::initializing("Preparing..."));
}

TEST_F(MaintenanceTest, DeletesTheImageFilesAndMeasuresTheBootFiles) {
  makeReady();
  EXPECT_EQ(state->diskUsage(), "No base image");
  ASSERT_TRUE(writeFileAtomically(storage() / "linux-base.img", std::string(1'500'000, 'x')));
  ASSERT_TRUE(writeFileAtomically(storage() / "vmlinuz", std::string(300'000, 'x')));
  ASSERT_TRUE(writeFileAtomically(storage() / "image-version", "504"));
  ASSERT_TRUE(writeFileAtomically(storage() / "image-state.json", "{}"));
  ASSERT_TRUE(writeFileAtomically(storage() / "provisioner-vmlinuz", "keep"));
  EXPECT_EQ(state->diskUsage(), ImageFetch::formatByteCount(1'800'000));
  state->deleteImageFiles();
  for (const char* name : {"linux-base.img", "vmlinuz", "image-version", "image-state.json"}) {
    EXPECT_FALSE(std::filesystem::exists(storage() / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(storage() / "provisioner-vmlinuz"));
  EXPECT_EQ(state->diskUsage(), "No base image");
}

}  // namespace
}  // namespace halcyte
