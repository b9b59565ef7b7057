#pragma once

// The verified managed profiles of this machine, on disk under
// <storage root>/managed/profiles, one folder per profile named by its
// lower-case UUID:
//   <uuid>/profile.json    the ManagedProfile record (written last)
//   <uuid>/manifest.json   the signed manifest as the control plane sent it
//   <uuid>/assets/<name>   the decrypted asset files
//   <uuid>/mtls/cert.pem, ca.pem   the mTLS leaf and its CA (the key is in the keychain)
//
// Everything read back from disk is verified again before it is handed out:
// the manifest's signature (against the install's pinned key when it has
// one), the fields of profile.json against the signed manifest, and the
// SHA-256 of every asset. A profile that fails is skipped with one log line
// and left on disk. One mutex serialises every operation, so the main
// sequence and the sync's worker may both call it; the keychain is read
// outside it.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/managed/install_identity_store.h"
#include "SandboxEngine/managed/managed_bundle_error.h"
#include "SandboxEngine/managed/managed_profile.h"
#include "SandboxEngine/managed/managed_profile_source.h"
#include "SandboxEngine/vmconfig/managed_mtls_material.h"
#include "SandboxEngine/vmconfig/managed_profile_lookup.h"

namespace halcyte {

// Why a save failed: a refused asset name or path, or the file system.
struct ManagedProfileStoreError {
  std::variant<ManagedBundleError, SystemError> cause;

  std::string description() const;
};

class ManagedProfileStore final : public ManagedProfileSource, public ManagedProfileLookup {
 public:
  static constexpr std::size_t minimumMTLSKeyBits = 2048;

  // `storageRoot` is VMConfig::defaultStorageDirectory() outside tests. The
  // keychain holds the mTLS leaf keys; `defaults` the per-profile preferences
  // cleared on removal; `installs` the pinned signing keys (none: no pins).
  ManagedProfileStore(const std::filesystem::path& storageRoot, Keychain& keychain, UserDefaults& defaults,
                      const InstallIdentityStore* installs);

  const std::filesystem::path& root() const { return root_; }

  // The verified profiles, ordered by id. Reads and verifies the disk on the
  // first call (and whenever the cache is empty), then answers from memory.
  std::vector<ManagedProfile> loadAll() override;
  std::optional<ManagedProfile> profile(const UUID& id);

  // Writes the profile's folder (manifest, assets, then profile.json) and
  // caches it. The caller has verified the manifest and opened the payload;
  // this checks asset names and paths only (assetHashMismatch before anything
  // is written). A save before the first load reads the disk first, so the
  // cache never hides the other stored profiles.
  Result<void, ManagedProfileStoreError> save(const ManagedProfile& profile,
                                              const std::map<std::string, std::string>& assetsPlaintext,
                                              const std::string& rawManifestJSON);

  // Deletes the folder, drops the cached profile and clears its preferences.
  void remove(const UUID& id);
  // Deletes every profile; clears the preferences of the cached ones.
  void removeAll();

  // Certificate, PKCS #1 key PEM (from the keychain, at least 2048 bits) and
  // CA; absent when any piece is missing or unusable, and the keychain's
  // failure when it could not be read. Blocks on the keychain (without the
  // store's lock): off the main sequence only, e.g. on the KeychainWorker.
  Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> readMTLSMaterial(const UUID& profileId);
  // readMTLSMaterial with a keychain failure as absent.
  std::optional<ManagedMTLSMaterial> mtlsMaterial(const UUID& profileId);
  // The profile's settings as one JSON object; absent for an unknown profile.
  std::optional<nlohmann::json> settings(const UUID& profileId) override;
  // CloudTracePolicy::defaultEndpoint().
  std::optional<std::string> traceEndpoint() override;

  std::filesystem::path profileDir(const UUID& id) const;
  std::filesystem::path mtlsDir(const UUID& id) const;
  std::filesystem::path mtlsCertURL(const UUID& id) const;
  std::filesystem::path mtlsCAURL(const UUID& id) const;
  std::filesystem::path assetPath(const UUID& profileId, const std::string& filename) const;

  // Called after each numbered step of save (1 names checked, 2 folders made,
  // 3 manifest written, 4 stale assets removed, 5 assets written, 6
  // profile.json written), so that tests can end the process there.
  void setSaveStepHookForTest(std::function<void(int step)> hook) { saveStepHook_ = std::move(hook); }

 private:
  void loadFromDiskLocked();
  Result<void, ManagedBundleError> verifyLocked(const ManagedProfile& profile) const;
  void step(int number) const {
    if (saveStepHook_) saveStepHook_(number);
  }

  std::filesystem::path root_;
  Keychain& keychain_;
  UserDefaults& defaults_;
  const InstallIdentityStore* installs_;
  std::function<void(int)> saveStepHook_;

  std::mutex mutex_;
  std::map<UUID, ManagedProfile> cache_;
  bool diskLoaded_ = false;  // apart from "cache not empty": a save may fill the cache first
};

}  // namespace halcyte
