#pragma once

// `halcyte setup`: would boot the macOS base image for its setup assistant.
// A macOS guest needs Apple's virtualization on a Mac, so on Linux the command
// only says so and fails (status 1) without touching the storage directory.

#include <cstdio>
#include <optional>
#include <string>

#include "halcyte/commands/subcommand_run.h"

namespace halcyte {

class SetupCommand {
 public:
  struct Options {
    std::optional<std::string> storageDir;
  };

  static constexpr const char* kUnsupportedMessage =
      "halcyte setup is not supported on Linux: it boots a macOS guest, which needs Apple's virtualization on a "
      "Mac. Linux browser images need no setup step; run 'halcyte init'.";

  static SubcommandRun define(CLI::App& command);
  static void run(const Options& options, std::FILE* out = stdout);
};

}  // namespace halcyte
