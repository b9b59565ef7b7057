#pragma once

// One profile.json together with the profile's secret settings, which live
// in the per-profile secret store and never in the file. read() and
// writeDocument() touch only the file, so the main sequence may call them;
// everything given a VPNKeychain may wait on the keyring and runs on the
// keychain worker.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Platform/core/result.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

class ProfileFile {
 public:
  struct LoadFailure {
    enum class Kind { unreadable, undecodable } kind;
    std::string detail;
    std::string description() const { return detail; }
  };

  struct SaveFailure {
    enum class Kind {
      secretNotStored,  // a secret could not reach the secret store; the file was left as it was
      writeFailed,
    } kind;
    std::string detail;
    std::string description() const { return detail; }
  };

  // The secret-store key of each secret setting.
  static const char* keychainKey(SecretSetting secret);

  // The secret settings the user cleared whose item the secret store may
  // still hold (its removal failed or did not answer). The file names them
  // ("clearedSecrets"), so that a start takes each as empty, never the stale
  // item, until the store is known to hold what the profile has for it.
  using ClearedSecrets = std::set<SecretSetting>;

  // A decoded document; its secret settings are what the file carries (none
  // but in a document of an earlier version, and never a cleared one).
  struct Document {
    Profile profile;
    bool carriesSecrets = false;
    ClearedSecrets cleared;
  };
  // Reads and decodes `file` without asking the secret store.
  static Result<Document, LoadFailure> read(const std::filesystem::path& file);

  // The stored item of each secret setting, in ProfileSettings::secretSettings
  // order; none where the store holds no item.
  using StoredSecrets = std::array<std::optional<std::string>, ProfileSettings::secretSettings.size()>;

  // Writes the document without its secrets, atomically; `keptInClear`, in
  // the same order, names the secrets a file of an earlier version carried
  // that the secret store does not hold yet: they stay in the file as they
  // were. `cleared` is written as the document's cleared secrets.
  static Result<void, SaveFailure> writeDocument(const Profile& profile, const std::filesystem::path& file,
                                                 const StoredSecrets& keptInClear = {},
                                                 const ClearedSecrets& cleared = {});
  // Reads the six items of the profile; stops at the first failure of the store.
  static Result<StoredSecrets, KeychainFailure> readSecrets(VPNKeychain& secrets, const UUID& profileID);

  // On the keychain worker: reads and decodes `file`, then puts the stored
  // secrets into the settings (a stored secret wins over one the file
  // carries; a cleared one is never taken from the store). A file written by an
  // earlier version that still carries secrets in clear has them moved to
  // the secret store and is rewritten at once; when that fails the file stays
  // as it is and the failure is logged. A file that cannot be read or decoded
  // is left untouched.
  static Result<Profile, LoadFailure> load(const std::filesystem::path& file, VPNKeychain& secrets);

  // On the keychain worker: stores the six secrets (an empty one removes its
  // item), then writes the document without them, atomically. When a non-empty secret cannot be
  // stored, nothing is written: the previous file and the previously stored
  // secret stay, and the caller keeps the new value in memory. Of `cleared`,
  // the file keeps naming the secrets whose item could not be removed.
  static Result<void, SaveFailure> save(const Profile& profile, const std::filesystem::path& file,
                                        VPNKeychain& secrets, ClearedSecrets cleared = {});

  // True when the file's settings still carry a secret member (it need not decode).
  static bool carriesSecrets(const std::filesystem::path& file);
};

}  // namespace halcyte
