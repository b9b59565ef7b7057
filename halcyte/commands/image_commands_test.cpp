// The image commands run in-process with a fake engine and captured
// streams: options and their conversions, the download and local-build
// branches, what reaches each stream, build-info.json, and the failures that
// must not look like success.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/iso8601.h"
#include "Platform/core/paths.h"
#include "halcyte/command-line/halcyte_command.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/foss_image_commands.h"
#include "halcyte/commands/init_command.h"
#include "halcyte/commands/setup_command.h"
#include "testing/captured_stream.h"
#include "testing/fake_installation_engine.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using Op = testing::FakeInstallationEngine::Operation::Kind;

using testing::CapturedStream;

// Drives a command from argument parsing to its end against a fake engine. Tests read what
// happened from four places: the operations the engine recorded, the arguments makeEngine
// received, and the two captured streams.
struct ImageCommandTest : ::testing::Test {
  testing::TempDir dir;
  CapturedStream out, err;
  std::shared_ptr<testing::FakeInstallationEngine> engine = std::make_shared<testing::FakeInstallationEngine>();
  // One entry per makeEngine call, in order: the storage directory and the optional catalog
  // directory. An empty list proves that a command stopped before it asked for an engine.
  std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> engines;
  // How each operation ends, by kind (absent: success).
  std::map<Op, std::exception_ptr> failures;
  // 1,765,000,000 seconds after the epoch is 2025-12-06T05:46:40Z, the builtAt value the
  // build-info test expects.
  std::chrono::system_clock::time_point wallNow{std::chrono::seconds(1'765'000'000)};

  void SetUp() override {
    // Sends one message and one finished step, then ends the operation before returning. The
    // failures map is read when an operation starts, so a test may fill it after SetUp has
    // installed this hook.
    engine->onStart = [this](testing::FakeInstallationEngine::Operation& op) {
      op.progress(ProgressEvent::message(std::string("working on ") + std::to_string(int(op.kind))));
      op.progress(ProgressEvent::stepDone("step of " + std::to_string(int(op.kind))));
      auto failure = failures.find(op.kind);
      if (failure == failures.end()) {
        op.succeed();
      } else {
        op.failWith(failure->second);
      }
    };
  }

  // The lambdas refer back to the fixture instead of copying its state. A test that replaces
  // engine before a run therefore gets the new one from makeEngine.
  ImageCommandEnvironment environment() {
    ImageCommandEnvironment env;
    env.out = out.file();
    env.err = err.file();
    env.makeEngine = [this](const std::filesystem::path& storage, const std::optional<std::filesystem::path>& catalog) {
      engines.emplace_back(storage, catalog);
      return engine;
    };
    env.defaultStorageDirectory = [this] { return dir / "default-root"; };
    env.wallClock = [this] { return wallNow; };
    return env;
  }

  // Parses `arguments` for the command `define` sets up and runs it.
  void run(std::function<HalcyteCommand::Run(CLI::App&, ImageCommandEnvironment)> define,
           std::vector<std::string> arguments) {
    CLI::App command;
    auto runner = define(command, environment());
    // CLI11's vector overload of parse consumes arguments from the back, so the list is reversed
    // to be read in the order the test wrote it.
    std::reverse(arguments.begin(), arguments.end());
    command.parse(arguments);
    // Parsing has filled the options by now. Whatever the command throws passes straight to the
    // test, which checks its type.
    runner();
  }
  void init(std::vector<std::string> arguments) {
    run([](CLI::App& app, ImageCommandEnvironment env) { return InitCommand::define(app, std::move(env)); },
        std::move(arguments));
  }
  void fossImage(std::vector<std::string> arguments) {
    run([](CLI::App& app, ImageCommandEnvironment env) { return InitFossImage::define(app, std::move(env)); },
        std::move(arguments));
  }

  // The kinds of the operations started on the current engine, in starting order; comparing the
  // whole list also catches an operation too many.
  std::vector<Op> kinds() const {
    std::vector<Op> result;
    for (auto& op : engine->operations()) result.push_back(op->kind);
    return result;
  }
};

// Without options: a Linux image in the default root, the shared catalog
// store, the download first; progress on the error stream only.
TEST_F(ImageCommandTest, InitDownloadsIntoTheDefaultRootAndReportsOnTheRightStreams) {
  init({});
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].first, dir / "default-root");
  // Without --storage-dir no catalog directory is passed, even though the storage directory itself
  // is the default root.
  EXPECT_EQ(engines[0].second, std::nullopt);
  EXPECT_EQ(kinds(), std::vector<Op>{Op::download});
  EXPECT_TRUE(engine->includesEveryStep);
  auto personalization = engine->last()->personalization;
  // None of these three values is set, so the download is not given a personalisation chosen by
  // the command.
  EXPECT_FALSE(personalization.keyboardLayout || personalization.naturalScrolling || personalization.locale);
  // Comparing the full text also proves that no progress line leaked into the output stream.
  EXPECT_EQ(out.text(), "=== Halcyte: Linux Base Image Creation ===\n\nDone. Run 'halcyte' to launch the app.\n");
  // Output to a pipe: messages and finished steps only, as lines.
  EXPECT_NE(err.text().find("working on"), std::string::npos) << err.text();
  // A carriage return would mean a line redrawn in place, which has no use in a pipe or a log.
  EXPECT_EQ(err.text().find('\r'), std::string::npos);
}

