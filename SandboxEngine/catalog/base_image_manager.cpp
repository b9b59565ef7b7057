/*
 * Keeps the files of a macOS base image in one storage directory and carries the steps of building
 * and booting it as far as Linux allows. The constructor fixes that directory, and VMConfig
 * derives each file's path from it, so checks, loads and saves agree on the same files. Failed
 * reads and writes of the metadata surface as filesystem_error, while bad content, lack of space
 * and the wrong platform surface as SandboxError. The disk helpers are static and work on the path
 * they are given, not on the storage directory.
 */
#include "SandboxEngine/catalog/base_image_manager.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Below this much free space a new system disk is refused: the guest could
// not even finish installing.
constexpr std::uint64_t kMinimumFreeBytes = 1024 * kMiB;

}  // namespace

BaseImageManager::BaseImageManager(std::optional<fs::path> storageDir)
    : storageDir_(storageDir ? std::move(*storageDir) : VMConfig::defaultStorageDirectory()) {}

// The error_code overloads keep this from throwing: a path that cannot be examined counts as
// absent. Only presence is tested, so empty files pass too.
bool BaseImageManager::baseImageExists() const {
  std::error_code ec;
  return fs::exists(VMConfig::baseImageURL(storageDir_), ec) && fs::exists(VMConfig::baseAuxURL(storageDir_), ec) &&
         fs::exists(VMConfig::baseMetadataURL(storageDir_), ec);
}

BaseImageMetadata BaseImageManager::loadMetadata() const {
  const fs::path path = VMConfig::baseMetadataURL(storageDir_);
  auto text = readFile(path);
  if (!text)
    throw fs::filesystem_error("read", path, std::error_code(text.error().code, std::generic_category()));
  auto metadata = BaseImageMetadata::fromJSON(*text);
  if (!metadata) throw SandboxError::corruptMetadata("base.json does not decode");
  return *metadata;
}

void BaseImageManager::saveMetadata(const BaseImageMetadata& metadata) const {
  const fs::path path = VMConfig::baseMetadataURL(storageDir_);
  if (auto written = writeFileAtomically(path, metadata.toJSON()); !written)
    throw fs::filesystem_error("write", path, std::error_code(written.error().code, std::generic_category()));
}

void BaseImageManager::createBaseImage(std::uint64_t diskSizeMB, const Progress& progress) {
  // An empty std::function throws when called, so callers that want no progress are handled here
  // once.
  auto send = [&](ProgressEvent event) {
    if (progress) progress(event);
  };
  fs::create_directories(storageDir_);  // throws the file-system error

  const std::string fetching = "Fetching latest macOS restore image metadata";
  send(ProgressEvent::stepStart(fetching));
  // This call always throws, so the storage directory and the one event above are the only effects
  // of a build.
  fetchRestoreImage();
  (void)diskSizeMB;  // sizes the disk on hosts that can install macOS
}

void BaseImageManager::bootBaseImage(const VMConfig&) const {
  // The stored record is judged before the platform, so a missing or corrupt base.json is reported
  // as such even on a host that could not boot the image anyway.
  BaseImageMetadata metadata = loadMetadata();
  if (metadata.hardwareModelData.empty()) throw SandboxError::corruptMetadata("Invalid hardware model data");
  if (metadata.machineIdentifierData.empty()) throw SandboxError::corruptMetadata("Invalid machine identifier data");
  throw SandboxError::unsupportedHardware();
}

void BaseImageManager::fetchRestoreImage() const { throw SandboxError::unsupportedHardware(); }

std::string BaseImageManager::diskSizeLabel(std::uint64_t diskSizeMB) {
  // Whole division drops the remainder, so 2047 still reads "1GB".
  if (diskSizeMB < 1024) return std::to_string(diskSizeMB) + "MB";
  return std::to_string(diskSizeMB / 1024) + "GB";
}

std::optional<std::uint64_t> BaseImageManager::freeBytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize:
  // 262144 blocks of 4096 bytes make 1 GiB. The cast makes the product 64 bits wide.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void BaseImageManager::createSparseDiskImage(const fs::path& path, std::uint64_t sizeMB) {
  // A bare file name has an empty parent path, which statvfs would reject, so the current
  // directory is asked instead.
  createSparseDiskImage(path, sizeMB, freeBytes(path.parent_path().empty() ? fs::path(".") : path.parent_path()));
}

void BaseImageManager::createSparseDiskImage(const fs::path& path, std::uint64_t sizeMB,
                                             std::optional<std::uint64_t> free) {
  const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The floor does not depend on sizeMB, because a sparse disk may be nominally larger than the
  // volume's free space.
  if (free && *free < kMinimumFreeBytes)
    throw SandboxError::diskFull(*free / kMiB, directory.string());
  // The byte count must fit a signed 64-bit file offset.
  if (sizeMB > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) / kMiB)
    throw SandboxError::diskCreationFailed("Failed to set disk size: " + std::to_string(sizeMB) +
                                           " MB exceeds the largest file size");

  // O_TRUNC empties an existing disk, so both refusals above must come first to leave it intact.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw SandboxError::diskCreationFailed(std::string("Failed to create disk image: ") + std::strerror(errno));
  // Growing the emptied file allocates no data blocks. The product cannot overflow: with a 64-bit
  // off_t the limit above is 2^43 - 1 MiB, which is 2^63 - 2^20 bytes.
  if (::ftruncate(fd, static_cast<off_t>(sizeMB * kMiB)) != 0) {
    // close() may overwrite errno, so it is saved for the message.
    int error = errno;
    ::close(fd);
    throw SandboxError::diskCreationFailed(std::string("Failed to set disk size: ") + std::strerror(error));
  }
  ::close(fd);
}

}  // namespace halcyte
