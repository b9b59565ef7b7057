/*
 * Builds the free-software browser image and the provisioner into a folder given by --output, as
 * two subcommands. In both, run resolves the path and passes buildInto to inOutputFolder, which
 * notes the missing folders first and tidies up afterwards. Inside buildInto a coroutine drives
 * the engine on a local executor, and its error comes back as a value that is rethrown, so that
 * inOutputFolder sees it. The environment supplies the engine, clock, output streams and default
 * storage folder.
 */
#include "halcyte/commands/foss_image_commands.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/iso8601.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/commands/created_folders.h"
#include "halcyte/commands/option_checks.h"
#include "halcyte/commands/terminal_progress.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

namespace {

// The free-software image does not depend on the build host's layout, locale or display.
LocalBuildRequest fossBuild() {
  LocalBuildRequest request;
  request.diskSizeMB = 5120;
  request.keyboardLayout = "us";
  request.naturalScrolling = true;
  request.locale = "en_US";
  request.displayScale = 2;
  request.extraKernelOptions = VMConfig::defaultExtraKernelOptions();
  request.fossOnly = true;
  return request;
}

// The executor and progress are held by reference, so the caller must keep both alive until the
// task has ended; buildInto does so by running it to completion in its own scope. The engine is
// shared and is held by the coroutine itself.
Task<void> buildImageThenProvisioner(MainExecutor& executor, std::shared_ptr<InstallationEngine> engine,
                                     TerminalProgress& progress) {
  InstallationEngine::Progress report = [&progress](const ProgressEvent& event) { progress.handle(event); };
  auto token = CancellationToken::none();
  auto building = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
    engine->createBaseImage(fossBuild(), token, report, std::move(done));
  });
  // The engine hands a failure to its completion as an exception pointer, so awaiting does not
  // throw by itself and the result has to be checked.
  std::exception_ptr error = co_await building;
  // The provisioner is not built over a failed image.
  if (error) std::rethrow_exception(error);
  auto provisioning = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
    engine->buildProvisioner(token, report, std::move(done));
  });
  error = co_await provisioning;
  if (error) std::rethrow_exception(error);
}

// The second half of buildImageThenProvisioner on its own, under the same lifetime rules.
Task<void> provisionerOnly(MainExecutor& executor, std::shared_ptr<InstallationEngine> engine,
                           TerminalProgress& progress) {
  InstallationEngine::Progress report = [&progress](const ProgressEvent& event) { progress.handle(event); };
  auto token = CancellationToken::none();
  auto provisioning = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
    engine->buildProvisioner(token, report, std::move(done));
  });
  std::exception_ptr error = co_await provisioning;
  if (error) std::rethrow_exception(error);
}

}  // namespace

// Takes the build time as an argument instead of reading the clock, so a given time yields the
// same text on each call.
std::string InitFossImage::buildInfo(std::chrono::system_clock::time_point builtAt) {
  double seconds = std::chrono::duration<double>(builtAt.time_since_epoch()).count();
  nlohmann::json info = {
      {"alpineRelease", LinuxImageManager::alpineRelease},
      {"builtAt", formatISO8601(seconds)},
      {"description", LinuxImageManager::imageDescription},
      {"version", LinuxImageManager::imageVersion},
  };
  return info.dump(2) + "\n";  // std::map keys: sorted
}

namespace {

// Runs one pipeline command over `dir`. A failed run takes away the output
// folder it made, with what it wrote there (an existing folder keeps what the
// engine left). The default storage root is none of its business: the engine
// may make it on the way, and it goes again when it stayed empty.
void inOutputFolder(const std::filesystem::path& dir, const ImageCommandEnvironment& environment,
                    const std::function<void()>& body) {
  // Both folders are watched before the body runs, since one that already exists is not recorded.
  // With only /srv present and /srv/out/foss as output, a failure removes foss with its contents,
  // then out if nothing else is in it.
  CreatedFolders output, stray;
  output.watch(dir);
  stray.watch(environment.defaultStorageDirectory());
  try {
    body();
  } catch (...) {
    // The output goes first: if it lies inside the storage root, that root can only be found empty
    // afterwards. The bare throw then passes on the original exception.
    output.removeAll();
    stray.removeEmpty();
    throw;
  }
  // On success the output stays, and only storage folders without a file are removed.
  stray.removeEmpty();
}

}  // namespace

