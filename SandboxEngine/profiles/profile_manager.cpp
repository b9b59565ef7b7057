#include "SandboxEngine/profiles/profile_manager.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "Platform/keychain/keychain_snapshot.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/base/json_field_reader.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "SandboxEngine/profiles/profile_file.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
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

// What the store knows the keyring holds, per secret setting; none: unknown.
using SecretValues = std::array<std::optional<std::string>, ProfileSettings::secretSettings.size()>;

SecretValues secretValues(const ProfileSettings& settings) {
  SecretValues values;
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = settings.secret(ProfileSettings::secretSettings[i]);
  return values;
}

// A profile with no item in the keyring.
SecretValues noSecretItems() {
  SecretValues values;
  values.fill(std::string());
  return values;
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
      env_(std::move(environment)) {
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
  if (!cloudFolder) {
    logLine(kProfileManagerTag, "iCloud unavailable, using local storage");
    return completeLoading();
  }
  metadataBaseDir_ = *cloudFolder;
  logLine(kProfileManagerTag, "iCloud ready: " + metadataBaseDir_.string());

  // Secrets in clear must not travel to a synchronised folder: the local
  // files that still carry some have them moved to the secret store first,
  // on the keychain worker; the migration goes on when the keyring answers.
  std::vector<fs::path> carrying;
  for (const fs::path& entry : visibleEntries(localDir_)) {
    fs::path local = entry / kProfileFile;
    if (isDirectory(entry) && profileManagerPathExists(local) && !profileManagerPathExists(metadataBaseDir_ / entry.filename() / kProfileFile) &&
        ProfileFile::carriesSecrets(local)) {
      carrying.push_back(local);
    }
  }
  if (carrying.empty()) {
    migrateLocalToCloud();
    return completeLoading();
  }
  std::weak_ptr<int> alive = lifetime_;
  Keychain& keychain = env_.keychain;
  KeychainWorker::shared().run<void>(
      env_.main,
      [&keychain, carrying]() -> Result<void, KeychainFailure> {
        // Moves the secrets and rewrites each file; a file whose secrets the
        // keyring refuses stays as it is, and the migration leaves it local.
        VPNKeychain secrets(keychain);
        for (const fs::path& file : carrying) (void)ProfileFile::load(file, secrets);
        return {};
      },
      [this, alive](Result<void, KeychainFailure> moved) {
        if (alive.expired()) return;
        if (!moved) logLine(kProfileManagerTag, "Failed to move legacy secrets to the keyring: " + moved.error().detail);
        migrateLocalToCloud();
        completeLoading();
      });
}

void ProfileManager::completeLoading() {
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
    // The secrets were moved to the secret store before (finishResolution);
    // a file that still carries some stays here.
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
  storedSecrets_.clear();
  secretsLoaded_.clear();
  clearSecrets_.clear();
  clearedSecrets_.clear();
  std::set<UUID> carrying;  // documents of an earlier version with secrets in clear
  for (const fs::path& entry : visibleEntries(metadataBaseDir_)) {
    fs::path file = entry / kProfileFile;
    if (!isDirectory(entry) || !profileManagerPathExists(file)) continue;
    auto loaded = ProfileFile::read(file);
    if (!loaded) {
      // Left on disk as it is: a later version, or the user, may still read it.
      logLine(kProfileManagerTag, "Skipped unreadable profile " + loaded.error().description());
      continue;
    }
    Profile profile = std::move(loaded->profile);
    ProfileFile::ClearedSecrets cleared = std::move(loaded->cleared);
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
    storedSecrets_[id] = secretValues(profile.settings);
    clearedSecrets_.erase(id);
    if (!cleared.empty()) {
      // What the keyring holds for a cleared secret is unknown: the next save removes its item again.
      for (std::size_t i = 0; i < ProfileSettings::secretSettings.size(); ++i) {
        if (cleared.count(ProfileSettings::secretSettings[i])) storedSecrets_[id][i].reset();
      }
      clearedSecrets_[id] = std::move(cleared);
    }
    if (loaded->carriesSecrets) carrying.insert(id);
    else carrying.erase(id);
    clearSecrets_.erase(id);
    if (loaded->carriesSecrets) {
      ProfileFile::StoredSecrets clear;
      bool any = false;
      for (std::size_t i = 0; i < clear.size(); ++i) {
        const std::string& value = profile.settings.secret(ProfileSettings::secretSettings[i]);
        if (value.empty()) continue;  // an empty member loses nothing when it goes
        clear[i] = value;
        any = true;
      }
      if (any) clearSecrets_[id] = clear;
    }
    profiles_.push_back(std::move(profile));
  }
  std::uint64_t generation = ++loadGeneration_;
  if (profiles_.empty()) return;

  // The secret settings are read on the keychain worker and put in when the
  // keyring answers; a keyring that fails or does not answer leaves them
  // unread, and each window and the settings panel then read their own.
  std::vector<UUID> ids;
  for (const Profile& profile : profiles_) ids.push_back(profile.id());
  using Answers = std::vector<ProfileFile::StoredSecrets>;
  std::weak_ptr<int> alive = lifetime_;
  Keychain& keychain = env_.keychain;
  KeychainWorker::shared().run<Answers>(
      env_.main,
      [&keychain, ids]() -> Result<Answers, KeychainFailure> {
        VPNKeychain secrets(keychain);
        Answers answers;
        for (const UUID& id : ids) {
          auto stored = ProfileFile::readSecrets(secrets, id);
          if (!stored) return fail(stored.error());  // the keyring is not answering: no use asking on
          answers.push_back(std::move(stored.value()));
        }
        return answers;
      },
      [this, alive, generation, ids, carrying](Result<Answers, KeychainFailure> answers) {
        if (alive.expired() || generation != loadGeneration_) return;
        if (!answers) {
          logLine(kProfileManagerTag, "Could not read the secrets of the profiles: " + answers.error().detail);
          if (answers.error().error != KeychainError::unavailable) return;
          // Without any Secret Service nothing can be stored there either:
          // the profiles hold what their files carry, as with no items. A
          // secret a file carries in clear stays there, and a save that does
          // not change it does not offer it to a keyring that is not there.
          for (const UUID& id : ids) {
            if (secretsLoaded_.count(id)) continue;
            applyStoredSecrets(id, ProfileFile::StoredSecrets{});
            auto clear = clearSecrets_.find(id);
            auto known = storedSecrets_.find(id);
            if (clear == clearSecrets_.end() || known == storedSecrets_.end()) continue;
            for (std::size_t i = 0; i < clear->second.size(); ++i) {
              if (clear->second[i]) known->second[i] = clear->second[i];
            }
          }
          return;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (secretsLoaded_.count(ids[i])) continue;  // a window or the settings panel read them first
          applyStoredSecrets(ids[i], (*answers)[i]);
          // The secrets a file of an earlier version carried go to the secret
          // store, and the file is then written without them.
          bool saveAgain = carrying.count(ids[i]) > 0;
          // A cleared secret the keyring holds no item for is cleared for
          // good; the item of one it still holds is removed again.
          bool rewrite = false;
          if (auto cleared = clearedSecrets_.find(ids[i]); cleared != clearedSecrets_.end()) {
            const SecretValues& known = storedSecrets_[ids[i]];
            for (std::size_t j = 0; j < known.size(); ++j) {
              if (!cleared->second.count(ProfileSettings::secretSettings[j])) continue;
              if (known[j] && known[j]->empty()) {
                cleared->second.erase(ProfileSettings::secretSettings[j]);
                rewrite = true;
              } else {
                saveAgain = true;
              }
            }
            if (cleared->second.empty()) clearedSecrets_.erase(cleared);
          }
          if (!saveAgain && !rewrite) continue;
          for (const Profile& profile : profiles_) {
            if (profile.id() != ids[i]) continue;
            if (saveAgain) save(profile);
            else (void)writeDocument(profile);
          }
        }
      });
}

void ProfileManager::applyStoredSecrets(const UUID& id, const ProfileFile::StoredSecrets& stored) {
  auto known = storedSecrets_.find(id);
  for (auto& profile : profiles_) {
    if (profile.id() != id || known == storedSecrets_.end()) continue;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      SecretSetting secret = ProfileSettings::secretSettings[i];
      // A stored secret wins over what the file carried; one changed meanwhile
      // (or written meanwhile without an answer) keeps its change, and one
      // the user cleared stays cleared whatever item the keyring still holds.
      if (stored[i] && known->second[i] && profile.settings.secret(secret) == *known->second[i] &&
          !isCleared(id, secret))
        profile.settings.setSecret(secret, *stored[i]);
      known->second[i] = stored[i].value_or("");
      // A secret the file carries in clear leaves it once the keyring holds its value.
      if (profile.settings.secret(secret) == *known->second[i]) dropClearSecret(id, secret);
    }
    secretsLoaded_.insert(id);
    return;
  }
}

