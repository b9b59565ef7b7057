#pragma once

// What a profile's window needs from the keyring before its VM can boot: the
// secrets its VM configuration reads, a managed profile's mTLS material and,
// for a persistent profile, its disk (created when missing, which makes its
// key) and the encrypted disk's key. gather() runs on the KeychainWorker's
// thread, so that opening a window never waits on the keyring on the main
// sequence; the window goes on only once every secret it needs has been read.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain_snapshot.h"
#include "SandboxEngine/vmconfig/managed_mtls_material.h"
#include "halcyte/delegate/managed_mtls_renewal.h"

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
  std::optional<ManagedMTLSMaterial> mtls;  // a managed profile's; secret

  // True when nothing has to be asked of the store: no secret is wanted,
  // there is no disk to prepare and the profile is not a managed one.
  static bool nothingToGather(const KeychainSnapshot& vpn, const std::optional<DiskRequest>& disk,
                              const std::shared_ptr<ManagedMTLSRenewal>& mtlsSource) {
    return vpn.wanted().empty() && !disk && !mtlsSource;
  }

  // Fills `vpn` from `keychain`, reads the mTLS material from `mtlsSource`
  // (given for a managed profile only) and prepares the disk. A secret or
  // mTLS key that could not be read fails the whole gathering.
  static Result<std::shared_ptr<ProfileWindowSecrets>, KeychainFailure> gather(
      Keychain& keychain, const UUID& profileID, std::shared_ptr<KeychainSnapshot> vpn,
      std::optional<DiskRequest> disk, std::shared_ptr<ManagedMTLSRenewal> mtlsSource = nullptr);
};

}  // namespace halcyte
