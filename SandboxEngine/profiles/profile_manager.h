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
// keychain also its deletes still on the keychain worker). No operation throws;
// file-system failures are logged as "[Profiles] …" lines.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/managed/managed_profile_source.h"
#include "SandboxEngine/profiles/profile.h"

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
  // Replaces and saves the own profile with that id; managed and unknown ids change nothing.
  void updateProfile(const Profile& profile);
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
  void save(const Profile& profile);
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
  VPNKeychain secrets_;
  // Expires with the store, so the background resolution can tell it is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace halcyte
