#pragma once

// The one store of browser profiles: the user's own profiles, one
// "<UUID>/profile.json" each under the storage folder, and the verified
// managed profiles merged in read-only. It settles its storage folder in the
// background (a cloud documents folder when the platform offers one, which
// Linux does not, else "<storage root>/profiles"), then loads and reports
// ready on the main sequence.
//
// Lives on the main sequence: every public member is called there, and the
// callbacks run there. The MainExecutor, Keychain, UserDefaults and managed
// source given at creation must outlive the store (the executor and the
// keychain also its calls still on the keychain worker). No operation throws;
// file-system failures are logged as "[Profiles] …" lines.
//
// The main sequence never waits on the keyring: the profiles are listed from
// their files, and their secret settings are read on the keychain worker and
// put into them when the keyring answers. A save writes the file at once
// (it carries no secret) and the secrets that differ from what the keyring is
// known to hold on the worker, whatever the keyring then answers. A file of
// an earlier version that still carries secrets in clear keeps each of them
// until the keyring is known to hold it (read there, or stored by a save), so
// that none is lost to a keyring that is locked, hangs or is not there.
//
// The keyring's contract for a save: a refused secret keeps its previous item
// and stays in memory; a secret write that timed out may still land, so the
// secrets it was writing become unknown to the store (the next save writes
// them whatever their value) until the late answer says what the keyring took.
//
// A secret the user clears stays cleared: while the keyring may still hold
// its item (the removal failed, timed out, or has not answered yet), the file
// names it as cleared, so that no start takes the keyring's stale value; the
// next start (and each save until then) removes the item again, and the name
// leaves the file once the keyring is known to hold what the profile has.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/managed/managed_profile_source.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/profiles/profile_file.h"

namespace halcyte {

// The platform's cloud documents container of that identifier. Linux offers
// none, so this answers none and the store keeps its profiles locally.
std::optional<std::filesystem::path> platformCloudContainer(const std::string& identifier);

class ProfileManager {
 public:
  // Finds the cloud documents container; none when there is none. May block;
  // runs off the main sequence, and an answer after the time limit is ignored.
  using CloudContainerLookup = std::function<std::optional<std::filesystem::path>()>;

  static constexpr const char* profilesDirName = "profiles";
  static constexpr const char* cloudContainerIdentifier = "iCloud.io.halcyte.app";

  struct Environment {
    MainExecutor& main;
    Keychain& keychain;
    UserDefaults& defaults;
    ManagedProfileSource* managedSource = nullptr;  // read when managed profiles are merged
    // The lookup of the cloud container: the platform's by default; empty means none.
    CloudContainerLookup cloudContainer = [] { return platformCloudContainer(cloudContainerIdentifier); };
    // A cloud documents folder to use when the lookup gives none and it exists; none on Linux.
    std::optional<std::filesystem::path> cloudFallbackFolder;
    std::chrono::milliseconds cloudLookupTimeout{5000};
  };

  // `storageDir` none means VMConfig::defaultStorageDirectory(). Creates the
  // local folder and starts the storage resolution; nothing is loaded before
  // it finishes.
  ProfileManager(std::optional<std::filesystem::path> storageDir, bool managedProfiles, Environment environment);
  ~ProfileManager();
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  bool isReady() const { return iCloudReady_; }
  // Runs once on the main sequence when the store becomes ready.
  std::function<void()> onReady;
  // Runs when a change could not be written (it stays in memory), with the user-facing reason.
  std::function<void(const Profile&, const std::string& reason)> onSaveFailed;
  // One save's outcome, once, on the main sequence: none when the file is
  // written and every changed secret is stored, else the user-facing reason
  // (the file's, or the keyring's for the first secret it did not take).
  using SaveDone = std::function<void(std::optional<std::string> failure)>;

  // Own profiles then managed ones, stably sorted by last use (or creation), most recent first.
  std::vector<Profile> allProfiles() const;
  std::optional<Profile> profile(const UUID& id) const;
  bool isManaged(const UUID& id) const;
  std::optional<std::string> managedOrgSlug(const UUID& id) const;
  // Why a managed profile cannot be used: its signed settings did not decode.
  // It stays listed and read-only, and must not be opened. None for usable profiles.
  std::optional<std::string> unusableReason(const UUID& id) const;

  Profile createProfile(std::string name, std::string comments, std::optional<ProfileColor> color,
                        ProfileSettings settings);
  // Replaces and saves the own profile with that id; managed and unknown ids
  // change nothing and report "". `done` (may be empty) hears the outcome; it
  // runs before updateProfile returns when the keyring has nothing to do, and
  // a save made while an earlier one of the profile is on the keychain worker
  // reports with the save that follows it.
  void updateProfile(const Profile& profile, SaveDone done = {});
  // What a delete could not remove (a folder's path, its secrets, its disk
  // key), each as a user-facing line; empty when everything went.
  using DeletionDone = std::function<void(std::vector<std::string> leftovers)>;
  // Removes an own profile with its folders, preferences, secrets and disk
  // key. The profile leaves the list, and its folders and preferences go,
  // before this returns; the secrets and the disk key are removed on the
  // keychain worker, and `done` (may be empty) runs once on the main sequence
  // when the keychain has answered or its time limit has passed, even after
  // the store is gone. A managed profile is never deleted: `done` runs at
  // once with nothing left.
  void deleteProfile(const UUID& id, DeletionDone done = {});
  void markUsed(const UUID& id);

