#include "halcyte/delegate/profile_window_secrets.h"

#include "SandboxEngine/profiles/profile_disk.h"

namespace halcyte {

Result<std::shared_ptr<ProfileWindowSecrets>, KeychainFailure> ProfileWindowSecrets::gather(
    Keychain& keychain, const UUID& profileID, std::shared_ptr<KeychainSnapshot> vpn,
    std::optional<DiskRequest> disk, std::shared_ptr<ManagedMTLSRenewal> mtlsSource) {
  auto gathered = std::make_shared<ProfileWindowSecrets>();
  gathered->vpn = std::move(vpn);
  if (auto filled = gathered->vpn->fill(keychain); !filled) return fail(filled.error());
  if (mtlsSource) {
    auto material = mtlsSource->mtlsMaterial(profileID);
    if (!material) return fail(material.error());
    gathered->mtls = std::move(*material);
  }
  if (!disk) return gathered;

  ProfileDisk profileDisk(keychain);
  gathered->diskExisted = ProfileDisk::diskExists(disk->image);
  if (!gathered->diskExisted) {
    try {
      profileDisk.createDisk(profileID, disk->image, disk->sizeGB);
    } catch (...) {
      gathered->diskCreationError = std::current_exception();
    }
  }
  gathered->diskExists = ProfileDisk::diskExists(disk->image);
  if (gathered->diskExists && disk->encrypted) {
    try {
      gathered->diskKey = profileDisk.keyForProfile(profileID);
    } catch (...) {
      gathered->diskKeyError = std::current_exception();
    }
  }
  return gathered;
}

}  // namespace halcyte