// The branches between the download and the local build, and the values the build gets.
TEST_F(ImageCommandTest, InitFallsBackToALocalBuildOnlyForDownloadSideFailures) {
  engine->catalogSteps = {PostinstallStep{"s1", 1, "Codecs", "true", std::nullopt}};
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    // Empty means that the download succeeds, or is not expected to start.
    std::optional<std::exception_ptr> downloadFailure;
    std::vector<Op> operations;
    bool notice;
    bool fails;
    // Zero marks a case that ends without a local build, so the checks of the build request are
    // skipped.
    std::uint64_t diskSizeMB;
  };
  // Two failures that differ in how the engine classifies them: the first permits the fallback to
  // a local build, the second must reach the caller.
  auto downloadSide = std::make_exception_ptr(testing::FakeDownloadSideError());
  auto otherError = std::make_exception_ptr(std::runtime_error("The personalisation VM did not start."));
  const Case cases[] = {
      {"build-local skips the download, even with download-only", {"--build-local", "--download-only", "--disk-size",
                                                                   "10"},
       std::nullopt, {Op::localBuild}, false, false, 10240},
      {"a download-side failure builds locally", {}, downloadSide, {Op::download, Op::localBuild}, true, false, 5120},
      {"download-only ends with the download's error", {"--download-only"}, downloadSide, {Op::download}, false, true,
       0},
      {"another error is not a reason to build", {}, otherError, {Op::download}, false, true, 0},
  };
  // The first case passes both flags because --build-local skips the whole block in which
  // --download-only is read. Its --disk-size 10 becomes 10 * 1024 = 10240 MB, while the fallback
  // case without a size gets the Linux default of 5120.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine starts with an empty operation list, so kinds() shows this case alone.
    engine = std::make_shared<testing::FakeInstallationEngine>();
    engine->catalogSteps = {PostinstallStep{"s1", 1, "Codecs", "true", std::nullopt}};
    // The progress and completion hook belongs to the engine object, so it has to be installed
    // again on the new one.
    SetUp();
    failures.clear();
    if (c.downloadFailure) failures[Op::download] = *c.downloadFailure;
    // The captured output grows over the cases. Remembering its length here lets the checks below
    // look at this case's text only.
    auto before = out.text().size();
    bool failed = false;
    try {
      init(c.arguments);
    } catch (const std::exception&) {
      failed = true;
    }
    auto printed = out.text().substr(before);
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(kinds(), c.operations);
    // The search yields a bool that must equal c.notice, so the notice is required in the fallback
    // case and forbidden in the others.
    EXPECT_EQ(printed.find("Prebuilt-image download unavailable (The image server could not be reached.) — building "
                           "locally instead.\n") != std::string::npos,
              c.notice)
        << printed;
    EXPECT_EQ(printed.find("Done.") != std::string::npos, !c.fails) << printed;
    // When a build ran it was the last operation, so last() holds its request. The personalisation
    // fields must be unset and the catalog steps must have reached the request.
    if (c.diskSizeMB) {
      const auto& build = engine->last()->build;
      EXPECT_EQ(build.diskSizeMB, c.diskSizeMB);
      EXPECT_EQ(build.extraKernelOptions, VMConfig::defaultExtraKernelOptions());
      EXPECT_FALSE(build.fossOnly);
      EXPECT_FALSE(build.keyboardLayout || build.locale || build.displayScale || build.naturalScrolling);
      ASSERT_EQ(build.postinstallSteps.size(), 1u);
      EXPECT_EQ(build.postinstallSteps[0].uuid, "s1");
    }
  }
}

// --storage-dir is taken from the current directory and keeps the catalog cache too.
TEST_F(ImageCommandTest, InitUsesTheStorageDirectoryForTheImageAndTheCatalog) {
  // The current directory belongs to the whole process, so it is put back before the checks.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  init({"--storage-dir", "images"});
  std::filesystem::current_path(previous);
  ASSERT_EQ(engines.size(), 1u);
  // The relative name was resolved against the temporary directory, and the same absolute path
  // serves as storage and as catalog directory.
  EXPECT_EQ(engines[0].first, dir / "images");
  EXPECT_EQ(engines[0].second, dir / "images");
}

