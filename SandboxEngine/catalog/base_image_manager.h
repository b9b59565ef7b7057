#pragma once

// The base image of a macOS guest: a sparse system disk ("base.img"), the
// auxiliary storage ("base-aux.img"), the identity record ("base.json") and
// the cached restore image ("restore.ipsw") in the storage directory.
//
// Installing and booting macOS needs the macOS virtualization framework on
// Apple hardware, which no Linux host has: the steps that would do so fail
// with SandboxError::unsupportedHardware. The file handling around them
// (labels, free-space check, sparse disk, metadata) is complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

class BaseImageManager {
 public:
  using Progress = std::function<void(const ProgressEvent&)>;

  // `storageDir` absent: VMConfig::defaultStorageDirectory().
  explicit BaseImageManager(std::optional<std::filesystem::path> storageDir = std::nullopt);

  const std::filesystem::path& storageDir() const { return storageDir_; }

  // True when base.img, base-aux.img and base.json all exist.
  bool baseImageExists() const;

  // Reads base.json. Throws std::filesystem::filesystem_error when it cannot
  // be read and SandboxError::corruptMetadata when it does not decode.
  BaseImageMetadata loadMetadata() const;
  // Writes base.json (pretty-printed, ISO 8601 dates), replacing it atomically.
  void saveMetadata(const BaseImageMetadata& metadata) const;

  // Builds a new base image. On Linux it fails at fetching the restore image
  // with unsupportedHardware, before any image file is touched, so an
  // existing image is never left half-rebuilt.
  void createBaseImage(std::uint64_t diskSizeMB, const Progress& progress);

  // Would build a VM for the base image itself. Checks the stored metadata
  // (read or decode errors, corruptMetadata for empty identity data), then
  // throws unsupportedHardware.
  void bootBaseImage(const VMConfig& config) const;

  // "512MB" below 1024 MiB, else whole GiB: "1GB" for 1536, "64GB" for 65536.
  static std::string diskSizeLabel(std::uint64_t diskSizeMB);

  // A sparse file of exactly sizeMB MiB (no blocks allocated). Refuses with
  // diskFull when the volume has less than 1 GiB free, and with
  // diskCreationFailed when the file cannot be created or sized (including a
  // size beyond the largest file offset).
  static void createSparseDiskImage(const std::filesystem::path& path, std::uint64_t sizeMB);
  // The same with the volume's free bytes given (absent: unknown, no check).
  static void createSparseDiskImage(const std::filesystem::path& path, std::uint64_t sizeMB,
                                    std::optional<std::uint64_t> freeBytes);

  // Free bytes available to this user on the volume holding `path`; absent
  // when the file system cannot be asked.
  static std::optional<std::uint64_t> freeBytes(const std::filesystem::path& path);

 private:
  // Asks for the newest supported restore image: none exists on Linux.
  [[noreturn]] void fetchRestoreImage() const;

  std::filesystem::path storageDir_;
};

}  // namespace halcyte
