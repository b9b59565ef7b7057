#pragma once

// `halcyte verify-image`: boots a candidate browser image (disk, kernel,
// initramfs) once, waits for the root shell prompt on its serial console,
// powers it off and reports the outcome. The boot writes into the disk, so
// it is meant for a disposable copy.

#include <cstdint>
#include <functional>
#include <string>

#include "halcyte/commands/subcommand_run.h"
#include "halcyte/commands/verification_environment.h"

namespace halcyte {

class VerifyImage {
 public:
  static constexpr const char* name = "verify-image";
  static constexpr const char* abstract =
      "Boot-check a browser image: wait for the root serial prompt (run on a clone).";

  struct Options {
    std::string disk;
    std::string kernel;
    std::string initrd;
    std::int64_t timeout = 300;  // seconds
  };

  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, std::function<VerificationEnvironment()> environment);

  // Returns once the boot check passed; throws CommandValidationError for a
  // missing file and the boot check's error otherwise.
  static void run(const Options& options, VerificationEnvironment& environment);

  // The kernel option's help, naming the host's architecture.
  static std::string kernelHelp();
};

// The guest architecture's name as the image artifacts use it ("x86_64", "ARM64").
const char* hostArchitectureName();

}  // namespace halcyte
