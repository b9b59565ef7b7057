#pragma once

// Copy-on-write clones of a base disk image for session VMs.
//
// A clone is a reflink (FICLONE: btrfs, XFS with reflink, bcachefs) that
// shares every block with the base until the guest writes; where the file
// system cannot do that, a qcow2 overlay backed by the base (qemu-img), which
// only the QEMU backend can boot. There is never a silent full copy: a clone
// costs nothing until the guest writes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/core/result.h"
#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

enum class DiskCloneError {
  sourceMissing,       // the base image does not exist or cannot be read
  destinationExists,   // a file is already at the clone's path
  cloneUnsupported,    // no reflink here, and an overlay was not allowed
  overlayFailed,       // qemu-img could not create the overlay
  ioFailed,            // another file-system call failed
};

struct DiskCloneFailure {
  DiskCloneError error;
  std::string detail;
  std::string description() const;
};

enum class DiskCloneKind { reflink, qcow2Overlay };

struct DiskClone {
  std::filesystem::path path;
  DiskCloneKind kind = DiskCloneKind::reflink;
  VirtualMachineConfiguration::DiskFormat baseFormat = VirtualMachineConfiguration::DiskFormat::raw;
  // The format the VM opens the clone in: a reflink has its base's.
  VirtualMachineConfiguration::DiskFormat format() const {
    return kind == DiskCloneKind::reflink ? baseFormat : VirtualMachineConfiguration::DiskFormat::qcow2;
  }
};

enum class OverlayFallback { allowed, refused };

struct DiskCloneOptions {
  OverlayFallback fallback = OverlayFallback::allowed;
  std::string qemuImg = "qemu-img";
  VirtualMachineConfiguration::DiskFormat baseFormat = VirtualMachineConfiguration::DiskFormat::raw;
};

// Clones the image `base` (in `options.baseFormat`) to `destination` (created
// 0600; its directory must exist). Nothing is left at `destination` on failure.
Result<DiskClone, DiskCloneFailure> cloneDisk(const std::filesystem::path& base, const std::filesystem::path& destination,
                                              const DiskCloneOptions& options = {});

// Bytes the clone no longer shares with its base: the extents of a reflink
// clone that are not shared (FIEMAP), or the blocks an overlay allocates.
Result<std::uint64_t, SystemError> divergedBytes(const DiskClone& clone);

// Bytes available to this user on the file system holding `path` (statvfs).
Result<std::uint64_t, SystemError> freeSpace(const std::filesystem::path& path);

}  // namespace halcyte