// A macOS guest fails before anything is created or removed; so does an
// unknown guest; a disk size beyond 64-bit megabytes is refused, not wrapped.
TEST_F(ImageCommandTest, InitRefusesWhatCannotBeBuiltBeforeTouchingAnything) {
  // The first two spellings parse to the same guest and fail at the macOS check; Windows already
  // fails in the parser. Both ways end in CommandFailure.
  for (const char* os : {"macOS", "MACOS", "Windows"}) {
    SCOPED_TRACE(os);
    EXPECT_THROW(init({"--os", os, "--storage-dir", (dir / "mac").string()}), CommandFailure);
    EXPECT_FALSE(std::filesystem::exists(dir / "mac"));
  }
  EXPECT_NE(out.text().find("macOS guests are not supported on Linux."), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("Unknown OS 'Windows'. Use 'linux' or 'macOS'.\n"), std::string::npos) << out.text();
  // No engine was requested in the three runs, which shows that the refusal comes before the
  // storage directory is used.
  EXPECT_TRUE(engines.empty());

  EXPECT_EQ(InitCommand::diskSizeMB(std::nullopt, GuestOS::macOS), 65536u);
  // 18014398509481983 is 2^54 - 1, the largest size that fits: times 1024 it gives 2^64 - 1024.
  // One gigabyte more would give exactly 2^64, which wraps to 0, so the next line expects an
  // exception.
  EXPECT_EQ(InitCommand::diskSizeMB(18014398509481983ull, GuestOS::linux), 18446744073709550592ull);
  EXPECT_THROW(InitCommand::diskSizeMB(18014398509481984ull, GuestOS::linux), CommandValidationError);
}

// The free-software image: fixed personalisation, then the provisioner, then
// build-info.json (sorted keys, UTC to the second) and the absolute path.
TEST_F(ImageCommandTest, InitFossImageBuildsTheFixedImageThenTheProvisionerAndDescribesThem) {
  // Neither out nor nested exists yet, so the command has to cope with more than one missing
  // level.
  auto output = dir / "out" / "nested";
  fossImage({"--output", output.string()});
  EXPECT_EQ(kinds(), (std::vector<Op>{Op::localBuild, Op::provisioner}));
  // The first operation is the image build. Its request must carry the fixed values and no
  // postinstall steps, unlike the build of init, which takes its steps from the catalog.
  const auto& build = engine->operations()[0]->build;
  EXPECT_EQ(build.diskSizeMB, 5120u);
  EXPECT_EQ(build.keyboardLayout, "us");
  EXPECT_EQ(build.naturalScrolling, true);
  EXPECT_EQ(build.locale, "en_US");
  EXPECT_EQ(build.displayScale, 2);
  EXPECT_TRUE(build.fossOnly);
  EXPECT_TRUE(build.postinstallSteps.empty());
  ASSERT_EQ(engines.size(), 1u);
  // The output directory takes the place of the storage directory, so the image lands where
  // --output points.
  EXPECT_EQ(engines[0].first, output);

  auto text = readFile(output / "build-info.json");
  ASSERT_TRUE(text);
  auto info = nlohmann::json::parse(*text);
  EXPECT_EQ(info, (nlohmann::json{{"alpineRelease", "3.22.3"},
                                  {"builtAt", "2025-12-06T05:46:40Z"},
                                  {"description", "Debian 12 + Chromium"},
                                  {"version", "504"}}));
  // Comparing parsed objects ignores the order of keys in the file, so the order is checked on the
  // raw text.
  EXPECT_LT(text->find("alpineRelease"), text->find("builtAt"));
  EXPECT_LT(text->find("description"), text->find("version"));
  EXPECT_NE(text->find("\n  \""), std::string::npos) << "pretty-printed";
  // The result line names the image by its absolute path, and the exact comparison rules out a
  // separate line for the provisioner.
  EXPECT_EQ(out.text(), "=== Halcyte: FOSS browser image build (publish pipeline) ===\n"
                        "Free-software browser image ready: " + (output / "linux-base.img").string() + "\n");
}

// A failed image build builds no provisioner, writes no build-info.json and
// prints no success line; a failed provisioner writes none either.
TEST_F(ImageCommandTest, InitFossImageReportsAFailedBuildWithoutASuccessLine) {
  for (Op failing : {Op::localBuild, Op::provisioner}) {
    engine = std::make_shared<testing::FakeInstallationEngine>();
    // Installs the hook on the engine created just above; without it the operations would not be
    // ended by this fixture.
    SetUp();
    // Assigning the whole map drops the failure of the previous round, so one operation fails per
    // round.
    failures = {{failing, std::make_exception_ptr(std::runtime_error("setup.sh failed"))}};
    auto output = dir / ("out-" + std::to_string(int(failing)));
    EXPECT_THROW(fossImage({"--output", output.string()}), std::runtime_error);
    // The failing operation is also the last one started. The count is 1 when the image build
    // fails and 2 when the provisioner fails, because the image build came before it.
    EXPECT_EQ(kinds().back(), failing);
    EXPECT_EQ(kinds().size(), failing == Op::localBuild ? 1u : 2u);
    EXPECT_FALSE(std::filesystem::exists(output / "build-info.json"));
  }
  // Checked after the loop, on the output of both rounds together.
  EXPECT_EQ(out.text().find("ready:"), std::string::npos) << out.text();
}

