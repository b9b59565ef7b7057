#pragma once

// `halcyte run`: starts the browser application from the command line once
// the Linux base image in the storage directory is in place, with the VM
// settings of its options. The storage directory becomes the application's
// storage root, and the VM settings apply to every session VM of the process.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/app-state/app_state.h"
#include "halcyte/commands/subcommand_run.h"

namespace halcyte {

class RunCommand {
 public:
  struct Options {
    std::string os = "linux";
    std::optional<std::int64_t> cpus;
    std::uint64_t memory = 2;  // gigabytes
    std::int64_t width = 1920;
    std::int64_t height = 1080;
    bool noAudio = false;
    std::optional<std::string> storageDir;
    // The VM options given on the command line, as spelled ("--memory").
    std::vector<std::string> given;
  };

  // The largest side of a display the guest's virtio GPU driver sets a mode for.
  static constexpr std::int64_t kMaxDisplaySide = 16384;

  static SubcommandRun define(CLI::App& command);
  // Returns when the application has quit; fails (status 1) for a macOS
  // guest, an unknown guest OS, a missing base image, and when a running
  // instance took over while VM options were given (they reach no VM).
  static void run(const Options& options, std::FILE* out = stdout);

  // The session settings of the options; throws CommandValidationError for a
  // memory size whose bytes do not fit in 64 bits and for sizes below 1.
  static AppState::SessionOverrides sessionOverrides(const Options& options);

  // True when a pool on `storageDir` finds the current base image; creating
  // the pool first completes or rolls back an interrupted promotion there.
  static bool baseImageReady(const std::filesystem::path& storageDir, const AppState::SessionOverrides& overrides);
};

}  // namespace halcyte
