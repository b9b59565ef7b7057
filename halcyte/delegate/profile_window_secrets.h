#pragma once

// What a profile's window needs from the keyring before its VM can boot: the
// secrets its VM configuration reads and, for a persistent profile, its disk
// (created when missing, which makes its key) and the encrypted disk's key.
// gather() runs on the KeychainWorker's thread, so that opening a window
// never waits on the keyring on the main sequence; the window goes on only
// once every secret it needs has been read.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain_snapshot.h"

namespace halcyte {

struct ProfileWindowSecrets {
  struct DiskRequest {
    std::filesystem::path image;
    std::int64_t sizeGB = 1;
    bool encrypted = false;
  };

  // The items the configuration asked for, read from the store.
  std::shared_ptr<KeychainSnapshot> vpn = std::make_shared<KeychainSnapshot>();
  bool diskExisted = false;
  bool diskExists = false;
  std::exception_ptr diskCreationError;  // why a missing disk could not be made
  std::optional<std::string> diskKey;
  std::exception_ptr diskKeyError;  // the encrypted disk's key could not be read or made

  // True when nothing has to be asked of the store: no secret is wanted and
  // there is no disk to prepare.
  static bool nothingToGather(const KeychainSnapshot& vpn, const std::optional<DiskRequest>& disk) {
    return vpn.wanted().empty() && !disk;
  }

  // Fills `vpn` from `keychain` and prepares the disk. A secret that could
  // not be read fails the whole gathering.
  static Result<std::shared_ptr<ProfileWindowSecrets>, KeychainFailure> gather(
      Keychain& keychain, const UUID& profileID, std::shared_ptr<KeychainSnapshot> vpn,
      std::optional<DiskRequest> disk);
};

}  // namespace halcyte
