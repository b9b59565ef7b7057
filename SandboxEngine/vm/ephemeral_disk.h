#pragma once

// One session's writable copy of a base disk image: a copy-on-write clone that
// costs no space until the guest writes, deleted when the session ends. A
// clone at a permanent path is reused on later sessions and never deleted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

// Makes `destination` a copy-on-write clone of `base` and says which format
// the clone has (a reflink stays raw; an overlay is qcow2). Never copies bytes.
using DiskCloner = std::function<Result<VirtualMachineConfiguration::DiskFormat, std::string>(
    const std::filesystem::path& base, const std::filesystem::path& destination)>;

// The platform's clone: a reflink, else a qcow2 overlay made with qemu-img.
DiskCloner platformDiskCloner();

class EphemeralDisk {
 public:
  static constexpr std::uint64_t minimumFreeBytes = 1073741824ull;  // 1 GiB

  // <temporary directory>/halcyte/session-<sessionID>.img, or `persistAt`.
  EphemeralDisk(std::filesystem::path baseImageURL, const std::string& sessionID,
                std::optional<std::filesystem::path> persistAt, DiskCloner cloner,
                std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeBytesProbe = freeBytes);
  ~EphemeralDisk();  // destroy() unless persistent
  EphemeralDisk(const EphemeralDisk&) = delete;
  EphemeralDisk& operator=(const EphemeralDisk&) = delete;

  // Makes the clone (throws SandboxError diskFull or cloneFailed). A persistent
  // clone that already exists is kept as it is.
  void create();
  // Replaces the clone with a fresh clone of `source` (a disk in `format`),
  // persistent or not. Throws SandboxError cloneFailed.
  void recreateFrom(const std::filesystem::path& source, VirtualMachineConfiguration::DiskFormat format);
  // Deletes the clone files unless persistent; runs at most once.
  void destroy();

  const std::filesystem::path& baseImageURL() const { return base_; }
  const std::filesystem::path& ephemeralURL() const { return url_; }
  const std::filesystem::path& ephemeralAuxURL() const { return auxURL_; }
  bool persist() const { return persist_; }
  VirtualMachineConfiguration::DiskFormat format() const { return format_; }

  // Bytes the clone has allocated (its own blocks), 0 when unreadable.
  std::uint64_t divergedBytes() const;

  static std::optional<std::uint64_t> freeBytes(const std::filesystem::path& path);
  // Throws SandboxError::diskFull when the free size is known and below the minimum.
  static void checkDiskSpace(const std::filesystem::path& path, std::uint64_t minimumFreeBytes);

 private:
  std::filesystem::path base_, url_, auxURL_;
  bool persist_;
  bool destroyed_ = false;
  VirtualMachineConfiguration::DiskFormat format_ = VirtualMachineConfiguration::DiskFormat::raw;
  DiskCloner cloner_;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeBytesProbe_;
};

}  // namespace halcyte
