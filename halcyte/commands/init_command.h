#pragma once

// `halcyte init`: creates the base image from the terminal. For a Linux guest
// it installs the prebuilt image (download, verification, personalisation),
// building locally when the download side fails; progress goes to standard
// error. A macOS guest cannot be built on Linux: the command says so and
// fails before it touches anything.

#include <cstdint>
#include <optional>
#include <string>

#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/commands/image_command_environment.h"
#include "halcyte/commands/subcommand_run.h"

namespace halcyte {

class InitCommand {
 public:
  struct Options {
    std::string os = "linux";
    std::optional<std::uint64_t> diskSize;  // gigabytes
    std::optional<std::string> storageDir;
    bool buildLocal = false;
    bool downloadOnly = false;
  };

  static constexpr std::uint64_t kLinuxDiskSizeMB = 5120;
  static constexpr std::uint64_t kMacOSDiskSizeMB = 65536;

  // Adds the options to `command`; the answer runs it.
  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, ImageCommandEnvironment environment);

  // Returns when the image was created; throws otherwise.
  static void run(const Options& options, const ImageCommandEnvironment& environment);

  // --disk-size in megabytes, or the guest's default; throws
  // CommandValidationError when the megabytes do not fit in 64 bits.
  static std::uint64_t diskSizeMB(std::optional<std::uint64_t> gigabytes, GuestOS os);
};

}  // namespace halcyte
