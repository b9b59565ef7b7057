/*
 * Works in two steps that share one ProfileWindowSecrets. gather() fills it from the keychain in a
 * fixed order: the vpn snapshot, the mTLS material, then the disk key. A failure in the first two
 * ends the gathering, while a disk key failure is stored in the result. prepareDisk() must run
 * after it, because it takes the stored key or error to make a missing image.
 */
#include "halcyte/delegate/profile_window_secrets.h"

#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/profiles/profile_disk.h"

namespace halcyte {

namespace {

// The one profile key gathered, for making the disk on the main sequence
// without the keyring: reads of it answer, everything else is refused.
class GatheredDiskKey final : public Keychain {
 public:
  GatheredDiskKey(const UUID& profileID, std::string key) : account_(profileID.string()), key_(std::move(key)) {}

  Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                           const std::string& account) override {
    if (service == ProfileDisk::keyService && account == account_) return std::optional<std::string>(key_);
    // Another item is reported as absent, not as a failure; only write, remove and accounts return
    // an error.
    return std::optional<std::string>();
  }
  Result<void, KeychainFailure> write(const std::string&, const std::string&, const std::string&) override {
    return fail(refused());
  }
  Result<void, KeychainFailure> remove(const std::string&, const std::string&) override { return fail(refused()); }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string&) override { return fail(refused()); }

 private:
  static KeychainFailure refused() { return {KeychainError::failed, "only the gathered disk key is known here"}; }

  std::string account_;
  std::string key_;
};

}  // namespace

Result<std::shared_ptr<ProfileWindowSecrets>, KeychainFailure> ProfileWindowSecrets::gather(
    Keychain& keychain, const UUID& profileID, std::shared_ptr<KeychainSnapshot> vpn,
    std::optional<DiskRequest> disk, std::shared_ptr<ManagedMTLSRenewal> mtlsSource,
    std::shared_ptr<const std::atomic<bool>> abandoned) {
  // Without a flag the gathering is never given up. The flag is looked at between the steps, so a
  // step already running is not interrupted.
  auto givenUp = [&abandoned] { return abandoned && abandoned->load(); };
  auto gathered = std::make_shared<ProfileWindowSecrets>();
  gathered->vpn = std::move(vpn);
  if (givenUp()) return fail(KeychainWorker::timedOut());
  // The snapshot is used without a null check, so the caller must pass one even when it wants no
  // items.
  if (auto filled = gathered->vpn->fill(keychain); !filled) return fail(filled.error());
  if (mtlsSource) {
    if (givenUp()) return fail(KeychainWorker::timedOut());
    auto material = mtlsSource->mtlsMaterial(profileID);
    if (!material) return fail(material.error());
    gathered->mtls = std::move(*material);
  }
  // A missing disk is made with its key, so the key is read (or made) for it
  // as for an encrypted one.
  if (!disk || !(disk->encrypted || !ProfileDisk::diskExists(disk->image))) return gathered;
  if (givenUp()) return fail(KeychainWorker::timedOut());
  try {
    gathered->diskKey = ProfileDisk(keychain).keyForProfile(profileID);
  } catch (...) {
    // The gathering still succeeds, so the other secrets reach the caller. For an encrypted image
    // that already exists, prepareDisk() does not look at this error; it stays in diskKeyError
    // alone.
    gathered->diskKeyError = std::current_exception();
  }
  return gathered;
}

void ProfileWindowSecrets::prepareDisk(const UUID& profileID, const DiskRequest& disk) {
  // Noted before anything is made, so a fresh disk can be told from a used one: after a successful
  // creation diskExisted is false and diskExists true.
  diskExisted = ProfileDisk::diskExists(disk.image);
  if (!diskExisted) {
    if (diskKey) {
      GatheredDiskKey key(profileID, *diskKey);
      try {
        ProfileDisk(key).createDisk(profileID, disk.image, disk.sizeGB);
      } catch (...) {
        diskCreationError = std::current_exception();
      }
    } else {
      // The fallback text covers a key that was never asked for, as when an unencrypted image was
      // there during gather() but is gone by now.
      diskCreationError = diskKeyError ? diskKeyError
                                       : std::make_exception_ptr(SandboxError::diskCreationFailed(
                                             "the disk's key was not read from the keyring"));
    }
  }
  // Looked up again instead of being inferred from the lack of an exception, so it tells what is
  // really there after a failed creation too.
  diskExists = ProfileDisk::diskExists(disk.image);
}

}  // namespace halcyte
