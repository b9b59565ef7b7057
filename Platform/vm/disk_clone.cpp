/*
 * Makes a cheap writable copy of a disk image and measures what it costs. Cloning first asks the
 * file system to share the base's blocks; if it cannot and the options allow it, qemu-img creates
 * a qcow2 overlay that refers to the base instead. The kind recorded in the result decides how
 * diverged bytes are counted later: all allocated space for an overlay, only unshared extents for
 * a reflink. An overlay reads unchanged data from the base, so the base must stay in place and
 * unmodified.
 */
#include "Platform/vm/disk_clone.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

// qemu-img only writes a small header; anything longer is a hung tool.
constexpr std::chrono::seconds kOverlayTimeLimit{30};
// Extents asked of the kernel per FIEMAP call.
constexpr std::size_t kExtentsPerCall = 256;

Failure<DiskCloneFailure> failure(DiskCloneError error, std::string detail) {
  return fail(DiskCloneFailure{error, std::move(detail)});
}

// These errors mean that this pair of files cannot be reflinked, for example EXDEV across file
// systems, and so permit the overlay. Others, such as ENOSPC, are reported as I/O failures.
bool reflinkUnsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL || error == ENOSYS;
}

}  // namespace

// Leaves out `detail`, which carries the path and the system's text.
std::string DiskCloneFailure::description() const {
  switch (error) {
    case DiskCloneError::sourceMissing: return "The base disk image could not be found.";
    case DiskCloneError::destinationExists: return "A disk image already exists at the clone's location.";
    case DiskCloneError::cloneUnsupported:
      return "Failed to clone disk image. Ensure both source and destination are on a file system with copy-on-write "
             "clones (btrfs or XFS).";
    case DiskCloneError::overlayFailed: return "Failed to create a copy-on-write overlay of the disk image.";
    case DiskCloneError::ioFailed: return "Failed to clone disk image.";
  }
  // Reached only if `error` holds a value outside the enumeration.
  return "Failed to clone disk image.";
}

Result<DiskClone, DiskCloneFailure> cloneDisk(const fs::path& base, const fs::path& destination,
                                              const DiskCloneOptions& options) {
  std::error_code ec;
  // If this fails the path is empty and the open below reports it.
  fs::path source = fs::absolute(base, ec);
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // Covers every failed open, a permission error included; the detail tells which.
  if (!in) return failure(DiskCloneError::sourceMissing, source.string() + ": " + std::strerror(errno));

  // O_EXCL ensures that the file was created here, so removing it after a failed reflink cannot
  // destroy an existing image.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) {
    if (errno == EEXIST) return failure(DiskCloneError::destinationExists, destination.string());
    return failure(DiskCloneError::ioFailed, "create " + destination.string() + ": " + std::strerror(errno));
  }
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    if (::fsync(out.get()) != 0) {
      // Saved first, because unlink may overwrite errno.
      int error = errno;
      ::unlink(destination.c_str());
      return failure(DiskCloneError::ioFailed, "fsync " + destination.string() + ": " + std::strerror(error));
    }
    return DiskClone{destination, DiskCloneKind::reflink, options.baseFormat};
  }
  int error = errno;
  // The empty file is closed and removed so that qemu-img can create its own at the same path.
  out.reset();
  ::unlink(destination.c_str());
  if (!reflinkUnsupported(error))
    return failure(DiskCloneError::ioFailed, "FICLONE " + destination.string() + ": " + std::strerror(error));
  if (options.fallback == OverlayFallback::refused)
    return failure(DiskCloneError::cloneUnsupported, destination.parent_path().string() + ": " + std::strerror(error));

  // The overlay records the base by absolute path; arguments go to qemu-img
  // directly, never through a shell.
  bool qcow2Base = options.baseFormat == VirtualMachineConfiguration::DiskFormat::qcow2;
  // -F states the base's format, so qemu does not have to guess it from the image's contents.
  auto run = runSubprocess({options.qemuImg, "create", "-q", "-f", "qcow2", "-F", qcow2Base ? "qcow2" : "raw", "-b",
                            source.string(),
                            destination.string()},
                           {}, kOverlayTimeLimit);
  if (!run || !run->status.success()) {
    ::unlink(destination.c_str());
    // Tells apart a tool that could not be run, one that ran out of time, and one that failed with
    // its own message.
    std::string detail = !run ? run.error().description()
                              : run->timedOut ? "qemu-img timed out" : run->status.description() + ": " + run->standardError;
    return failure(DiskCloneError::overlayFailed, detail);
  }
  ::chmod(destination.c_str(), 0600);
  // The format recorded is the base's; the overlay file itself is qcow2 even over a raw base.
  return DiskClone{destination, DiskCloneKind::qcow2Overlay, options.baseFormat};
}

Result<std::uint64_t, SystemError> divergedBytes(const DiskClone& clone) {
  struct stat st {};
  if (::stat(clone.path.c_str(), &st) != 0) return fail(SystemError::fromErrno("stat " + clone.path.string()));
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // An overlay starts out nearly empty and shares no blocks with the base, so its whole allocation
  // is its own.
  if (clone.kind == DiskCloneKind::qcow2Overlay) return allocated;

  UniqueFd fd(::open(clone.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(SystemError::fromErrno("open " + clone.path.string()));
  std::vector<char> buffer(sizeof(fiemap) + kExtentsPerCall * sizeof(fiemap_extent));
  // SAFETY: the buffer is sized for the header plus kExtentsPerCall extents.
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  std::uint64_t unshared = 0;
  std::uint64_t start = 0;
  for (;;) {
    // The kernel writes its results into this buffer, so each round starts from a cleared request.
    std::memset(buffer.data(), 0, buffer.size());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    // Flushes pending writes first, so that data not yet placed on disk appears in the map.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtentsPerCall;
    if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) {
      // Drops any partial sum; the figure then includes shared blocks and is an upper estimate.
      if (errno == EOPNOTSUPP || errno == ENOTTY) return allocated;  // no extent map: count what is allocated
      return fail(SystemError::fromErrno("FIEMAP " + clone.path.string()));
    }
    // An empty file, or nothing but a hole after `start`, ends here; otherwise the loop would
    // repeat the same request.
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      // The flag tells whether anything shares the extent, not who. With 1 MiB shared and 64 KiB
      // rewritten, 65536 is added. Blocks the base has since replaced count as well.
      if (!(extent.fe_flags & FIEMAP_EXTENT_SHARED)) unshared += extent.fe_length;
      // The next call resumes after the last extent seen. A file with 600 extents takes three
      // calls, of 256, 256 and 88.
      start = extent.fe_logical + extent.fe_length;
      last |= (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) break;
  }
  return unshared;
}

Result<std::uint64_t, SystemError> freeSpace(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(SystemError::fromErrno("statvfs " + path.string()));
  // f_bavail leaves out blocks reserved for root and is counted in f_frsize units: 1000 blocks of
  // 4096 give 4096000 bytes. The cast makes the multiplication 64-bit.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace halcyte