bool ProfileManager::dropClearSecret(const UUID& id, SecretSetting secret) {
  auto clear = clearSecrets_.find(id);
  if (clear == clearSecrets_.end()) return false;
  bool held = false;
  for (std::size_t i = 0; i < clear->second.size(); ++i) {
    if (ProfileSettings::secretSettings[i] != secret || !clear->second[i]) continue;
    clear->second[i].reset();
    held = true;
  }
  if (std::none_of(clear->second.begin(), clear->second.end(), [](const auto& kept) { return kept.has_value(); }))
    clearSecrets_.erase(clear);
  return held;
}

bool ProfileManager::noteKeyringHolds(const UUID& id, SecretSetting secret, const std::string& value) {
  // Whatever the profile has now, a value written by a save replaces what the file carried in clear.
  bool rewrite = dropClearSecret(id, secret);
  const Profile* current = nullptr;
  for (const Profile& p : profiles_) {
    if (p.id() == id) current = &p;
  }
  if (!current) return rewrite;
  const std::string& now = current->settings.secret(secret);
  if (now == value) {
    auto cleared = clearedSecrets_.find(id);
    if (cleared != clearedSecrets_.end() && cleared->second.erase(secret)) {
      if (cleared->second.empty()) clearedSecrets_.erase(cleared);
      rewrite = true;
    }
  } else if (now.empty() && clearedSecrets_[id].insert(secret).second) {
    rewrite = true;  // cleared while the keyring was taking a value: the next save removes it
  }
  return rewrite;
}

