#pragma once

// The publish pipeline's commands. `init-foss-image` builds the
// redistributable free-software browser image with fixed personalisation into
// a directory, then the provisioner pair, and writes build-info.json beside
// them. `build-provisioner` (hidden from help) builds only the provisioner
// pair into an existing directory.

#include <string>

#include "halcyte/commands/image_command_environment.h"
#include "halcyte/commands/subcommand_run.h"

namespace halcyte {

class InitFossImage {
 public:
  struct Options {
    std::string output;
  };

  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, ImageCommandEnvironment environment);
  static void run(const Options& options, const ImageCommandEnvironment& environment);

  // The build-info.json text: alpineRelease, builtAt (UTC, whole seconds),
  // description and version, pretty-printed with sorted keys.
  static std::string buildInfo(std::chrono::system_clock::time_point builtAt);

 private:
  static void buildInto(const std::filesystem::path& dir, const ImageCommandEnvironment& environment);
};

class BuildProvisioner {
 public:
  struct Options {
    std::string output;
  };

  static SubcommandRun define(CLI::App& command);
  static SubcommandRun define(CLI::App& command, ImageCommandEnvironment environment);
  static void run(const Options& options, const ImageCommandEnvironment& environment);

 private:
  static void buildInto(const std::filesystem::path& dir, const ImageCommandEnvironment& environment);
};

}  // namespace halcyte
