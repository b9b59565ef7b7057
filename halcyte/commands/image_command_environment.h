#pragma once

// What the image commands (`init`, `init-foss-image`, `build-provisioner`)
// work with: the streams of their banner, result lines and progress, the
// image engine over a storage directory, the default storage root and the
// clock. `platform()` gives the real ones; tests capture the streams and pass
// a fake engine.
//
// An engine operation runs while the main thread turns a main loop of its own
// in 0.1-second slices until the operation has recorded its outcome, so work
// the engine schedules on the main sequence goes on meanwhile.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/task.h"
#include "halcyte/app-state/installation_engine.h"

namespace halcyte {

struct ImageCommandEnvironment {
  // Banner, notices and result lines.
  std::FILE* out = stdout;
  // Progress (TerminalProgress).
  std::FILE* err = stderr;
  // The engine over `storageDir`; its catalog store keeps its cache in
  // `catalogSupportDir`, or is the shared browser store when none is given.
  std::function<std::shared_ptr<InstallationEngine>(const std::filesystem::path& storageDir,
                                                    const std::optional<std::filesystem::path>& catalogSupportDir)>
      makeEngine;
  std::function<std::filesystem::path()> defaultStorageDirectory;
  std::function<std::chrono::system_clock::time_point()> wallClock;

  static ImageCommandEnvironment platform();
};

// `path` made absolute against the current directory, not otherwise expanded.
std::filesystem::path commandPath(const std::string& path);

// Runs `operation` on `executor` in 0.1-second slices until it has ended;
// answers its error (null on success).
std::exception_ptr runToCompletion(AsioMainExecutor& executor, Task<void> operation);

// Awaits one engine operation that ends with a Completion.
Task<std::exception_ptr> awaitEngine(MainExecutor& executor,
                                     std::function<void(InstallationEngine::Completion)> start);

}  // namespace halcyte
