#pragma once

// What a profile's window needs from the keyring before its VM can boot: the
// secrets its VM configuration reads, a managed profile's mTLS material and,
// for a persistent profile, its disk key (made when the disk is missing or
// encrypted, since a disk is never made without its key). gather() runs on the
// KeychainWorker's thread, so that opening a window never waits on the
// keyring on the main sequence; the window goes on only once every secret it
// needs has been read.
//
// The disk itself is made by prepareDisk() on the main sequence, once the
// gathering has answered in time and the window still goes on: a gathering
// that timed out, or whose window gave up, leaves no disk behind for a later
// window to take for a used one. A gathering whose owner has given up (the
// `abandoned` flag) stops before the next keyring call; one that was inside
// a call when its time ran out may still have made the profile's key, which
// is what the profile's next disk takes (a key is never replaced), so no
// later window sees it.

#include <atomic>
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

  // Read on the keychain worker by gather().
  // The items the configuration asked for, read from the store.
  std::shared_ptr<KeychainSnapshot> vpn = std::make_shared<KeychainSnapshot>();
  std::optional<ManagedMTLSMaterial> mtls;  // a managed profile's; secret
  std::optional<std::string> diskKey;       // secret
  std::exception_ptr diskKeyError;          // the disk's key could not be read or made

  // Found and made on the main sequence by prepareDisk().
  bool diskExisted = false;
  bool diskExists = false;
  std::exception_ptr diskCreationError;  // why a missing disk could not be made

  // True when nothing has to be asked of the store: no secret is wanted,
  // there is no disk to prepare and the profile is not a managed one.
  static bool nothingToGather(const KeychainSnapshot& vpn, const std::optional<DiskRequest>& disk,
                              const std::shared_ptr<ManagedMTLSRenewal>& mtlsSource) {
    return vpn.wanted().empty() && !disk && !mtlsSource;
  }

  // Fills `vpn` from `keychain`, reads the mTLS material from `mtlsSource`
  // (given for a managed profile only) and reads or makes the disk's key. A
  // secret or mTLS key that could not be read fails the whole gathering; so
  // does `abandoned` once set (timedOut: the rest was not asked).
  static Result<std::shared_ptr<ProfileWindowSecrets>, KeychainFailure> gather(
      Keychain& keychain, const UUID& profileID, std::shared_ptr<KeychainSnapshot> vpn,
      std::optional<DiskRequest> disk, std::shared_ptr<ManagedMTLSRenewal> mtlsSource = nullptr,
      std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);

  // On the main sequence, after a gathering that answered in time: notes
  // whether the disk existed and makes it when missing, with the key
  // gathered (the keyring is not asked). A missing key leaves no disk, with
  // the key's failure as the reason.
  void prepareDisk(const UUID& profileID, const DiskRequest& disk);
};

}  // namespace halcyte
