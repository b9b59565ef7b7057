#pragma once

// A macOS guest of its own, booted from a clone of the macOS base image
// ("base.img", "base-aux.img", "base.json" in the storage directory).
//
// No Linux host can run a macOS guest: prepare() checks the base image and
// its metadata as on any host, then refuses with unsupportedHardware where
// the hardware model would be built, before any clone exists. The rest of the
// lifecycle is whole, so a machine that never prepared behaves as specified.

#include <filesystem>
#include <optional>

#include "SandboxEngine/catalog/base_image_manager.h"
#include "SandboxEngine/vm/standalone_vm.h"

namespace halcyte {

class SandboxVM final : public StandaloneVM {
 public:
  // `storageDir` absent: VMConfig::defaultStorageDirectory(). Touches no file.
  SandboxVM(MainExecutor& executor, VMConfig config, std::optional<std::filesystem::path> storageDir,
            std::optional<std::filesystem::path> persistAt, DiskCloner cloner = platformDiskCloner());

  // Throws baseImageNotFound, the metadata's read or decode error, then
  // unsupportedHardware.
  void prepare();
  using StandaloneVM::start;
  // Starts the prepared machine and returns once it runs; a failure throws
  // and leaves the state at starting.
  Task<void> start();
  // Stops the machine at once whatever the state says; none: returns.
  Task<void> forceStop();
  // Stops a running machine (a failure throws and changes nothing), then
  // deletes the clone.
  Task<void> teardown();

 private:
  BaseImageManager baseManager_;
};

}  // namespace halcyte
