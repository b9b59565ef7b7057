#include "SandboxEngine/profiles/profile_manager.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/profiles/json_field_reader.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "SandboxEngine/profiles/profile_file.h"
#include "SandboxEngine/profiles/profile_prefs.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

constexpr const char* kProfileManagerTag = "Profiles";
constexpr const char* kProfileFile = "profile.json";

// The non-hidden entries of a folder, sorted by name; empty when it cannot be listed.
std::vector<fs::path> visibleEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool profileManagerPathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Moves a file, copying when the two folders are on different file systems.
std::error_code moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec != std::errc::cross_device_link) return ec;
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (!ec) fs::remove(from, ec);
  return ec;
}

// The settings an organisation signed, read with the settings' own decoder.
Result<ProfileSettings, DecodeFailure> decodeManagedSettings(const std::map<std::string, AnyCodable>& settings) {
  return ProfileSettings::fromJSON(toJSONObject(settings));
}

}  // namespace

std::optional<fs::path> platformCloudContainer(const std::string&) { return std::nullopt; }

ProfileManager::ProfileManager(std::optional<fs::path> storageDir, bool managedProfiles, Environment environment)
    : localDir_(storageDir.value_or(VMConfig::defaultStorageDirectory()) / profilesDirName),
      metadataBaseDir_(localDir_),
      includesManaged_(managedProfiles),
      env_(std::move(environment)),
      secrets_(env_.keychain) {
  std::error_code ec;
  fs::create_directories(localDir_, ec);
  startStorageResolution();
}

ProfileManager::~ProfileManager() = default;

void ProfileManager::startStorageResolution() {
  // The answer of the container lookup, handed from the lookup thread to the
  // waiting one. Shared, so a lookup that answers after the time limit writes
  // into state that nobody reads any more.
  struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    std::optional<fs::path> container;
  };
  std::weak_ptr<int> alive = lifetime_;
  MainExecutor* main = &env_.main;
  CloudContainerLookup lookup = env_.cloudContainer;
  std::optional<fs::path> fallback = env_.cloudFallbackFolder;
  auto timeout = env_.cloudLookupTimeout;

  // Touches no field of the store; its last step runs on the main sequence,
  // where the store is destroyed too, so the lifetime check there is sound.
  std::thread([this, alive, main, lookup, fallback, timeout] {
    auto answer = std::make_shared<Answer>();
    std::thread([answer, lookup] {
      std::optional<fs::path> container = lookup ? lookup() : std::nullopt;
      std::lock_guard lock(answer->mutex);
      answer->answered = true;
      answer->container = std::move(container);
      answer->changed.notify_all();
    }).detach();

    std::optional<fs::path> container;
    bool timedOut = false;
    {
      std::unique_lock lock(answer->mutex);
      if (answer->changed.wait_for(lock, timeout, [&] { return answer->answered; })) {
        container = answer->container;
      } else {
        timedOut = true;
      }
    }

    std::optional<fs::path> cloudFolder;
    if (container) {
      cloudFolder = *container / "Documents" / profilesDirName;
    } else {
      if (timedOut) logLine(kProfileManagerTag, "iCloud API timed out, trying Mobile Documents fallback");
      if (fallback && isDirectory(*fallback)) cloudFolder = *fallback / "Documents" / profilesDirName;
    }
    if (cloudFolder) {
      std::error_code ec;
      fs::create_directories(*cloudFolder, ec);
    }
    main->post([this, alive, cloudFolder] {
      if (alive.expired()) return;
      finishResolution(cloudFolder);
    });
  }).detach();
}

void ProfileManager::finishResolution(std::optional<fs::path> cloudFolder) {
  if (cloudFolder) {
    metadataBaseDir_ = *cloudFolder;
    logLine(kProfileManagerTag, "iCloud ready: " + metadataBaseDir_.string());
    migrateLocalToCloud();
  } else {
    logLine(kProfileManagerTag, "iCloud unavailable, using local storage");
  }
  loadAll();
  reloadManaged();
  iCloudReady_ = true;
  if (onReady) onReady();
}

