/*
 * Turns the parsed options into one installation run. define binds the options and returns a
 * closure; run then checks the guest and the size, notes which folders are missing and hands over
 * to initLinux. That function sets up engine, executor and progress, and blocks on installLinux, a
 * coroutine that tries the download and falls back to a local build where allowed. Errors travel
 * back as exception_ptr until the main loop has ended, are thrown from there, and make run remove
 * the folders it made.
 */
#include "halcyte/commands/init_command.h"

#include <CLI/CLI.hpp>
#include <limits>
#include <memory>

#include "SandboxEngine/image/linux_image_manager.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/created_folders.h"
#include "halcyte/commands/guest_os_option.h"
#include "halcyte/commands/option_checks.h"
#include "halcyte/commands/terminal_progress.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

namespace {

// Engine and options are taken by value so that the coroutine frame owns them across its
// suspensions. The executor and progress are references and must outlive the task; initLinux keeps
// them alive until runToCompletion returns.
Task<void> installLinux(MainExecutor& executor, std::shared_ptr<InstallationEngine> engine,
                        InitCommand::Options options, std::uint64_t diskSizeMB, TerminalProgress& progress,
                        std::FILE* out) {
  InstallationEngine::Progress report = [&progress](const ProgressEvent& event) { progress.handle(event); };
  CancellationToken token = CancellationToken::none();

  if (!options.buildLocal) {
    auto downloading = awaitEngine(executor, [engine, token, report](InstallationEngine::Completion done) {
      // An empty personalisation and a predicate that accepts each step it is asked about: the
      // command line offers no choice of steps.
      engine->downloadBaseImage(
          ImagePersonalization{}, [](const PostinstallStep&) { return true; }, token, report, std::move(done));
    });
    std::exception_ptr error = co_await downloading;
    if (!error) co_return;
    // Falling through to the build needs both conditions: the user allowed it, and the engine
    // blames the download side. Other errors, such as a personalisation VM that does not start,
    // end the command here.
    if (options.downloadOnly || !engine->isDownloadSideFailure(error)) std::rethrow_exception(error);
    printLine(out, "Prebuilt-image download unavailable (" + AppState::localizedMessage(error) +
                   ") — building locally instead.");
  }

  // A refresh failure keeps the catalog the store already has.
  auto refreshing = awaitCallback<std::vector<PostinstallStep>>(
      executor, [engine](std::function<void(std::vector<PostinstallStep>)> resume) {
        try {
          engine->refreshCatalogSteps([resume](std::vector<PostinstallStep> steps) { resume(std::move(steps)); });
        } catch (...) {
          // A throw while starting the refresh resumes with an empty list, so the build goes on
          // without postinstall steps instead of failing or waiting forever.
          resume({});
        }
      });
  std::vector<PostinstallStep> steps = co_await refreshing;

  LocalBuildRequest request;
  request.diskSizeMB = diskSizeMB;
  request.extraKernelOptions = VMConfig::defaultExtraKernelOptions();
  request.fossOnly = false;
  request.postinstallSteps = std::move(steps);
  auto building = awaitEngine(executor, [engine, request, token, report](InstallationEngine::Completion done) {
    engine->createBaseImage(request, token, report, std::move(done));
  });
  std::exception_ptr error = co_await building;
  if (error) std::rethrow_exception(error);
}

void initLinux(const InitCommand::Options& options, const std::filesystem::path& dir, std::uint64_t diskSizeMB,
               const ImageCommandEnvironment& environment) {
  // Completes or rolls back an interrupted promotion of image files first.
  LinuxImageManager manager(dir);
  // With --storage-dir the catalog cache lives there too.
  std::optional<std::filesystem::path> catalogDir;
  if (options.storageDir) catalogDir = dir;
  auto engine = environment.makeEngine(dir, catalogDir);
  printLine(environment.out, "=== Halcyte: Linux Base Image Creation ===");

  AsioMainExecutor executor;
  TerminalProgress progress(environment.err);
  auto error = runToCompletion(executor, installLinux(executor, engine, options, diskSizeMB, progress,
                                                      environment.out));
  // Runs on success and on failure, so the progress display is closed before the error is thrown
  // or the final line is printed.
  progress.finish();
  if (error) std::rethrow_exception(error);
  printLine(environment.out, "\nDone. Run 'halcyte' to launch the app.");
}

}  // namespace

