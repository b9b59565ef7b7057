#pragma once

// The install records of this machine, one JSON file per enrolment under
// <storage root>/managed/installs/install-<sanitised id>.json, and the
// keychain items of service "io.halcyte.app.managed-install": each install's
// bearer token ("install-token-<raw id>") and the one machine-wide X25519 key
// ("x25519-private", its 32 raw bytes). No cache: every call reads the current
// files and items. Record files are replaced atomically, so concurrent readers
// see an old or a new record, never a partial one.
//
// The first use of the records folder in a process moves the earlier
// single-install layout (managed/install.json and the item "install-token")
// into the per-install layout, once per process and storage root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/crypto/ed25519.h"
#include "Platform/crypto/x25519.h"
#include "Platform/keychain/keychain.h"
#include "SandboxEngine/managed/install_identity.h"
#include "SandboxEngine/managed/install_identity_error.h"

namespace halcyte {

class InstallIdentityStore {
 public:
  static constexpr const char* keychainService = "io.halcyte.app.managed-install";
  static constexpr const char* machineKeyAccount = "x25519-private";
  static constexpr const char* legacyTokenAccount = "install-token";
  static constexpr const char* tokenAccountPrefix = "install-token-";

  // `storageRoot` is VMConfig::defaultStorageDirectory() outside tests.
  InstallIdentityStore(std::filesystem::path storageRoot, Keychain& keychain);

  // Every record that decodes, oldest enrolment first (stable for equal times).
  std::vector<InstallIdentity> loadAll() const;
  // The record of `installId`; absent when missing, undecodable, or holding
  // another install whose id sanitises alike.
  std::optional<InstallIdentity> load(const std::string& installId) const;
  // The oldest install.
  std::optional<InstallIdentity> load() const;

  // Writes the record atomically. Refuses (conflictingRecord) to replace the
  // record of another install whose id sanitises alike, and keeps an existing
  // pin: a record without one takes the stored pin, a different one is refused
  // (signingKeyChanged).
  Result<void, InstallIdentityError> save(const InstallIdentity& record) const;
  // Deletes the record file and the install's token. Never fails.
  void remove(const std::string& installId) const;
  // The two halves of remove(), for a caller that deletes the token off the
  // main sequence and the record only once the token is gone: the token
  // (blocks on the keychain; a missing item is no failure), and the file.
  Result<void, KeychainFailure> deleteInstallToken(const std::string& installId) const;
  void removeRecord(const std::string& installId) const;
  // Deletes every install with its token, the machine key and the legacy
  // record and token. Never fails.
  void destroy() const;

  // Pins the organisation's signing key of an install on first use. Succeeds
  // when the install already trusts exactly this key; signingKeyChanged for
  // another key; notFound when there is no record.
  Result<void, InstallIdentityError> pinSigningKey(const std::string& installId, const Ed25519PublicKey& key) const;
  // The install's pinned key; absent when there is no record or no pin.
  std::optional<Ed25519PublicKey> pinnedSigningKey(const std::string& installId) const;

  // The stored machine key, or a new one stored first.
  Result<X25519PrivateKey, InstallIdentityError> ensureX25519Key() const;
  // The stored machine key; notFound when there is none.
  Result<X25519PrivateKey, InstallIdentityError> loadX25519Key() const;

  Result<void, InstallIdentityError> storeInstallToken(const std::string& token, const std::string& installId) const;
  // Absent when there is no item or its bytes are not UTF-8.
  std::optional<std::string> loadInstallToken(const std::string& installId) const;

  // Every scalar outside [A-Za-z0-9_.-] becomes one "_".
  static std::string sanitizedInstallId(std::string_view installId);

  // The records folder, created (with parents) and migrated on each use.
  std::filesystem::path installsDir() const;
  std::filesystem::path metadataURL(const std::string& installId) const;

 private:
  std::filesystem::path legacyRecordPath() const;
  std::optional<std::string> readKeychain(const std::string& account) const;
  Result<void, InstallIdentityError> storeKeychain(const std::string& account, const std::string& data) const;
  void deleteKeychain(const std::string& account) const;
  void migrateLegacyIfNeeded() const;
  void migrateLegacy() const;

  std::filesystem::path storageRoot_;
  Keychain& keychain_;
};

}  // namespace halcyte
