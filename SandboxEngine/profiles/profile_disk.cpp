/*
 * Manages a profile's disk image and its key on the host, and builds the shell lines that the
 * guest runs on the image. createDisk makes an empty file of the right length and ensures a key
 * exists; formatting and mounting happen through the command strings, which need that same key.
 * The keychain is borrowed by reference and has to outlive the object.
 */
#include "SandboxEngine/profiles/profile_disk.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {
// luksCloseCommand spells this name out itself, so the two have to change together.
constexpr const char* kMapperName = "profile_data";
}

ProfileDisk::ProfileDisk(Keychain& keychain, FreeSpaceQuery freeSpace)
    : keychain_(keychain), freeSpace_(std::move(freeSpace)) {}

std::optional<std::uint64_t> ProfileDisk::freeBytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize, not bytes: 262144 units of 4096 are 1 GiB. Both are widened
  // first so that the product is formed in 64 bits.
  return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

bool ProfileDisk::diskExists(const fs::path& image) {
  std::error_code ec;
  // With an error code the call does not throw, and a path that cannot be examined counts as
  // absent.
  return fs::exists(image, ec);
}

void ProfileDisk::createDisk(const UUID& profileID, const fs::path& image, std::int64_t sizeGB) {
  fs::path folder = image.parent_path();
  std::error_code ec;
  // The folder comes first because statvfs fails on a path that does not exist.
  fs::create_directories(folder, ec);
  if (ec) throw SandboxError::diskCreationFailed("Failed to create profile disk folder: " + ec.message());

  // Unknown free space does not block creation. With 900 MiB free, 943718400 >> 20 reports 900.
  if (auto free = freeSpace_ ? freeSpace_(folder) : std::nullopt; free && *free < minimumFreeBytes)
    throw SandboxError::diskFull(*free >> 20, folder.string());

  // ftruncate takes a signed 64-bit length.
  if (sizeGB < 1 || sizeGB > (INT64_MAX >> 30))
    throw SandboxError::diskCreationFailed("Failed to set profile disk size: invalid size of " +
                                           std::to_string(sizeGB) + " GiB");

  // The key comes first: an image left behind by a refused key would pass
  // for a disk that once held a session.
  (void)keyForProfile(profileID);

  // Removing the old file gives the new one a fresh mode, and a process that still has the old
  // image open keeps its data. Should the removal fail, O_TRUNC still empties the file.
  fs::remove(image, ec);  // a failure shows in the open below
  int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw SandboxError::diskCreationFailed(std::string("Failed to create profile disk: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Sets the length without writing data, so the image stays sparse.
  if (::ftruncate(fd, off_t(sizeGB) << 30) != 0) {
    // Saved first, since the removal and the string building may overwrite errno.
    const int error = errno;
    fs::remove(image, ec);
    throw SandboxError::diskCreationFailed(std::string("Failed to set profile disk size: ") + std::strerror(error));
  }
}

std::string ProfileDisk::keyForProfile(const UUID& profileID) {
  const std::string account = profileID.string();
  auto existing = keychain_.read(keyService, account);
  if (!existing) {
    // An unreadable keychain must not lead to a new key: that would lock the
    // profile out of the disk the old key encrypts.
    throw SandboxError::diskCreationFailed("Failed to read key from keyring (status: " + existing.error().detail + ")");
  }
  // The outer result tells whether the keychain answered, the inner optional whether it holds a
  // key. Only an answered "none" goes on to make one.
  if (*existing) {
    if (isValidUTF8(**existing)) return **existing;
    throw SandboxError::diskCreationFailed("Failed to store key in keyring (status: an unreadable key exists)");
  }
  // 32 random bytes become 64 hex digits, which also fit inside the single quotes of the shell
  // lines.
  std::string key = hexEncode(randomBytes(32));
  auto stored = keychain_.write(keyService, account, key);
  if (!stored) throw SandboxError::diskCreationFailed("Failed to store key in keyring (status: " + stored.error().detail + ")");
  return key;
}

void ProfileDisk::deleteDisk(const UUID& profileID, const fs::path& image) {
  std::error_code ec;
  fs::remove(image, ec);
  (void)deleteKey(profileID);
}

Result<void, KeychainFailure> ProfileDisk::deleteKey(const UUID& profileID) {
  return keychain_.remove(keyService, profileID.string());
}

std::string ProfileDisk::luksFormatCommand(const std::string& key, const std::string& device) {
  // echo -n keeps a newline out of the key, and --batch-mode skips the confirmation question.
  return "echo -n '" + key + "' | cryptsetup luksFormat --batch-mode " + device + " -";
}

std::string ProfileDisk::luksUnlockAndMountCommand(const std::string& key, const std::string& device,
                                                   const std::string& mountPoint) {
  const std::string mapper = std::string("/dev/mapper/") + kMapperName;
  // On first use blkid finds no signature and fails, so mkfs runs; later it succeeds and the data
  // stays. chown comes after mount so that it changes the volume's root, not the directory
  // underneath.
  return "echo -n '" + key + "' | cryptsetup open " + device + " " + kMapperName + " -" + " && mkdir -p " +
         mountPoint + " && { blkid " + mapper + " >/dev/null 2>&1 || mkfs.ext4 -q " + mapper + "; }" +
         " && mount " + mapper + " " + mountPoint + " && chown chrome:chrome " + mountPoint;
}

std::string ProfileDisk::luksCloseCommand() {
  // A mounted volume cannot be closed, so umount goes first; the semicolon lets the close run even
  // when nothing was mounted.
  return "umount /home/chrome/profile 2>/dev/null; cryptsetup close profile_data 2>/dev/null";
}

}  // namespace halcyte