bool ProfileManager::isCleared(const UUID& id, SecretSetting secret) const {
  auto cleared = clearedSecrets_.find(id);
  return cleared != clearedSecrets_.end() && cleared->second.count(secret) > 0;
}

ProfileFile::ClearedSecrets ProfileManager::clearedSecrets(const UUID& id) const {
  auto cleared = clearedSecrets_.find(id);
  return cleared == clearedSecrets_.end() ? ProfileFile::ClearedSecrets{} : cleared->second;
}

bool ProfileManager::secretsLoaded(const UUID& id) const { return secretsLoaded_.count(id) > 0; }

void ProfileManager::noteSecretReads(const UUID& id, Keychain& snapshot) const {
  if (isManaged(id) || secretsLoaded(id)) return;
  VPNKeychain noting(snapshot);
  (void)ProfileFile::readSecrets(noting, id);
}

void ProfileManager::applySecretReads(Profile& profile, Keychain& snapshot) {
  const UUID id = profile.id();
  if (isManaged(id)) return;
  if (!secretsLoaded(id)) {
    VPNKeychain answered(snapshot);
    if (auto stored = ProfileFile::readSecrets(answered, id)) applyStoredSecrets(id, *stored);
  }
  for (const Profile& own : profiles_) {
    if (own.id() != id) continue;
    for (auto secret : ProfileSettings::secretSettings) profile.settings.setSecret(secret, own.settings.secret(secret));
  }
}

void ProfileManager::loadSecrets(const UUID& id, SecretsLoaded done) {
  if (isManaged(id) || secretsLoaded(id) || !profile(id)) return done(profile(id));
  auto snapshot = std::make_shared<KeychainSnapshot>();
  noteSecretReads(id, *snapshot);
  std::weak_ptr<int> alive = lifetime_;
  Keychain& keychain = env_.keychain;
  KeychainWorker::shared().run<void>(
      env_.main, [snapshot, &keychain] { return snapshot->fill(keychain); },
      [this, alive, id, snapshot, done = std::move(done)](Result<void, KeychainFailure> read) {
        if (alive.expired()) return;
        std::optional<Profile> current = profile(id);
        if (current && !secretsLoaded(id)) {
          if (!read) return done(fail(read.error()));
          applySecretReads(*current, *snapshot);
        }
        done(std::move(current));
      });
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
  storedSecrets_[created.id()] = noSecretItems();  // a new profile has nothing in the keyring yet
  secretsLoaded_.insert(created.id());
  save(created);
  return created;
}

