/*
 * Turns the options of the run command into session settings and starts the application with them.
 * Defining the command binds the parser to a shared options object and returns a callback, which
 * notes the VM options that were typed and then calls the run. The run settles the guest system,
 * the storage directory and the settings first, then looks for a base image with those same
 * settings, and launches only when one is there. Refusals after the settings are made print their
 * reason before they throw.
 */
#include "halcyte/commands/run_command.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "Platform/core/asio_main_executor.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/commands/guest_os_option.h"
#include "halcyte/commands/image_command_environment.h"
#include "halcyte/commands/option_checks.h"
#include "halcyte/commands/verification_environment.h"
#include "halcyte/delegate/launch.h"

namespace halcyte {

namespace {

// The memory option counts in units of 2^30 bytes, so the largest count that fits is 2^34 - 1, or
// 17179869183.
constexpr std::uint64_t kGiB = 1ull << 30;
// 2^34 GiB and more is not a byte count in 64 bits.
constexpr std::uint64_t kMaxMemoryGB = (~std::uint64_t(0)) / kGiB;

}  // namespace

AppState::SessionOverrides RunCommand::sessionOverrides(const Options& options) {
  // These checks stand apart from the parser's, so options filled in by code are held to the same
  // lower bounds and memory limit; the upper bounds for processors and display sides are checked
  // only by the parser.
  if (options.memory > kMaxMemoryGB) {
    throw CommandValidationError("--memory " + std::to_string(options.memory) +
                                 " GB is too large: its size in bytes does not fit in 64 bits.");
  }
  if (options.memory == 0) throw CommandValidationError("--memory must be at least 1 GB.");
  if (options.cpus && *options.cpus < 1) throw CommandValidationError("--cpus must be at least 1.");
  if (options.width < 1 || options.height < 1) {
    throw CommandValidationError("--width and --height must be at least 1 pixel.");
  }
  AppState::SessionOverrides overrides;
  overrides.cpuCount = options.cpus;
  // The check above keeps this product from wrapping: the default 2 becomes 2147483648 bytes, and
  // the largest count gives 2^64 - 2^30.
  overrides.memorySize = options.memory * kGiB;
  overrides.displayWidth = options.width;
  overrides.displayHeight = options.height;
  overrides.enableAudio = !options.noAudio;
  return overrides;
}

bool RunCommand::baseImageReady(const std::filesystem::path& storageDir,
                                const AppState::SessionOverrides& overrides) {
  // Locals are destroyed in reverse order, so the pool declared last goes before the environment,
  // keychain and executor it was made with.
  AsioMainExecutor executor;
  SecretServiceKeychain keychain;
  auto environment =
      AppState::platformEnvironment(executor, UserDefaults::standard(), HostSettings::current(), keychain);
  VMConfig config;
  // Without a processor count the configuration keeps its own default.
  if (overrides.cpuCount) config.cpuCount = *overrides.cpuCount;
  config.memorySize = overrides.memorySize;
  config.displayWidth = overrides.displayWidth;
  config.displayHeight = overrides.displayHeight;
  config.pixelsPerInch = 144;
  config.enableAudio = overrides.enableAudio;
  config.audioVolume = 100;
  VMPoolSettings settings;
  settings.storageDir = storageDir;
  settings.isolatePeers = true;
  settings.requireImageVersion = true;
  settings.automaticallyReplenishes = true;
  // Creating the pool boots nothing; it only looks at the image files.
  auto pool = VMPool::create(std::move(config), std::move(settings), environment.poolEnvironment());
  return pool->baseImageExists();
}

void RunCommand::run(const Options& options, std::FILE* out) {
  auto os = parseGuestOS(options.os, out);
  auto dir = options.storageDir ? commandPath(*options.storageDir) : VMConfig::defaultStorageDirectory();
  auto overrides = sessionOverrides(options);
  if (os == GuestOS::macOS) {
    // A macOS guest needs Apple's virtualization on a Mac.
    printLine(out, "macOS guests are not supported on Linux. Run 'halcyte run' without --os.");
    throw CommandFailure();
  }
  if (!baseImageReady(dir, overrides)) {
    printLine(out, "No base image. Run 'halcyte init' first.");
    throw CommandFailure();
  }
  Launch::Options launch;
  launch.storageDir = dir;
  launch.sessionOverrides = overrides;
  // Only a handover with VM options typed is a failure; without them, showing the windows of the
  // running instance is all that was asked.
  if (Launch::run(launch) == Launch::Ending::handedOver && !options.given.empty()) {
    // The running instance keeps its own storage and VM settings.
    std::string names;
    // Joins the names as a sentence would: three options read "--cpus, --memory and --width", and
    // two have just the "and".
    for (std::size_t i = 0; i < options.given.size(); ++i) {
      if (i > 0) names += i + 1 == options.given.size() ? " and " : ", ";
      names += options.given[i];
    }
    printLine(out, "Halcyte is already running: it was asked to show its windows, but " + names +
                   (options.given.size() == 1 ? " was" : " were") +
                   " not applied. Quit Halcyte and run the command again to use " +
                   (options.given.size() == 1 ? "it." : "them."));
    throw CommandFailure();
  }
}

SubcommandRun RunCommand::define(CLI::App& command) {
  auto options = std::make_shared<Options>();
  // The default string is only what the help shows; the value used comes from the initialiser in
  // Options, so the two must be kept equal.
  command.add_option("--os", options->os, "Guest OS: 'linux' or 'macOS'.")->default_str("linux");
  command.add_option("--cpus", options->cpus, "Number of CPU cores.")
      ->check(wholeNumber(1, hostProcessorCount(), "the host's processors"));
  command.add_option("--memory", options->memory, "Memory in GB.")
      ->default_str("2")
      ->check(wholeNumber(1, kMaxMemoryGB, "the most gigabytes whose bytes fit in 64 bits"));
  const auto side = wholeNumber(1, kMaxDisplaySide, "the largest side of the guest's display");
  command.add_option("--width", options->width, "Display width in pixels.")->default_str("1920")->check(side);
  command.add_option("--height", options->height, "Display height in pixels.")->default_str("1080")->check(side);
  command.add_flag("--no-audio", options->noAudio, "Disable audio.");
  command.add_option("--storage-dir", options->storageDir, "Custom storage directory.")
      ->check(folderPath("--storage-dir"));
  // The parser writes into the options through references, and the shared pointer in this callback
  // keeps them alive after this function returns. The command is held by reference and must
  // outlive the callback.
  return [options, &command] {
    for (const char* name : {"--cpus", "--memory", "--width", "--height", "--no-audio", "--storage-dir"})
      if (command.count(name) > 0) options->given.push_back(name);
    run(*options);
  };
}

}  // namespace halcyte
