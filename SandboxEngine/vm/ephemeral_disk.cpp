/*
 * Manages the life of a session's disk image: the constructor only works out the paths, create()
 * makes or reuses the file, and destroy() removes it together with its aux file. Whether a
 * permanent path was given decides nearly everything: how the directory is made, whether an
 * existing file is kept, and whether anything is deleted. The format is known only after create()
 * or recreateFrom() has run, and is raw until then.
 */
#include "SandboxEngine/vm/ephemeral_disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <string_view>
#include <system_error>

#include "Platform/core/paths.h"
#include "Platform/vm/disk_clone.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {
namespace fs = std::filesystem;

DiskCloner platformDiskCloner() {
  return [](const fs::path& base, const fs::path& destination)
             -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
    auto clone = cloneDisk(base, destination);
    if (!clone) return fail(clone.error().description());
    return clone->format();
  };
}

EphemeralDisk::EphemeralDisk(fs::path baseImageURL, const std::string& sessionID, std::optional<fs::path> persistAt,
                             DiskCloner cloner,
                             std::function<std::optional<std::uint64_t>(const fs::path&)> freeBytesProbe)
    : base_(std::move(baseImageURL)),
      persist_(persistAt.has_value()),
      cloner_(std::move(cloner)),
      freeBytesProbe_(std::move(freeBytesProbe)) {
  if (persistAt) {
    url_ = *persistAt;
    auxURL_ = url_;
    // Only the last extension is replaced: profile.img gives profile.aux.img beside it.
    auxURL_.replace_extension("aux.img");
  } else {
    url_ = temporaryDirectory() / "halcyte" / ("session-" + sessionID + ".img");
    auxURL_ = temporaryDirectory() / "halcyte" / ("session-" + sessionID + "-aux.img");
  }
}

EphemeralDisk::~EphemeralDisk() {
  if (!persist_) destroy();
}

void EphemeralDisk::create() {
  fs::path dir = url_.parent_path();
  // Session clones live in a private directory: other users must not read a guest's disk.
  if (!persist_) {
    auto made = ensurePrivateDirectory(dir, 0700);
    if (!made) throw SandboxError::cloneFailed(made.error().description());
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw SandboxError::cloneFailed("cannot create " + dir.string() + ": " + ec.message());
  }
  // Asked before the reuse below, so an existing persistent disk is refused as well when space is
  // short. A probe that gives no number lets the work go on. The shift by 20 turns bytes into MiB
  // for the error.
  if (auto free = freeBytesProbe_(dir); free && *free < minimumFreeBytes)
    throw SandboxError::diskFull(*free >> 20, dir.string());

  std::error_code ec;
  if (persist_ && fs::exists(url_, ec)) {
    // A persistent disk keeps what the guest wrote to it; its format is whatever it was made as.
    char magic[4] = {};
    std::ifstream(url_, std::ios::binary).read(magic, sizeof magic);
    bool qcow2 = std::string_view(magic, 4) == std::string_view("QFI\xfb", 4);
    format_ = qcow2 ? VirtualMachineConfiguration::DiskFormat::qcow2 : VirtualMachineConfiguration::DiskFormat::raw;
    return;
  }
  // A file left under the same session ID would otherwise be in the clone's way. A missing file is
  // no error here.
  fs::remove(url_, ec);
  fs::remove(auxURL_, ec);
  auto cloned = cloner_(base_, url_);
  if (!cloned) throw SandboxError::cloneFailed("clone failed: " + cloned.error());
  format_ = *cloned;
}

void EphemeralDisk::recreateFrom(const fs::path& source, VirtualMachineConfiguration::DiskFormat format) {
  std::error_code ec;
  fs::remove(url_, ec);
  DiskCloneOptions options;
  options.baseFormat = format;
  auto clone = cloneDisk(source, url_, options);
  if (!clone) throw SandboxError::cloneFailed("clone failed: " + clone.error().description());
  format_ = clone->format();
  // The disk has a file again, so a later destroy() must be able to delete it.
  destroyed_ = false;
}

void EphemeralDisk::destroy() {
  if (destroyed_) return;
  // Set before the files go, so that a second call, or the destructor after an explicit call,
  // leaves alone whatever has since appeared at the path.
  destroyed_ = true;
  if (persist_) return;
  std::error_code ec;
  fs::remove(url_, ec);
  fs::remove(auxURL_, ec);
}

std::uint64_t EphemeralDisk::divergedBytes() const {
  struct stat st {};
  if (::lstat(url_.c_str(), &st) != 0) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. Holes in a sparse file are not counted.
  return std::uint64_t(st.st_blocks) * 512;
}

std::optional<std::uint64_t> EphemeralDisk::freeBytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root, and is counted in units of f_frsize, not
  // f_bsize.
  return std::uint64_t(info.f_bavail) * info.f_frsize;
}

void EphemeralDisk::checkDiskSpace(const fs::path& path, std::uint64_t minimum) {
  if (auto free = freeBytes(path); free && *free < minimum) throw SandboxError::diskFull(*free >> 20, path.string());
}

}  // namespace halcyte