  // True once the own profile's secret settings are those of the keyring:
  // read there, or made by this store. Until then they are what its file
  // carried (nothing but in a file of an earlier version).
  bool secretsLoaded(const UUID& id) const;
  // The own profile's secret settings the user cleared whose keyring item
  // may remain: a caller that reads the keyring (a VM configuration) takes
  // each as cleared, never the item.
  ProfileFile::ClearedSecrets clearedSecrets(const UUID& id) const;
  // For a caller that reads the profile's secrets on the keychain worker
  // itself (a window, the settings panel) while they are not loaded: notes
  // the six items on `snapshot` (a KeychainSnapshot's first pass)…
  void noteSecretReads(const UUID& id, Keychain& snapshot) const;
  // …and puts the snapshot's answers into the stored profile, where they win
  // over what the file carried and a secret changed meanwhile keeps its
  // change; `profile`, the caller's copy, then gets the stored profile's
  // secret settings. A profile that is not own is left as it is.
  void applySecretReads(Profile& profile, Keychain& snapshot);
  // For a caller that must not answer with secrets the store does not know
  // (a script's GetProfileSetting): the profile with its secret settings as
  // the keyring holds them. At once when they are loaded (and for a managed
  // profile, and none for an unknown id); else once the keyring has answered
  // a read of them on the keychain worker, which runs after the start-up
  // read, with the keyring's failure (timedOut included) when neither read
  // them. `done` runs once on the main sequence, unless the store goes first.
  using SecretsLoaded = std::function<void(Result<std::optional<Profile>, KeychainFailure>)>;
  void loadSecrets(const UUID& id, SecretsLoaded done);

  // The one-time migration of the single-profile settings of early versions.
  std::optional<Profile> migrateFromUserDefaults();

  std::filesystem::path profileImageDir(const UUID& id) const;
  std::filesystem::path profileDiskURL(const UUID& id) const;

  void reload();
  void reloadManaged();

  const std::filesystem::path& localDir() const { return localDir_; }
  const std::filesystem::path& metadataBaseDir() const { return metadataBaseDir_; }
  const std::vector<Profile>& profiles() const { return profiles_; }
  const std::vector<Profile>& managedProfiles() const { return managedProfiles_; }

 private:
  void startStorageResolution();
  void finishResolution(std::optional<std::filesystem::path> cloudFolder);
  void migrateLocalToCloud();
  void loadAll();
  // The main-sequence end of the resolution: load, merge, ready.
  void completeLoading();
  void save(const Profile& profile, SaveDone done = {});
  // Writes profile.json, with the secrets it carries in clear; the user-facing reason when it could not.
  std::optional<std::string> writeDocument(const Profile& profile);
  // The answer of a secret write that came after its time-out: what the
  // keyring took becomes known, unless a later write of the profile decides.
  void reconcileLateWrite(const UUID& id, std::uint64_t write, const std::vector<std::pair<SecretSetting, std::string>>& stored,
                          const std::array<std::optional<std::string>, ProfileSettings::secretSettings.size()>& before);
  // Puts secrets read from the keyring into a profile whose secrets are not loaded.
  void applyStoredSecrets(const UUID& id, const ProfileFile::StoredSecrets& stored);
  // The file need not carry `secret` in clear any more: the keyring holds
  // it, or the user cleared it. True when the file carried it.
  bool dropClearSecret(const UUID& id, SecretSetting secret);
  // The keyring took `value` for `secret`: a secret the file carries in clear
  // or names as cleared leaves it when the profile still has that value.
  // True when the file must be written again.
  bool noteKeyringHolds(const UUID& id, SecretSetting secret, const std::string& value);
  bool isCleared(const UUID& id, SecretSetting secret) const;
  static Profile withID(const Profile& profile, const UUID& id, double createdAt);
  // Where the profile lives: the folder it was read from, else "<base>/<UUID>".
  std::filesystem::path profileFolder(const UUID& id) const;

  std::filesystem::path localDir_;
  std::filesystem::path metadataBaseDir_;
  std::vector<Profile> profiles_;
  // The folder each loaded own profile was read from. A folder renamed by hand
  // keeps its profile: saves go back there rather than into a second folder.
  std::map<UUID, std::filesystem::path> folderOf_;
  std::vector<Profile> managedProfiles_;
  std::map<UUID, std::string> managedOrgSlugs_;
  std::map<UUID, std::string> unusableManaged_;
  bool iCloudReady_ = false;
  bool includesManaged_;
  Environment env_;
  // What the keyring is known to hold for each own profile's secret settings,
  // in ProfileSettings::secretSettings order ("" for no item); until they are
  // loaded, what the file carried; none while a write that timed out may still
  // land. A save writes the secrets that differ, and every unknown one.
  std::map<UUID, std::array<std::optional<std::string>, ProfileSettings::secretSettings.size()>> storedSecrets_;
  std::set<UUID> secretsLoaded_;
  // The secrets the file of an own profile carries in clear, in
  // ProfileSettings::secretSettings order: each is written back into the file
  // until the keyring is known to hold it. No entry for a file that carries none.
  std::map<UUID, ProfileFile::StoredSecrets> clearSecrets_;
  // The secrets of an own profile the user cleared whose keyring item may
  // remain; the file names them. No entry for a profile without any.
  std::map<UUID, ProfileFile::ClearedSecrets> clearedSecrets_;
  // Profiles with secrets on the keychain worker, those saved again meanwhile
  // and the outcomes those saves wait for.
  std::set<UUID> writingSecrets_;
  std::set<UUID> saveAgain_;
  std::map<UUID, std::vector<SaveDone>> waitingDone_;
  // Counts each profile's secret writes, so that a late answer knows whether
  // a later write has been handed over since.
  std::map<UUID, std::uint64_t> secretWrites_;
  // Counts the loads, so that the answer of a superseded one is dropped.
  std::uint64_t loadGeneration_ = 0;
  // Expires with the store, so the background resolution can tell it is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace halcyte