void InitFossImage::run(const Options& options, const ImageCommandEnvironment& environment) {
  auto dir = commandPath(options.output);
  inOutputFolder(dir, environment, [&] { buildInto(dir, environment); });
}

// Runs inside inOutputFolder, so the directories made on the next line are already recorded as
// missing and are removed if a later step throws.
void InitFossImage::buildInto(const std::filesystem::path& dir, const ImageCommandEnvironment& environment) {
  std::filesystem::create_directories(dir);  // throws when it cannot be created
  LinuxImageManager manager(dir);
  auto engine = environment.makeEngine(dir, std::nullopt);
  printLine(environment.out, "=== Halcyte: FOSS browser image build (publish pipeline) ===");

  AsioMainExecutor executor;
  TerminalProgress progress(environment.err);
  auto error = runToCompletion(executor, buildImageThenProvisioner(executor, engine, progress));
  // Comes before the rethrow so that the progress display is closed on failure too, ahead of any
  // error message.
  progress.finish();
  if (error) std::rethrow_exception(error);

  // Written last, once both builds have succeeded. A failed write is returned and not thrown, so
  // it is turned into an exception here to trigger the same clean-up as a failed build.
  auto written = writeFileAtomically(dir / "build-info.json", buildInfo(environment.wallClock()));
  if (!written) throw std::runtime_error(written.error().description());
  printLine(environment.out, "Free-software browser image ready: " + manager.linuxDiskURL().string());
}

SubcommandRun InitFossImage::define(CLI::App& command) {
  return define(command, ImageCommandEnvironment::platform());
}

// The environment is moved into the closure, which keeps it and the options alive until the
// command runs. A caller can pass an environment of its own here in place of the platform's.
SubcommandRun InitFossImage::define(CLI::App& command, ImageCommandEnvironment environment) {
  auto options = std::make_shared<Options>();
  command
      .add_option("--output", options->output,
                  "Directory the artifacts land in (linux-base.img, vmlinuz, initrd, build-info.json, "
                  "provisioner-vmlinuz, provisioner-initrd).")
      ->required()
      ->check(folderPath("--output"));
  return [options, environment = std::move(environment)] { run(*options, environment); };
}

void BuildProvisioner::run(const Options& options, const ImageCommandEnvironment& environment) {
  // The directory is not created: the pipeline names one that exists.
  auto dir = commandPath(options.output);
  inOutputFolder(dir, environment, [&] { buildInto(dir, environment); });
}

// Like the image build but without build-info.json; the manager serves only to name the two files
// in the closing line.
void BuildProvisioner::buildInto(const std::filesystem::path& dir, const ImageCommandEnvironment& environment) {
  LinuxImageManager manager(dir);
  auto engine = environment.makeEngine(dir, std::nullopt);

  AsioMainExecutor executor;
  TerminalProgress progress(environment.err);
  auto error = runToCompletion(executor, provisionerOnly(executor, engine, progress));
  progress.finish();
  if (error) std::rethrow_exception(error);
  printLine(environment.out, "Provisioner ready: " + manager.provisionerKernelURL().string() + " + " +
                             manager.provisionerInitrdURL().string());
}

SubcommandRun BuildProvisioner::define(CLI::App& command) {
  return define(command, ImageCommandEnvironment::platform());
}

// The folder check belongs to the option, so a refused path ends parsing before the closure can
// start a build.
SubcommandRun BuildProvisioner::define(CLI::App& command, ImageCommandEnvironment environment) {
  auto options = std::make_shared<Options>();
  command
      .add_option("--output", options->output, "Directory the provisioner-vmlinuz / provisioner-initrd pair lands in.")
      ->required()
      ->check(folderPath("--output"));
  return [options, environment = std::move(environment)] { run(*options, environment); };
}

}  // namespace halcyte
