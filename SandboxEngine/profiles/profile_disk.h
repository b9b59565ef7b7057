#pragma once

// The encrypted disk of a persistent profile: a sparse image file on the
// host, its key in the keychain (service "com.halcyte.profile-key", account
// the profile's upper-case UUID), and the guest shell lines that format,
// open, mount and close it as a LUKS volume. The host never writes into the
// image. Bound to no sequence, but its keychain calls may block for as long
// as the keyring takes: the main sequence reads or makes the key on the
// keychain worker, and makes the image with a keychain that already holds it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"

namespace halcyte {

class ProfileDisk {
 public:
  static constexpr std::int64_t defaultSizeGB = 1;
  static constexpr const char* keyService = "com.halcyte.profile-key";
  // Creation is refused below this much free space, whatever the image's size.
  static constexpr std::uint64_t minimumFreeBytes = 1ull << 30;

  // Free bytes of the volume holding a folder; none when unknown.
  using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

  explicit ProfileDisk(Keychain& keychain, FreeSpaceQuery freeSpace = freeBytes);

  // Makes sure the profile's key exists, then creates (or re-creates, empty)
  // the image of `sizeGB` GiB at `image`, mode 0644. Throws SandboxError:
  // diskFull below 1 GiB free, diskCreationFailed for the key, the file or
  // its size. A refused key leaves no image behind, and a failed size no file.
  void createDisk(const UUID& profileID, const std::filesystem::path& image, std::int64_t sizeGB = defaultSizeGB);

  static bool diskExists(const std::filesystem::path& image);

  // The profile's key, 64 lower-case hex digits, created and stored when
  // there is none. Throws SandboxError::diskCreationFailed when the keychain
  // cannot be read or refuses the new key; an existing key is never replaced.
  std::string keyForProfile(const UUID& profileID);

  // Removes the image (a failure is ignored) and the key.
  void deleteDisk(const UUID& profileID, const std::filesystem::path& image);
  Result<void, KeychainFailure> deleteKey(const UUID& profileID);

  // Guest shell lines. The key is hex digits; device and mount point come from the caller.
  static std::string luksFormatCommand(const std::string& key, const std::string& device);
  // Opens the volume, creates the file system only when the opened volume has
  // none, mounts it and hands it to the browser user. The format step is
  // grouped so that a failed open or mkdir can never reach mkfs.
  static std::string luksUnlockAndMountCommand(const std::string& key, const std::string& device,
                                               const std::string& mountPoint);
  static std::string luksCloseCommand();

  // statvfs: the bytes available to this user.
  static std::optional<std::uint64_t> freeBytes(const std::filesystem::path& folder);

 private:
  Keychain& keychain_;
  FreeSpaceQuery freeSpace_;
};

}  // namespace halcyte
