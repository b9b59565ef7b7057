#pragma once

// What the verification and test commands (`verify-image`, `verify-browsers`,
// `test`) work with: their output streams, the main sequence and how the
// command's main thread turns it while the work runs, the VM pool's
// collaborators, the image engine and the catalog that comes with the
// application. `platform()` gives the real ones; tests pass a manual clock,
// simulated guests and a fake engine.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "halcyte/app-state/installation_engine.h"

namespace halcyte {

// The longest wait an option may ask for (about 31 years): beyond it a
// deadline no longer fits the clock's nanoseconds.
constexpr std::int64_t kLongestWaitSeconds = 1'000'000'000;

struct VerificationEnvironment {
  // Banners, results and pass lines.
  std::FILE* out = stdout;
  // Progress and diagnostics.
  std::FILE* err = stderr;
  // The main sequence the pools and the command's task live on.
  MainExecutor* executor = nullptr;
  // Turns the main sequence until `done()` holds, waking at least every
  // 0.1 seconds to look.
  std::function<void(const std::function<bool()>& done)> runUntil;
  std::function<VMPoolEnvironment()> poolEnvironment;
  // The image engine over a storage directory.
  std::function<std::shared_ptr<InstallationEngine>(const std::filesystem::path& storageDir)> makeEngine;
  // The image catalog that comes with the application.
  std::function<ImageCatalog()> baselineCatalog;
  std::function<std::filesystem::path()> defaultStorageDirectory;
  // Keeps what the functions above refer to alive.
  std::shared_ptr<void> owner;

  // Must be made on the thread that runs the command.
  static VerificationEnvironment platform();
};

// Runs `work` on the environment's main sequence, turning it until the work
// has ended; answers its error (null on success).
std::exception_ptr runOnMainSequence(VerificationEnvironment& environment, Task<void> work);

// The user-facing text of an error.
std::string errorDescription(const std::exception_ptr& error);

// A line with its line feed, written and flushed at once.
void printLine(std::FILE* stream, const std::string& line);

}  // namespace halcyte