void ProfileManager::migrateLocalToCloud() {
  if (metadataBaseDir_ == localDir_) return;
  for (const fs::path& entry : visibleEntries(localDir_)) {
    fs::path local = entry / kProfileFile;
    if (!isDirectory(entry) || !profileManagerPathExists(local)) continue;
    std::string name = entry.filename().string();
    fs::path target = metadataBaseDir_ / name / kProfileFile;
    std::error_code ec;
    if (profileManagerPathExists(target)) {
      fs::remove(local, ec);  // the cloud copy wins
      continue;
    }
    // Secrets in clear must not travel to a synchronised folder: move them to
    // the secret store first, and keep the file here when that fails.
    (void)ProfileFile::load(local, secrets_);
    if (ProfileFile::carriesSecrets(local)) {
      logLine(kProfileManagerTag, "Failed to migrate " + name + ": its secrets could not be moved to the keyring");
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (auto moved = moveFile(local, target)) {
      logLine(kProfileManagerTag, "Failed to migrate " + name + ": " + moved.message());
    } else {
      logLine(kProfileManagerTag, "Migrated " + name + " to iCloud");
    }
  }
}

void ProfileManager::loadAll() {
  profiles_.clear();
  folderOf_.clear();
  for (const fs::path& entry : visibleEntries(metadataBaseDir_)) {
    fs::path file = entry / kProfileFile;
    if (!isDirectory(entry) || !profileManagerPathExists(file)) continue;
    auto loaded = ProfileFile::load(file, secrets_);
    if (!loaded) {
      // Left on disk as it is: a later version, or the user, may still read it.
      logLine(kProfileManagerTag, "Skipped unreadable profile " + loaded.error().description());
      continue;
    }
    Profile profile = std::move(loaded).value();
    const UUID id = profile.id();
    if (auto seen = folderOf_.find(id); seen != folderOf_.end()) {
      // One id in two folders (a copied folder, or a profile saved beside the
      // folder it was read from): listed once, from the folder named by its
      // id when there is one; the other file is left as it is.
      const bool replaces = entry.filename() == id.string();
      logLine(kProfileManagerTag, "Skipped a second copy of profile " + id.string() + " in " +
                        (replaces ? seen->second : entry).string());
      if (!replaces) continue;
      std::erase_if(profiles_, [&](const Profile& p) { return p.id() == id; });
    }
    folderOf_[id] = entry;
    profiles_.push_back(std::move(profile));
  }
}

void ProfileManager::reloadManaged() {
  if (!includesManaged_) return;
  std::vector<ManagedProfile> managed = env_.managedSource ? env_.managedSource->loadAll() : std::vector<ManagedProfile>{};
  managedProfiles_.clear();
  managedOrgSlugs_.clear();
  unusableManaged_.clear();
  for (const ManagedProfile& m : managed) {
    auto settings = decodeManagedSettings(m.settings);
    if (!settings) {
      // Falling back to defaults would silently drop the organisation's
      // policy (LAN isolation, port limits, tracing), so the profile is
      // listed as unusable instead.
      unusableManaged_[m.id] = "The organization's settings for this profile could not be read (" +
                               settings.error().description() + ").";
      logLine(kProfileManagerTag, "Managed profile '" + m.name + "' is unusable: " + settings.error().description());
    }
    Profile converted(m.name, "Managed by " + m.orgSlug, std::nullopt,
                      settings ? std::move(settings).value() : ProfileSettings());
    managedProfiles_.push_back(withID(converted, m.id, m.publishedAt));
    managedOrgSlugs_[m.id] = m.orgSlug;
  }
}

void ProfileManager::reload() {
  loadAll();
  reloadManaged();
}

Profile ProfileManager::withID(const Profile& profile, const UUID& id, double createdAt) {
  return Profile(id, profile.name, profile.comments, profile.color, profile.settings, std::floor(createdAt),
                 profile.lastUsedAt);
}

std::vector<Profile> ProfileManager::allProfiles() const {
  std::vector<Profile> all = profiles_;
  all.insert(all.end(), managedProfiles_.begin(), managedProfiles_.end());
  auto key = [](const Profile& p) { return p.lastUsedAt.value_or(p.createdAt); };
  std::stable_sort(all.begin(), all.end(), [&](const Profile& a, const Profile& b) { return key(a) > key(b); });
  return all;
}

std::optional<Profile> ProfileManager::profile(const UUID& id) const {
  for (const auto& p : profiles_) {
    if (p.id() == id) return p;
  }
  for (const auto& p : managedProfiles_) {
    if (p.id() == id) return p;
  }
  return std::nullopt;
}

bool ProfileManager::isManaged(const UUID& id) const {
  return std::any_of(managedProfiles_.begin(), managedProfiles_.end(), [&](const Profile& p) { return p.id() == id; });
}

std::optional<std::string> ProfileManager::managedOrgSlug(const UUID& id) const {
  auto it = managedOrgSlugs_.find(id);
  if (it == managedOrgSlugs_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ProfileManager::unusableReason(const UUID& id) const {
  auto it = unusableManaged_.find(id);
  if (it == unusableManaged_.end()) return std::nullopt;
  return it->second;
}

Profile ProfileManager::createProfile(std::string name, std::string comments, std::optional<ProfileColor> color,
                                      ProfileSettings settings) {
  Profile created(std::move(name), std::move(comments), color, std::move(settings));
  profiles_.push_back(created);
  save(created);
  return created;
}

void ProfileManager::updateProfile(const Profile& profile) {
  if (isManaged(profile.id())) return;
  for (auto& existing : profiles_) {
    if (existing.id() == profile.id()) {
      existing = profile;
      save(existing);
      return;
    }
  }
}

void ProfileManager::deleteProfile(const UUID& id, DeletionDone done) {
  std::vector<std::string> leftovers;
  if (isManaged(id)) {
    if (done) done(std::move(leftovers));
    return;
  }
  std::erase_if(profiles_, [&](const Profile& p) { return p.id() == id; });
  auto removeFolder = [&](const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::error_code exists;
    if (!ec && !fs::exists(fs::symlink_status(folder, exists))) return;
    logLine(kProfileManagerTag, "Failed to remove " + folder.string() + (ec ? ": " + ec.message() : ""));
    leftovers.push_back(folder.string());
  };
  removeFolder(profileFolder(id));
  if (metadataBaseDir_ / id.string() != profileFolder(id)) removeFolder(metadataBaseDir_ / id.string());
  folderOf_.erase(id);
  removeFolder(localDir_ / id.string());
  ProfilePrefs(env_.defaults).clear(id);

  // The secrets and the disk key go with the profile; nothing could use them
  // afterwards. The keyring may take its time (an unlock prompt, a hung
  // daemon), so the removal runs on the keychain worker.
  struct Removal {
    std::optional<KeychainFailure> secrets;
    std::optional<KeychainFailure> diskKey;
  };
  Keychain& keychain = env_.keychain;
  KeychainWorker::shared().run<Removal>(
      env_.main,
      [&keychain, id]() -> Result<Removal, KeychainFailure> {
        Removal removal;
        if (auto removed = VPNKeychain(keychain).deleteAll(id); !removed) removal.secrets = removed.error();
        if (auto removed = ProfileDisk(keychain).deleteKey(id); !removed) removal.diskKey = removed.error();
        return removal;
      },
      [id, leftovers = std::move(leftovers), done = std::move(done)](Result<Removal, KeychainFailure> answer) mutable {
        Removal removal = answer ? *answer : Removal{answer.error(), answer.error()};
        if (removal.secrets) {
          logLine(kProfileManagerTag, "Failed to remove the secrets of " + id.string() + ": " + removal.secrets->detail);
          leftovers.push_back("its passwords and VPN secrets in the keychain");
        }
        if (removal.diskKey) {
          logLine(kProfileManagerTag, "Failed to remove the disk key of " + id.string() + ": " + removal.diskKey->detail);
          leftovers.push_back("its disk key in the keychain");
        }
        if (done) done(std::move(leftovers));
      });
}

void ProfileManager::markUsed(const UUID& id) {
  if (isManaged(id)) return;
  for (auto& existing : profiles_) {
    if (existing.id() == id) {
      existing.lastUsedAt = currentTimeSeconds();
      save(existing);
      return;
    }
  }
}

std::optional<Profile> ProfileManager::migrateFromUserDefaults() {
  UserDefaults& d = env_.defaults;
  if (!d.value("vm.profilesMigrated").is_null()) return std::nullopt;
  if (d.value("vm.enableAudio").is_null() && d.value("vm.homePage").is_null()) {
    d.set("vm.profilesMigrated", true);
    return std::nullopt;
  }
  ProfileSettings s;
  s.homePage = d.stringValue("vm.homePage").value_or(ProfileSettings::defaultHomePage());
  s.enableGPU = d.boolValue("vm.enableGPU").value_or(true);
  s.enableWebGL = d.boolValue("vm.enableWebGL").value_or(false);
  s.enableAdBlocking = d.boolValue("vm.enableAdBlocking").value_or(false);
  if (d.boolValue("vm.enableWarp").value_or(false)) s.vpnMode = VPNMode::cloudflareWarp;
  s.enableAudio = d.boolValue("vm.enableAudio").value_or(true);
  s.enableClipboardSharing = d.boolValue("vm.enableClipboardSharing").value_or(false);
  s.blockMalwareSites = d.boolValue("vm.blockMalwareSites").value_or(false);
  s.phishingWarning = d.boolValue("vm.phishingWarning").value_or(false);
  if (d.boolValue("vm.enableFileTransfer").value_or(false)) {
    s.canUpload = true;
    s.canDownload = true;
  }
  Profile migrated("Private Browsing", "", std::nullopt, s);
  profiles_.push_back(migrated);
  save(migrated);
  d.set("vm.profilesMigrated", true);
  return migrated;
}

fs::path ProfileManager::profileFolder(const UUID& id) const {
  if (auto found = folderOf_.find(id); found != folderOf_.end()) return found->second;
  return metadataBaseDir_ / id.string();
}

fs::path ProfileManager::profileImageDir(const UUID& id) const { return localDir_ / id.string() / "image"; }

fs::path ProfileManager::profileDiskURL(const UUID& id) const { return profileImageDir(id) / "profile.img"; }

void ProfileManager::save(const Profile& profile) {
  fs::path folder = profileFolder(profile.id());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    logLine(kProfileManagerTag, "Failed to create directory " + folder.string() + ": " + ec.message());
    if (onSaveFailed) onSaveFailed(profile, ec.message());
    return;
  }
  fs::path file = folder / kProfileFile;
  auto saved = ProfileFile::save(profile, file, secrets_);
  if (saved) {
    logLine(kProfileManagerTag, "Saved '" + profile.name + "' to " + file.string());
    return;
  }
  logLine(kProfileManagerTag, "Failed to save profile '" + profile.name + "': " + saved.error().description());
  if (onSaveFailed) onSaveFailed(profile, saved.error().description());
}

}  // namespace halcyte