// A failed run takes away the folder it made for its work, with the part it
// wrote; a folder that was there keeps its place. The default storage root,
// which the engine may make on the way, goes again when it stayed empty.
TEST_F(ImageCommandTest, AFailedRunTakesAwayTheFoldersItMade) {
  // Evaluated while an operation runs. makeEngine has added its entry by then, so back() is the
  // directory of the current run.
  auto storageOf = [this] { return engines.back().first; };
  // Replaces the usual hook with one that leaves traces on disk: the storage folder, the default
  // root and a half-written image. Cleanup then has something real to remove, whether the
  // operation succeeds or fails.
  engine->onStart = [this, storageOf](testing::FakeInstallationEngine::Operation& op) {
    std::filesystem::create_directories(storageOf());
    std::filesystem::create_directories(dir / "default-root");
    std::ofstream(storageOf() / "partial.img") << "half";
    auto failure = failures.find(op.kind);
    if (failure == failures.end()) {
      op.succeed();
    } else {
      op.failWith(failure->second);
    }
  };
  auto failed = std::make_exception_ptr(std::runtime_error("the download stopped"));
  auto existing = dir / "existing";
  std::filesystem::create_directories(existing);

  failures = {{Op::download, failed}};
  // Both new and new/images were missing before the run, so both must be gone after it,
  // partial.img included.
  EXPECT_THROW(init({"--download-only", "--storage-dir", (dir / "new" / "images").string()}), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  // This folder was there before the run, so it has to survive the same failure.
  EXPECT_THROW(init({"--download-only", "--storage-dir", existing.string()}), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(existing));
  // A file another program put meanwhile into a parent the run made stays.
  const auto onStart = engine->onStart;
  // Wraps the hook to put a foreign file into made while the run is under way. The folder was
  // missing when the run began, so it counts as one the run made.
  engine->onStart = [this, onStart](testing::FakeInstallationEngine::Operation& op) {
    std::filesystem::create_directories(dir / "made");
    std::ofstream(dir / "made" / "someone-elses") << "kept";
    onStart(op);
  };
  EXPECT_THROW(init({"--download-only", "--storage-dir", (dir / "made" / "images").string()}), std::runtime_error);
  // The storage folder goes with its contents, but its parent stays because it is no longer empty.
  EXPECT_FALSE(std::filesystem::exists(dir / "made" / "images"));
  EXPECT_TRUE(std::filesystem::exists(dir / "made" / "someone-elses"));
  // Drops the wrapper, so the runs below no longer create the made folder.
  engine->onStart = onStart;

  // The pipeline commands start without a default root.
  std::filesystem::remove_all(dir / "default-root");
  // The image build now succeeds and the provisioner fails, so the command fails with image files
  // already written.
  failures = {{Op::provisioner, failed}};
  EXPECT_THROW(fossImage({"--output", (dir / "out" / "nested").string()}), std::runtime_error);
  // Both levels created for --output are gone, as with init.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  EXPECT_FALSE(std::filesystem::exists(dir / "default-root"));
  // With an output folder that existed before, the failed run must leave the files in it alone.
  EXPECT_THROW(fossImage({"--output", existing.string()}), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(existing / "partial.img")) << "the image files already built stay";

  failures.clear();
  fossImage({"--output", (dir / "built").string()});
  EXPECT_TRUE(std::filesystem::exists(dir / "built" / "build-info.json"));
  // The empty default root is removed after a successful run too, since the pipeline command has
  // its output elsewhere.
  EXPECT_FALSE(std::filesystem::exists(dir / "default-root"));
}

// The fake engine writes nothing here, so a directory at the output path could come only from the
// command itself.
TEST_F(ImageCommandTest, BuildProvisionerBuildsThePairWithoutCreatingTheDirectory) {
  auto output = dir / "provisioner";
  run([](CLI::App& app, ImageCommandEnvironment env) { return BuildProvisioner::define(app, std::move(env)); },
      {"--output", output.string()});
  EXPECT_EQ(kinds(), std::vector<Op>{Op::provisioner});
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_EQ(out.text(), "Provisioner ready: " + (output / "provisioner-vmlinuz").string() + " + " +
                            (output / "provisioner-initrd").string() + "\n");
}

}  // namespace
}  // namespace halcyte
