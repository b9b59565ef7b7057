// The production engine as the image commands make it: operations end with
// their own errors, once, on the engine's threads.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "halcyte/commands/image_command_environment.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

struct Ended {
  std::atomic<int> calls{0};
  std::promise<std::exception_ptr> error;

  InstallationEngine::Completion completion() {
    return [this](std::exception_ptr failure) {
      if (calls.fetch_add(1) == 0) error.set_value(failure);
    };
  }
};

std::string message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

PostinstallStep installStep() {
  PostinstallStep step;
  step.uuid = "6f1c2a9e-0000-4000-8000-000000000001";
  step.seq = 1;
  step.description = "Add a package";
  step.command = "true";
  return step;
}

TEST(LinuxInstallationEngine, ThePlatformEngineRunsTheRealOperations) {
  testing::TempDir storage;
  auto engine = ImageCommandEnvironment::platform().makeEngine(storage.path(), storage.path());

  // Amending a storage directory without an image fails with the amendment's
  // own error, after the call has returned.
  Ended amend;
  engine->applyPostinstallSteps({installStep()}, CancellationToken::none(), {}, amend.completion());
  auto error = amend.error.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_NE(message(error).find("no base image to amend"), std::string::npos) << message(error);
  EXPECT_FALSE(engine->isDownloadSideFailure(error));

  // A cancelled token ends the operation as cancelled, before any VM starts.
  CancellationToken cancelled;
  cancelled.cancel();
  Ended build;
  engine->buildProvisioner(cancelled, {}, build.completion());
  error = build.error.get_future().get();
  EXPECT_THROW(std::rethrow_exception(error), InstallationCancelled);
  EXPECT_FALSE(engine->isDownloadSideFailure(error));

  // Each completion came exactly once; the failed amendment left no copy.
  EXPECT_EQ(amend.calls.load(), 1);
  EXPECT_EQ(build.calls.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(storage.path() / "linux-base.img.partial"));
}

TEST(LinuxInstallationEngine, DownloadProgressIsMappedOntoTheBar) {
  testing::TempDir storage;
  auto engine = ImageCommandEnvironment::platform().makeEngine(storage.path(), storage.path());
  auto mapper = engine->makeDownloadProgressMapper();
  mapper->note(ProgressEvent::message("Downloading vmlinuz (9 MB)\u2026"));
  EXPECT_GT(mapper->fraction(), 0.0);
  EXPECT_LT(mapper->fraction(), 1.0);
  EXPECT_EQ(mapper->status(), "Downloading vmlinuz (9 MB)\u2026");
}

}  // namespace
}  // namespace halcyte