void ProfileManager::updateProfile(const Profile& profile, SaveDone done) {
  if (isManaged(profile.id())) {
    if (done) done(std::string("A managed profile's settings cannot be changed."));
    return;
  }
  for (auto& existing : profiles_) {
    if (existing.id() == profile.id()) {
      existing = profile;
      save(existing, std::move(done));
      return;
    }
  }
  if (done) done(std::string("The profile no longer exists."));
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
  storedSecrets_.erase(id);
  secretsLoaded_.erase(id);
  clearSecrets_.erase(id);
  clearedSecrets_.erase(id);
  saveAgain_.erase(id);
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
  storedSecrets_[migrated.id()] = noSecretItems();
  secretsLoaded_.insert(migrated.id());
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

void ProfileManager::save(const Profile& profile, SaveDone done) {
  const UUID id = profile.id();
  // The file is written at once, whatever the keyring answers; the secrets
  // it carries in clear stay in it until the keyring holds them.
  // A secret the user cleared leaves nothing to keep; while the keyring may
  // still hold an item for it, the file names it as cleared.
  {
    const SecretValues& known = storedSecrets_[id];
    for (std::size_t i = 0; i < known.size(); ++i) {
      SecretSetting secret = ProfileSettings::secretSettings[i];
      if (!profile.settings.secret(secret).empty()) continue;
      dropClearSecret(id, secret);
      if (!known[i] || !known[i]->empty()) clearedSecrets_[id].insert(secret);
    }
  }
  std::optional<std::string> fileFailure = writeDocument(profile);

  // One secret write per profile at a time: a save meanwhile follows it.
  if (writingSecrets_.count(id)) {
    saveAgain_.insert(id);
    if (done) waitingDone_[id].push_back(std::move(done));
    return;
  }
  std::vector<std::pair<SecretSetting, std::string>> changed;
  const SecretValues known = storedSecrets_[id];
  for (std::size_t i = 0; i < known.size(); ++i) {
    SecretSetting secret = ProfileSettings::secretSettings[i];
    const std::string& value = profile.settings.secret(secret);
    if (!known[i] || value != *known[i]) changed.emplace_back(secret, value);
  }
  if (changed.empty()) {
    if (done) done(fileFailure);
    return;
  }

  // The secrets go to the keyring on the keychain worker. A refused one
  // keeps its previous item and its new value stays in memory.
  struct Outcome {
    std::vector<std::pair<SecretSetting, std::string>> stored;
    std::optional<std::string> refused;  // why a non-empty secret was not stored
  };
  writingSecrets_.insert(id);
  const std::uint64_t write = ++secretWrites_[id];
  const std::uint64_t generation = loadGeneration_;
  std::weak_ptr<int> alive = lifetime_;
  Keychain& keychain = env_.keychain;
  KeychainWorker::shared().run<Outcome>(
      env_.main,
      [&keychain, id, name = profile.name, changed]() -> Result<Outcome, KeychainFailure> {
        VPNKeychain secrets(keychain);
        Outcome outcome;
        for (const auto& [secret, value] : changed) {
          auto stored = secrets.store(id, ProfileFile::keychainKey(secret), value);
          if (stored) {
            outcome.stored.emplace_back(secret, value);
          } else if (!value.empty()) {
            outcome.refused = std::string("cannot store ") + ProfileSettings::memberName(secret) + ": " +
                              stored.error().description();
            break;
          } else {
            // An empty secret whose old item cannot be removed loses nothing by writing the file.
            logLine(kProfileManagerTag, std::string("Failed to remove ") + ProfileSettings::memberName(secret) + " of '" + name +
                              "': " + stored.error().detail);
          }
        }
        return outcome;
      },
      [this, alive, profile, fileFailure, done = std::move(done),
       changed](Result<Outcome, KeychainFailure> outcome) mutable {
        const SecretSetting first = changed.front().first;
        if (alive.expired()) return;
        const UUID id = profile.id();
        writingSecrets_.erase(id);
        std::optional<std::string> refused;
        if (!outcome) {
          // No answer in time: named as the first secret the keyring did not take.
          refused = std::string("cannot store ") + ProfileSettings::memberName(first) + ": " + outcome.error().description();
        } else {
          refused = outcome->refused;
        }
        if (auto known = storedSecrets_.find(id); known != storedSecrets_.end()) {
          if (!outcome) {
            // The write may still land: until its late answer, what the
            // keyring holds for the secrets it was writing is unknown, and the
            // next save writes them whatever their value. The others were not
            // touched (an unread secret is never cleared).
            for (const auto& [secret, value] : changed) {
              for (std::size_t i = 0; i < known->second.size(); ++i) {
                if (ProfileSettings::secretSettings[i] == secret) known->second[i].reset();
              }
            }
          }
        }
        bool rewrite = false;  // what the file carries in clear or names as cleared changed
        if (outcome) {
          for (const auto& [secret, value] : outcome->stored) {
            if (auto known = storedSecrets_.find(id); known != storedSecrets_.end()) {
              for (std::size_t i = 0; i < known->second.size(); ++i) {
                if (ProfileSettings::secretSettings[i] == secret) known->second[i] = value;
              }
            }
            rewrite = noteKeyringHolds(id, secret, value) || rewrite;
          }
        }
        const Profile* current = nullptr;
        for (const Profile& p : profiles_) {
          if (p.id() == id) current = &p;
        }
        if (refused) {
          logLine(kProfileManagerTag, "Failed to save profile '" + profile.name + "': " + *refused);
          if (current && onSaveFailed) onSaveFailed(profile, *refused);
        }
        // The store's profile, which a later save may have changed since.
        if (current && rewrite) fileFailure = writeDocument(*current);
        std::vector<SaveDone> waiting;
        if (auto found = waitingDone_.find(id); found != waitingDone_.end()) {
          waiting = std::move(found->second);
          waitingDone_.erase(found);
        }
        if (done) done(refused ? refused : fileFailure);
        if (!current) {
          // Deleted meanwhile: no file is made for it again.
          for (auto& waiter : waiting) waiter(refused ? refused : fileFailure);
          saveAgain_.erase(id);
          return;
        }
        if (!saveAgain_.erase(id)) return;
        Profile again = *current;
        save(again, waiting.empty() ? SaveDone() : SaveDone([waiting](std::optional<std::string> failure) {
          for (const auto& waiter : waiting) waiter(failure);
        }));
      },
      [this, alive, id, write, generation, known](Result<Outcome, KeychainFailure> late) {
        if (alive.expired() || generation != loadGeneration_ || !late) return;
        reconcileLateWrite(id, write, late->stored, known);
      });
}

void ProfileManager::reconcileLateWrite(const UUID& id, std::uint64_t write,
                                        const std::vector<std::pair<SecretSetting, std::string>>& stored,
                                        const SecretValues& before) {
  auto known = storedSecrets_.find(id);
  if (known == storedSecrets_.end() || secretWrites_[id] != write) return;  // a later write decides
  // The secrets the late write did not take hold what they held before it.
  for (std::size_t i = 0; i < known->second.size(); ++i) {
    if (!known->second[i]) known->second[i] = before[i];
  }
  bool rewrite = false;
  for (const auto& [secret, value] : stored) {
    for (std::size_t i = 0; i < known->second.size(); ++i) {
      if (ProfileSettings::secretSettings[i] == secret) known->second[i] = value;
    }
    rewrite = noteKeyringHolds(id, secret, value) || rewrite;
  }
  logLine(kProfileManagerTag, "The keyring took " + std::to_string(stored.size()) + " secret(s) of " + id.string() +
                                  " after the save had timed out");
  // The file loses the replaced secret it carried in clear (and a cleared one
  // it no longer needs to name) now, not at the next save: a start before
  // that, with a locked keyring, would read the replaced value back.
  if (!rewrite) return;
  for (const Profile& profile : profiles_) {
    if (profile.id() == id) (void)writeDocument(profile);
  }
}

std::optional<std::string> ProfileManager::writeDocument(const Profile& profile) {
  fs::path folder = profileFolder(profile.id());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    logLine(kProfileManagerTag, "Failed to create directory " + folder.string() + ": " + ec.message());
    if (onSaveFailed) onSaveFailed(profile, ec.message());
    return ec.message();
  }
  fs::path file = folder / kProfileFile;
  auto clear = clearSecrets_.find(profile.id());
  auto saved = ProfileFile::writeDocument(
      profile, file, clear == clearSecrets_.end() ? ProfileFile::StoredSecrets{} : clear->second,
      clearedSecrets(profile.id()));
  if (saved) {
    logLine(kProfileManagerTag, "Saved '" + profile.name + "' to " + file.string());
    return std::nullopt;
  }
  logLine(kProfileManagerTag, "Failed to save profile '" + profile.name + "': " + saved.error().description());
  if (onSaveFailed) onSaveFailed(profile, saved.error().description());
  return saved.error().description();
}

}  // namespace halcyte