std::uint64_t InitCommand::diskSizeMB(std::optional<std::uint64_t> gigabytes, GuestOS os) {
  if (!gigabytes) return os == GuestOS::linux ? kLinuxDiskSizeMB : kMacOSDiskSizeMB;
  // Tests before multiplying, because unsigned overflow would wrap silently. The limit is 2^54 - 1
  // gigabytes; 2^54 * 1024 would be 2^64 and come out as 0.
  if (*gigabytes > std::numeric_limits<std::uint64_t>::max() / 1024) {
    throw CommandValidationError("--disk-size " + std::to_string(*gigabytes) +
                                 " GB is too large: its size in megabytes does not fit in 64 bits.");
  }
  return *gigabytes * 1024;
}

// The order matters: guest, directory and size are settled before anything is created, so an
// unknown guest, an oversized disk or a macOS guest leaves the disk as it was.
void InitCommand::run(const Options& options, const ImageCommandEnvironment& environment) {
  auto os = parseGuestOS(options.os, environment.out);
  auto dir = options.storageDir ? commandPath(*options.storageDir) : environment.defaultStorageDirectory();
  auto megabytes = diskSizeMB(options.diskSize, os);
  if (os == GuestOS::macOS) {
    // A macOS guest needs Apple's virtualization on a Mac; nothing is removed
    // or created here.
    printLine(environment.out,
          "macOS guests are not supported on Linux. Run 'halcyte init' without --os to create the Linux base "
          "image.");
    throw CommandFailure();
  }
  // A failed run takes away the storage folder it made, with what it wrote there.
  CreatedFolders made;
  // Has to come before initLinux, since a folder can be recognised as new only while it is still
  // missing.
  made.watch(dir);
  try {
    initLinux(options, dir, megabytes, environment);
  } catch (...) {
    // By now initLinux has unwound, so its executor and progress are gone before the folders are
    // removed. The bare throw passes on the original exception with its type intact.
    made.removeAll();
    throw;
  }
}

SubcommandRun InitCommand::define(CLI::App& command) {
  return define(command, ImageCommandEnvironment::platform());
}

SubcommandRun InitCommand::define(CLI::App& command, ImageCommandEnvironment environment) {
  // CLI11 stores references to these fields and writes to them during parsing, after this function
  // has returned. Shared ownership through the returned closure keeps them alive, so the caller
  // must hold the closure until parsing is done.
  auto options = std::make_shared<Options>();
  command.add_option("--os", options->os, "Guest OS: 'linux' or 'macOS'.")->default_str("linux");
  // The same upper limit as in diskSizeMB, applied while parsing; diskSizeMB keeps its own check
  // for callers that do not come through the command line.
  command.add_option("--disk-size", options->diskSize, "Disk size in GB.")
      ->check(wholeNumber(1, std::numeric_limits<std::uint64_t>::max() / 1024,
                          "the most gigabytes whose megabytes fit in 64 bits"));
  command.add_option("--storage-dir", options->storageDir, "Custom storage directory.")
      ->check(folderPath("--storage-dir"));
  command.add_flag("--build-local", options->buildLocal,
                   "Skip the prebuilt-image download and build locally with setup.sh (~10 min).");
  // An empty group name hides the flag from the help text, while it is still accepted.
  command
      .add_flag("--download-only", options->downloadOnly,
                "Fail when the download fails instead of falling back to a local build.")
      ->group("");
  return [options, environment = std::move(environment)] { run(*options, environment); };
}

}  // namespace halcyte
