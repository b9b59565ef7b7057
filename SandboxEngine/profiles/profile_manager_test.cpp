#include "SandboxEngine/profiles/profile_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/core/iso8601.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/keychain/keychain_snapshot.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/hanging_keychain.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {
namespace fs = std::filesystem;

// The memory keychain, counting the calls and noting any made on the thread
// that runs the main sequence.
class WatchedKeychain final : public Keychain {
 public:
  explicit WatchedKeychain(Keychain& inner) : inner_(inner) {}
  Result<std::optional<std::string>, KeychainFailure> read(const std::string& s, const std::string& a) override {
    note();
    if (locked) return fail(KeychainFailure{KeychainError::locked, "locked for the test"});
    return inner_.read(s, a);
  }
  Result<void, KeychainFailure> write(const std::string& s, const std::string& a, const std::string& v) override {
    note();
    return inner_.write(s, a, v);
  }
  Result<void, KeychainFailure> remove(const std::string& s, const std::string& a) override {
    note();
    return inner_.remove(s, a);
  }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& s) override {
    note();
    return inner_.accounts(s);
  }
  std::atomic<int> calls{0};
  std::atomic<int> onMainThread{0};
  std::atomic<bool> locked{false};  // reads fail as with a locked keyring

 private:
  void note() {
    ++calls;
    if (std::this_thread::get_id() == mainThread_) ++onMainThread;
  }
  Keychain& inner_;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

class ProfileManagerTest : public ::testing::Test {
 protected:
  ProfileManager::Environment environment() {
    ProfileManager::Environment env{executor_, keychain_, defaults_, &managed_};
    return env;
  }

  std::unique_ptr<ProfileManager> open(ProfileManager::Environment env) {
    auto store = std::make_unique<ProfileManager>(storage_.path(), true, std::move(env));
    store->onReady = [this] { ++readyCalls_; };
    EXPECT_TRUE(::halcyte::testing::waitUntil([&] {
      executor_.runPending();
      return store->isReady();
    }));
    settle();
    return store;
  }

  // Nothing still on the keychain worker outlives the fixture's keychain.
  void TearDown() override { settle(); }

  // Runs the main sequence until the keychain worker has answered all it was
  // handed, and what those answers handed on.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      bool drained = false;
      KeychainWorker::shared().run<void>(
          executor_, [] { return Result<void, KeychainFailure>(); },
          [&drained](Result<void, KeychainFailure>) { drained = true; });
      EXPECT_TRUE(::halcyte::testing::waitUntil([&] {
        executor_.runPending();
        return drained;
      }));
    }
  }
  std::unique_ptr<ProfileManager> open() { return open(environment()); }

  fs::path localDir() const { return storage_.path() / "profiles"; }

  // Deletes and runs the main sequence until the keychain's part has answered.
  std::vector<std::string> deleteAndWait(ProfileManager& store, const UUID& id) {
    std::optional<std::vector<std::string>> leftovers;
    store.deleteProfile(id, [&](std::vector<std::string> left) { leftovers = std::move(left); });
    EXPECT_TRUE(::halcyte::testing::waitUntil([&] {
      executor_.runPending();
      return leftovers.has_value();
    }));
    return leftovers.value_or(std::vector<std::string>{"<no answer>"});
  }

  // Writes a profile document as an earlier run (or another machine) left it.
  void writeDocument(const fs::path& base, const Profile& profile, const nlohmann::json& extraSettings = {}) {
    auto json = nlohmann::json::parse(profile.toJSON(ProfileSettings::Secrets::omit).dump());
    for (auto it = extraSettings.begin(); extraSettings.is_object() && it != extraSettings.end(); ++it)
      json["settings"][it.key()] = it.value();
    fs::create_directories(base / profile.id().string());
    ASSERT_TRUE(writeFileAtomically(base / profile.id().string() / "profile.json", json.dump(2)).ok());
  }

  static Profile dated(const char* name, const char* created, std::optional<const char*> used = {}) {
    return Profile(UUID::random(), name, "", std::nullopt, ProfileSettings(), *parseISO8601(created),
                   used ? parseISO8601(*used) : std::nullopt);
  }

  testing::TempDir storage_;
  testing::FakeMainExecutor executor_;
  testing::MemoryKeychain keychain_;
  UserDefaults defaults_{""};
  InMemoryManagedProfileSource managed_;
  int readyCalls_ = 0;
};

// Without a cloud container the store settles on the local folder at once, without a time-out line.
TEST_F(ProfileManagerTest, UsesLocalStorageWithoutACloudContainer) {
  LogCapture log;
  auto store = open();
  EXPECT_EQ(store->localDir(), localDir());
  EXPECT_EQ(store->metadataBaseDir(), localDir());
  EXPECT_TRUE(log.contains("[Profiles] iCloud unavailable, using local storage\n"));
  EXPECT_FALSE(log.contains("timed out"));
  EXPECT_EQ(readyCalls_, 1);
  EXPECT_EQ(store->profileDiskURL(*UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")),
            localDir() / "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D" / "image" / "profile.img");
}

// A lookup that does not answer in time is treated as none; the fallback folder is then used when it exists.
TEST_F(ProfileManagerTest, TimedOutLookupFallsBackToTheCloudFolder) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto env = environment();
  env.cloudContainer = [released] {
    released.wait();
    return std::optional<fs::path>("/late/answer");
  };
  env.cloudLookupTimeout = std::chrono::milliseconds(20);
  fs::path fallback = storage_.path() / "Mobile Documents";
  fs::create_directories(fallback);
  env.cloudFallbackFolder = fallback;

  LogCapture log;
  auto store = open(std::move(env));
  release->set_value();
  EXPECT_TRUE(log.contains("[Profiles] iCloud API timed out, trying Mobile Documents fallback\n"));
  EXPECT_EQ(store->metadataBaseDir(), fallback / "Documents" / "profiles");
  EXPECT_TRUE(log.contains("[Profiles] iCloud ready: " + (fallback / "Documents" / "profiles").string()));
}

// Moving to a cloud folder: the cloud copy wins, local-only files move (secrets out first), disk folders stay.
TEST_F(ProfileManagerTest, MigratesLocalProfilesToTheCloudFolder) {
  fs::path container = storage_.path() / "container";
  fs::path cloud = container / "Documents" / "profiles";
  Profile both = dated("Local copy", "2026-01-01T00:00:00Z");
  Profile cloudCopy(both.id(), "Cloud copy", "", std::nullopt, ProfileSettings(), both.createdAt, std::nullopt);
  Profile localOnly = dated("Local only", "2026-01-02T00:00:00Z");
  writeDocument(localDir(), both);
  writeDocument(cloud, cloudCopy);
  writeDocument(localDir(), localOnly, {{"proxyPassword", "clear"}});
  fs::create_directories(localDir() / both.id().string() / "image");

  auto env = environment();
  env.cloudContainer = [container] { return std::optional<fs::path>(container); };
  LogCapture log;
  auto store = open(std::move(env));

  ASSERT_EQ(store->profiles().size(), 2u);
  EXPECT_EQ(store->profile(both.id())->name, "Cloud copy");
  EXPECT_FALSE(fs::exists(localDir() / both.id().string() / "profile.json"));
  EXPECT_TRUE(fs::exists(localDir() / both.id().string() / "image"));
  EXPECT_TRUE(log.contains("[Profiles] Migrated " + localOnly.id().string() + " to iCloud"));
  EXPECT_EQ(store->profile(localOnly.id())->settings.proxyPassword, "clear");
  EXPECT_EQ(readFile(cloud / localOnly.id().string() / "profile.json")->find("clear"), std::string::npos);
}

// Create, update, mark used and delete keep the files, secrets and preferences in step.
TEST_F(ProfileManagerTest, CreatesUpdatesAndDeletesOwnProfiles) {
  auto store = open();
  ProfileSettings settings;
  settings.proxyPassword = "pp";
  settings.persistent = true;
  LogCapture log;
  Profile created = store->createProfile("Work", "notes", ProfileColor::blue, settings);
  fs::path file = localDir() / created.id().string() / "profile.json";
  settle();
  EXPECT_TRUE(log.contains("[Profiles] Saved 'Work' to " + file.string()));
  EXPECT_EQ(readFile(file)->find("\"pp\""), std::string::npos);

  Profile stranger = dated("Stranger", "2026-01-01T00:00:00Z");
  store->updateProfile(stranger);
  EXPECT_FALSE(fs::exists(localDir() / stranger.id().string()));
  EXPECT_EQ(store->profiles().size(), 1u);

  Profile edited = created;
  edited.name = "Work (edited)";
  store->updateProfile(edited);
  store->markUsed(created.id());
  ASSERT_TRUE(store->profile(created.id())->lastUsedAt.has_value());

  store->reload();
  settle();
  ASSERT_EQ(store->profiles().size(), 1u);
  EXPECT_EQ(store->profiles()[0].name, "Work (edited)");
  EXPECT_EQ(store->profiles()[0].settings.proxyPassword, "pp");

  ProfilePrefs(defaults_).setSkipCloseConfirm(true, created.id());
  ProfileDisk(keychain_, [](const fs::path&) { return std::nullopt; })
      .createDisk(created.id(), store->profileDiskURL(created.id()));
  EXPECT_EQ(deleteAndWait(*store, created.id()), std::vector<std::string>{});
  EXPECT_TRUE(store->profiles().empty());
  EXPECT_FALSE(fs::exists(localDir() / created.id().string()));
  EXPECT_FALSE(ProfilePrefs(defaults_).skipCloseConfirm(created.id()));
  EXPECT_EQ(keychain_.itemCount(), 0u);  // the secrets and the disk key are gone
}

// The profile, its folder and preferences go at once; the keychain's part
// answers later on the main sequence, and a keychain that refuses is named in
// the leftovers while the profile stays gone.
TEST_F(ProfileManagerTest, ReportsTheKeychainItemsADeleteLeftBehind) {
  auto store = open();
  ProfileSettings settings;
  settings.proxyPassword = "pp";
  Profile created = store->createProfile("Work", "", std::nullopt, settings);
  settle();
  keychain_.unavailable = true;
  LogCapture log;
  std::optional<std::vector<std::string>> leftovers;
  store->deleteProfile(created.id(), [&](std::vector<std::string> left) { leftovers = std::move(left); });
  EXPECT_FALSE(leftovers) << "the keychain answers on the main sequence, later";
  EXPECT_TRUE(store->profiles().empty());
  EXPECT_FALSE(fs::exists(localDir() / created.id().string()));

  ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
    executor_.runPending();
    return leftovers.has_value();
  }));
  EXPECT_EQ(*leftovers, (std::vector<std::string>{"its passwords and VPN secrets in the keychain",
                                                  "its disk key in the keychain"}));
  EXPECT_TRUE(log.contains("[Profiles] Failed to remove the disk key of " + created.id().string()));
  keychain_.unavailable = false;
  EXPECT_EQ(VPNKeychain(keychain_).retrieve(created.id(), VPNKeychain::proxyPassword), "pp") << "nothing removed";

  // A store that goes before the keychain answers still hears nothing wrong.
  Profile other = store->createProfile("Other", "", std::nullopt, ProfileSettings());
  bool answered = false;
  store->deleteProfile(other.id(), [&](std::vector<std::string> left) { answered = left.empty(); });
  store.reset();
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
    executor_.runPending();
    return answered;
  }));
}

// A profile whose folder was renamed by hand is saved where it was read from,
// so editing it never makes a second copy; deleting it removes that folder.
// An id found in two folders is listed once, from the folder named by its id.
TEST_F(ProfileManagerTest, SavesAProfileBackIntoTheFolderItWasReadFrom) {
  Profile renamed = dated("Renamed", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), renamed);
  fs::rename(localDir() / renamed.id().string(), localDir() / "Work copy");
  Profile twice = dated("Twice", "2026-01-02T00:00:00Z");
  writeDocument(localDir(), twice);
  fs::create_directories(localDir() / "Backup");
  fs::copy_file(localDir() / twice.id().string() / "profile.json", localDir() / "Backup" / "profile.json");

  LogCapture log;
  auto store = open();
  ASSERT_EQ(store->profiles().size(), 2u);
  EXPECT_TRUE(log.contains("[Profiles] Skipped a second copy of profile " + twice.id().string() + " in " +
                           (localDir() / "Backup").string()));

  Profile edited = *store->profile(renamed.id());
  edited.name = "Renamed (edited)";
  store->updateProfile(edited);
  store->markUsed(renamed.id());
  EXPECT_FALSE(fs::exists(localDir() / renamed.id().string()));
  EXPECT_NE(readFile(localDir() / "Work copy" / "profile.json")->find("Renamed (edited)"), std::string::npos);
  store->reload();
  ASSERT_EQ(store->profiles().size(), 2u);
  EXPECT_EQ(store->profile(renamed.id())->name, "Renamed (edited)");
  EXPECT_TRUE(store->profile(renamed.id())->lastUsedAt.has_value());

  EXPECT_EQ(deleteAndWait(*store, renamed.id()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(localDir() / "Work copy"));
  store->reload();
  EXPECT_EQ(store->profiles().size(), 1u);
}

// A corrupt profile.json is skipped with a log line and left on disk as it was.
TEST_F(ProfileManagerTest, SkipsCorruptDocumentsAndLeavesThem) {
  Profile good = dated("Good", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), good);
  fs::create_directories(localDir() / "BROKEN");
  ASSERT_TRUE(writeFileAtomically(localDir() / "BROKEN" / "profile.json", "{\"id\": 1}").ok());
  fs::create_directories(localDir() / ".hidden");
  LogCapture log;
  auto store = open();
  ASSERT_EQ(store->profiles().size(), 1u);
  EXPECT_EQ(store->profiles()[0].id(), good.id());
  EXPECT_TRUE(log.contains("[Profiles] Skipped unreadable profile"));
  EXPECT_EQ(*readFile(localDir() / "BROKEN" / "profile.json"), "{\"id\": 1}");
}

// Managed profiles are merged read-only and sorted by publication; undecodable ones are listed as unusable.
TEST_F(ProfileManagerTest, MergesManagedProfilesReadOnly) {
  ManagedProfile policy{.id = UUID::random(),
                        .orgSlug = "acme",
                        .name = "Acme Secure",
                        .settings = {{"isolateFromLAN", true}, {"audioVolume", 30}},
                        .publishedAt = *parseISO8601("2026-02-01T12:00:00Z") + 0.75};
  ManagedProfile broken{.id = UUID::random(),
                        .orgSlug = "acme",
                        .name = "Acme Broken",
                        .settings = {{"enableGPU", "yes"}},
                        .publishedAt = *parseISO8601("2026-01-01T00:00:00Z")};
  managed_.put(policy);
  managed_.put(broken);
  Profile own = dated("Own", "2026-01-15T00:00:00Z");
  writeDocument(localDir(), own);

  auto store = open();
  auto all = store->allProfiles();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id(), policy.id);
  EXPECT_EQ(all[1].id(), own.id());
  EXPECT_EQ(all[2].id(), broken.id);
  EXPECT_EQ(all[0].comments, "Managed by acme");
  EXPECT_EQ(all[0].createdAt, *parseISO8601("2026-02-01T12:00:00Z"));
  EXPECT_TRUE(all[0].settings.isolateFromLAN);
  EXPECT_EQ(all[0].settings.audioVolume, 30);
  EXPECT_TRUE(store->isManaged(policy.id));
  EXPECT_EQ(store->managedOrgSlug(policy.id), "acme");
  EXPECT_EQ(store->unusableReason(policy.id), std::nullopt);
  ASSERT_TRUE(store->unusableReason(broken.id).has_value());
  EXPECT_NE(store->unusableReason(broken.id)->find("enableGPU"), std::string::npos);

  Profile edited = all[0];
  edited.name = "Hijacked";
  store->updateProfile(edited);
  store->markUsed(policy.id);
  EXPECT_EQ(deleteAndWait(*store, policy.id), std::vector<std::string>{});
  EXPECT_EQ(store->profile(policy.id)->name, "Acme Secure");
  EXPECT_FALSE(store->profile(policy.id)->lastUsedAt.has_value());
  EXPECT_FALSE(fs::exists(localDir() / policy.id.string()));

  managed_.remove(broken.id);
  store->reloadManaged();
  EXPECT_EQ(store->managedProfiles().size(), 1u);
  EXPECT_EQ(store->unusableReason(broken.id), std::nullopt);
}

// Recently used profiles come first; an unused one sorts by creation.
TEST_F(ProfileManagerTest, OrdersByLastUseThenCreation) {
  Profile fresh = dated("Fresh", "2026-03-10T00:00:00Z");
  Profile usedYesterday = dated("Used", "2026-01-01T00:00:00Z", "2026-03-11T00:00:00Z");
  Profile old = dated("Old", "2025-01-01T00:00:00Z");
  writeDocument(localDir(), fresh);
  writeDocument(localDir(), usedYesterday);
  writeDocument(localDir(), old);
  auto store = open();
  auto all = store->allProfiles();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Used");
  EXPECT_EQ(all[1].name, "Fresh");
  EXPECT_EQ(all[2].name, "Old");
}

// The single-profile settings of early versions become one "Private Browsing" profile, once.
TEST_F(ProfileManagerTest, MigratesLegacyUserDefaultsOnce) {
  auto store = open();
  defaults_.set("vm.homePage", "https://legacy.example");
  defaults_.set("vm.enableWarp", true);
  defaults_.set("vm.enableFileTransfer", true);
  defaults_.set("vm.enableGPU", "not a bool");
  auto migrated = store->migrateFromUserDefaults();
  ASSERT_TRUE(migrated.has_value());
  EXPECT_EQ(migrated->name, "Private Browsing");
  EXPECT_EQ(migrated->settings.homePage, "https://legacy.example");
  EXPECT_EQ(migrated->settings.vpnMode, VPNMode::cloudflareWarp);
  EXPECT_TRUE(migrated->settings.canUpload && migrated->settings.canDownload);
  EXPECT_TRUE(migrated->settings.enableGPU);
  EXPECT_EQ(defaults_.boolValue("vm.profilesMigrated"), true);
  EXPECT_TRUE(fs::exists(localDir() / migrated->id().string() / "profile.json"));
  EXPECT_EQ(store->migrateFromUserDefaults(), std::nullopt);
  EXPECT_EQ(store->profiles().size(), 1u);
}

// A secret the keychain refuses is reported to the save and to onSaveFailed;
// the file takes the save's other edits all the same, and the secret stays in
// memory. A save the keyring takes reports success.
TEST_F(ProfileManagerTest, ReportsSavesThatCannotStoreASecret) {
  auto store = open();
  Profile created = store->createProfile("P", "", std::nullopt, ProfileSettings());
  fs::path file = localDir() / created.id().string() / "profile.json";
  std::string reason;
  store->onSaveFailed = [&](const Profile&, const std::string& why) { reason = why; };
  keychain_.failWrites = true;
  Profile edited = created;
  edited.settings.wireGuardConfig = "[Interface]";
  edited.name = "Q";
  std::optional<std::optional<std::string>> outcome;
  store->updateProfile(edited, [&](std::optional<std::string> failure) { outcome = failure; });
  EXPECT_EQ(reason, "") << "the keyring answers on the main sequence, later";
  EXPECT_FALSE(outcome);
  EXPECT_NE(readFile(file)->find("\"Q\""), std::string::npos) << "written at once";
  settle();
  EXPECT_NE(reason.find("wireGuardConfig"), std::string::npos);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, reason);
  EXPECT_EQ(readFile(file)->find("[Interface]"), std::string::npos);
  EXPECT_EQ(store->profile(created.id())->settings.wireGuardConfig, "[Interface]");

  keychain_.failWrites = false;
  outcome.reset();
  store->updateProfile(edited, [&](std::optional<std::string> failure) { outcome = failure; });
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(VPNKeychain(keychain_).retrieve(created.id(), VPNKeychain::wgConfig), "[Interface]");
}

// A secret write that timed out lands later. The store no longer takes the
// old value for the keyring's: the user's next save of it reaches the
// keyring, whether it is made before the late answer or after it, and a
// restart reads what the user saved last.
TEST_F(ProfileManagerTest, ASaveAfterATimedOutSecretWriteReachesTheKeyring) {
  using namespace std::chrono_literals;
  for (bool beforeTheLateAnswer : {true, false}) {
    SCOPED_TRACE(beforeTheLateAnswer ? "saved again before the late answer" : "saved again after the late answer");
    testing::HangingKeychain hanging;
    Profile work = dated("Work", "2026-01-01T00:00:00Z");
    writeDocument(localDir(), work);
    ASSERT_TRUE(VPNKeychain(hanging.inner).store(work.id(), VPNKeychain::proxyPassword, "old").ok());
    auto store = open(ProfileManager::Environment{executor_, hanging, defaults_, &managed_});
    ASSERT_EQ(store->profile(work.id())->settings.proxyPassword, "old");
    KeychainWorker::shared().setTimeLimit(5s);
    LogCapture log;

    hanging.hang();
    const int before = hanging.calls();
    Profile edited = *store->profile(work.id());
    edited.settings.proxyPassword = "new";
    std::optional<std::optional<std::string>> outcome;
    store->updateProfile(edited, [&](std::optional<std::string> failure) { outcome = failure; });
    ASSERT_TRUE(::halcyte::testing::waitUntil([&] { return hanging.calls() > before; })) << "the write is running";
    executor_.advance(5s);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_NE((*outcome)->find("did not answer in time"), std::string::npos);

    Profile reverted = edited;
    reverted.settings.proxyPassword = "old";
    if (beforeTheLateAnswer) {
      store->updateProfile(reverted);
      hanging.release();
    } else {
      hanging.release();
      ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
        executor_.runPending();
        return log.contains("[Profiles] The keyring took 1 secret(s) of " + work.id().string());
      }));
      store->updateProfile(reverted);
    }
    settle();
    EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(work.id(), VPNKeychain::proxyPassword), "old");
    EXPECT_FALSE(log.contains("\"new\"")) << "no secret reaches the log";
    KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
    store = open(ProfileManager::Environment{executor_, hanging, defaults_, &managed_});
    EXPECT_EQ(store->profile(work.id())->settings.proxyPassword, "old");
    store.reset();
    fs::remove_all(localDir() / work.id().string());
  }
}

// A secret write that timed out while the profile's secrets were never read
// (the start-up read failed): the next save writes the secret it was writing
// again, and clears no secret it never read.
TEST_F(ProfileManagerTest, ATimedOutWriteOfAnUnreadProfileClearsNothingLater) {
  using namespace std::chrono_literals;
  testing::HangingKeychain hanging;
  WatchedKeychain watched(hanging);
  Profile work = dated("Work", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), work);
  ASSERT_TRUE(VPNKeychain(hanging.inner).store(work.id(), VPNKeychain::wgConfig, "[Interface]").ok());
  watched.locked = true;
  auto store = open(ProfileManager::Environment{executor_, watched, defaults_, &managed_});
  ASSERT_FALSE(store->secretsLoaded(work.id()));
  watched.locked = false;

  KeychainWorker::shared().setTimeLimit(5s);
  hanging.hang();
  const int before = hanging.calls();
  Profile edited = *store->profile(work.id());
  edited.settings.proxyPassword = "pp";
  store->updateProfile(edited);
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] { return hanging.calls() > before; }));
  executor_.advance(5s);
  store->markUsed(work.id());  // a save while the write may still land
  hanging.release();
  settle();
  KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
  EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(work.id(), VPNKeychain::wgConfig), "[Interface]");
  EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(work.id(), VPNKeychain::proxyPassword), "pp");
}

// A file of an earlier version carries a secret in clear, the keyring is
// locked at start, and the user's new value reaches the keyring only after
// its save timed out: the file loses the replaced value as the late answer
// comes, so a later start with the keyring locked again does not read it back.
TEST_F(ProfileManagerTest, ASecretTheKeyringTakesLateTakesTheReplacedOneOutOfTheFile) {
  using namespace std::chrono_literals;
  testing::HangingKeychain hanging;
  WatchedKeychain watched(hanging);
  ProfileManager::Environment env{executor_, watched, defaults_, &managed_};
  Profile legacy = dated("Legacy", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), legacy, {{"proxyPassword", "old"}});
  const fs::path file = localDir() / legacy.id().string() / "profile.json";
  watched.locked = true;
  auto store = open(env);
  ASSERT_FALSE(store->secretsLoaded(legacy.id()));
  ASSERT_EQ(store->profile(legacy.id())->settings.proxyPassword, "old");

  KeychainWorker::shared().setTimeLimit(5s);
  LogCapture log;
  hanging.hang();
  const int before = hanging.calls();
  Profile edited = *store->profile(legacy.id());
  edited.settings.proxyPassword = "new";
  std::optional<std::optional<std::string>> outcome;
  store->updateProfile(edited, [&](std::optional<std::string> failure) { outcome = failure; });
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] { return hanging.calls() > before; })) << "the write is running";
  executor_.advance(5s);
  ASSERT_TRUE(outcome && *outcome) << "the time-out is reported";
  hanging.release();  // the keyring takes the new value now, late
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
    executor_.runPending();
    return log.contains("[Profiles] The keyring took 1 secret(s) of " + legacy.id().string());
  }));
  KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
  EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(legacy.id(), VPNKeychain::proxyPassword), "new");
  auto document = nlohmann::json::parse(readFile(file).valueOr("{}"));
  EXPECT_FALSE(document["settings"].contains("proxyPassword")) << document.dump();
  EXPECT_FALSE(log.contains("\"new\"") || log.contains("\"old\"")) << "no secret reaches the log";
  store.reset();

  store = open(env);  // still locked
  EXPECT_NE(store->profile(legacy.id())->settings.proxyPassword, "old");
}

// A secret the user clears while the keyring cannot remove its item (the
// removal is refused, or does not answer in time and is refused then) stays
// cleared: neither the VM configuration of a window nor a later start takes
// the keyring's stale item, and the first start whose keyring removes it
// leaves nothing of the clearing behind.
TEST_F(ProfileManagerTest, ASecretClearedWhileTheKeyringKeepsItsItemStaysCleared) {
  using namespace std::chrono_literals;
  testing::FakeHostSettings host;
  for (bool timesOut : {false, true}) {
    SCOPED_TRACE(timesOut ? "the removal times out" : "the removal is refused");
    testing::HangingKeychain hanging;
    ProfileManager::Environment env{executor_, hanging, defaults_, &managed_};
    Profile work = dated("Work", "2026-01-01T00:00:00Z");
    work.settings.vpnMode = VPNMode::wireGuard;
    writeDocument(localDir(), work);
    const fs::path file = localDir() / work.id().string() / "profile.json";
    ASSERT_TRUE(VPNKeychain(hanging.inner).store(work.id(), VPNKeychain::proxyPassword, "stale").ok());
    ASSERT_TRUE(VPNKeychain(hanging.inner).store(work.id(), VPNKeychain::wgConfig, "[Interface] stale").ok());
    // The WireGuard configuration a window of the profile gets, the keyring's items at hand.
    auto windowWireGuard = [&](const ProfileManager& store) {
      VPNKeychain keyring(hanging.inner);
      VMConfigInputs inputs{keyring, defaults_, host, HostFacts{16ull << 30, 8}, false, store.clearedSecrets(work.id())};
      return store.profile(work.id())->settings.toVMConfig(work.id(), inputs).wireGuardConfig;
    };
    auto store = open(env);
    ASSERT_EQ(store->profile(work.id())->settings.proxyPassword, "stale");
    ASSERT_EQ(windowWireGuard(*store), "[Interface] stale");

    Profile cleared = *store->profile(work.id());
    cleared.settings.proxyPassword = "";
    cleared.settings.wireGuardConfig = "";
    std::optional<std::optional<std::string>> outcome;
    hanging.inner.failRemovals = true;
    if (timesOut) {
      KeychainWorker::shared().setTimeLimit(5s);
      hanging.hang();
      const int before = hanging.calls();
      store->updateProfile(cleared, [&](std::optional<std::string> failure) { outcome = failure; });
      ASSERT_TRUE(::halcyte::testing::waitUntil([&] { return hanging.calls() > before; }));
      executor_.advance(5s);
      ASSERT_TRUE(outcome && *outcome) << "the time-out is reported";
      hanging.release();
    } else {
      store->updateProfile(cleared, [&](std::optional<std::string> failure) { outcome = failure; });
    }
    settle();
    KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(VPNKeychain(hanging.inner).retrieve(work.id(), VPNKeychain::proxyPassword), "stale");
    ASSERT_EQ(VPNKeychain(hanging.inner).retrieve(work.id(), VPNKeychain::wgConfig), "[Interface] stale");
    EXPECT_EQ(windowWireGuard(*store), std::nullopt) << "a window opened in the same run";
    store.reset();

    for (bool removes : {false, true}) {
      hanging.inner.failRemovals = !removes;
      store = open(env);
      EXPECT_EQ(store->profile(work.id())->settings.proxyPassword, "")
          << (removes ? "a start that removes the item" : "a start whose keyring still keeps it");
      EXPECT_EQ(windowWireGuard(*store), std::nullopt);
      store.reset();
    }
    EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(work.id(), VPNKeychain::proxyPassword), std::nullopt);
    store = open(env);
    EXPECT_EQ(store->profile(work.id())->settings.proxyPassword, "");
    EXPECT_EQ(readFile(file).valueOr(""), store->profile(work.id())->documentText()) << "nothing of the clearing is left";
    store.reset();
    fs::remove_all(localDir() / work.id().string());
  }
}

// A caller that needs a profile's secrets while the start-up read hangs:
// no answer until the keyring answers, then the stored secret. When the
// start-up read failed, the caller's own read answers, with the value or the
// keyring's failure; a hung keyring ends in the time-out.
TEST_F(ProfileManagerTest, LoadsAProfilesSecretsOnceTheKeyringAnswers) {
  using namespace std::chrono_literals;
  using Answer = Result<std::optional<Profile>, KeychainFailure>;
  testing::HangingKeychain hanging;
  WatchedKeychain watched(hanging);
  Profile work = dated("Work", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), work);
  ASSERT_TRUE(VPNKeychain(hanging.inner).store(work.id(), VPNKeychain::proxyPassword, "pp").ok());
  auto answerText = [](const std::optional<Answer>& answer) -> std::string {
    if (!answer) return "<no answer>";
    if (!*answer) return "error: " + answer->error().detail;
    return answer->value() ? answer->value()->settings.proxyPassword : "<no profile>";
  };
  auto load = [&](ProfileManager& store) {
    auto answer = std::make_shared<std::optional<Answer>>();
    store.loadSecrets(work.id(), [answer](Answer result) { answer->emplace(std::move(result)); });
    return answer;
  };

  hanging.hang();
  auto store = std::make_unique<ProfileManager>(storage_.path(), true,
                                                ProfileManager::Environment{executor_, watched, defaults_, &managed_});
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
    executor_.runPending();
    return store->isReady();
  }));
  auto first = load(*store);
  executor_.runPending();
  EXPECT_EQ(answerText(*first), "<no answer>") << "the start-up read has not answered";
  hanging.release();
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
    executor_.runPending();
    return first->has_value();
  }));
  EXPECT_EQ(answerText(*first), "pp");
  EXPECT_EQ(answerText(*load(*store)), "pp") << "loaded: at once";
  store.reset();

  watched.locked = true;
  store = open(ProfileManager::Environment{executor_, watched, defaults_, &managed_});
  ASSERT_FALSE(store->secretsLoaded(work.id()));
  auto locked = load(*store);
  settle();
  EXPECT_EQ(answerText(*locked), "error: locked for the test");
  watched.locked = false;
  auto unlocked = load(*store);
  settle();
  EXPECT_EQ(answerText(*unlocked), "pp");
  store.reset();

  watched.locked = true;
  store = open(ProfileManager::Environment{executor_, watched, defaults_, &managed_});
  watched.locked = false;
  KeychainWorker::shared().setTimeLimit(5s);
  hanging.hang();
  const int before = hanging.calls();
  auto hung = load(*store);
  // The limit counts from the call's start: advance once it is in the keyring.
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] { return hanging.calls() > before; }));
  executor_.advance(5s);
  ASSERT_TRUE(hung->has_value());
  EXPECT_EQ((*hung)->error().error, KeychainError::timedOut);
  hanging.release();
  settle();
  KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);
}

// The main sequence never calls the keychain: the secrets are read and
// written on the keychain worker, and a save that changes no secret (a
// window's mark of use, an edit of the name) does not reach the keychain.
TEST_F(ProfileManagerTest, KeepsTheKeychainOffTheMainSequence) {
  testing::HangingKeychain hanging;  // holds the start-up read until the store is ready
  WatchedKeychain watched(hanging);
  ProfileManager::Environment watchedEnv{executor_, watched, defaults_, &managed_};
  Profile legacy = dated("Legacy", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), legacy, {{"proxyPassword", "clear"}});
  Profile stored = dated("Stored", "2026-01-02T00:00:00Z");
  writeDocument(localDir(), stored);
  ASSERT_TRUE(VPNKeychain(hanging.inner).store(stored.id(), VPNKeychain::virusTotalAPIKey, "vt").ok());

  hanging.hang();
  auto store = std::make_unique<ProfileManager>(storage_.path(), true, std::move(watchedEnv));
  ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
    executor_.runPending();
    return store->isReady();
  }));
  EXPECT_FALSE(store->secretsLoaded(stored.id())) << "ready before the keyring answers";
  EXPECT_EQ(store->profile(stored.id())->settings.virusTotalAPIKey, std::nullopt);
  hanging.release();
  settle();
  EXPECT_TRUE(store->secretsLoaded(stored.id()));
  EXPECT_EQ(store->profile(stored.id())->settings.virusTotalAPIKey, "vt");
  // The secret a file of an earlier version carried moved to the keyring, and out of the file.
  EXPECT_EQ(store->profile(legacy.id())->settings.proxyPassword, "clear");
  EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(legacy.id(), VPNKeychain::proxyPassword), "clear");
  EXPECT_EQ(readFile(localDir() / legacy.id().string() / "profile.json")->find("clear"), std::string::npos);

  int before = watched.calls;
  store->markUsed(stored.id());
  Profile renamed = *store->profile(stored.id());
  renamed.name = "Stored (renamed)";
  store->updateProfile(renamed);
  settle();
  EXPECT_EQ(watched.calls, before) << "no secret changed";
  EXPECT_TRUE(fs::exists(localDir() / stored.id().string() / "profile.json"));
  EXPECT_NE(readFile(localDir() / stored.id().string() / "profile.json")->find("Stored (renamed)"), std::string::npos);

  // Only the secret that changed is written.
  ProfileSettings settings;
  settings.proxyPassword = "pp";
  Profile created = store->createProfile("New", "", std::nullopt, settings);
  fs::path file = localDir() / created.id().string() / "profile.json";
  EXPECT_TRUE(fs::exists(file)) << "the file, without its secrets, does not wait for the keyring";
  settle();
  EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(created.id(), VPNKeychain::proxyPassword), "pp");
  EXPECT_EQ(watched.calls, before + 1);
  EXPECT_EQ(watched.onMainThread, 0);
}

// A file of an earlier version carries a secret in clear and the keyring
// does not answer its start-up read (locked, hung, or no Secret Service at
// all): a save of another field reaches the file and succeeds, and the file
// keeps the secret until a start whose keyring takes it.
TEST_F(ProfileManagerTest, AFileOfAnEarlierVersionKeepsItsSecretUntilTheKeyringHasIt) {
  using namespace std::chrono_literals;
  enum class Keyring { locked, hangs, absent };
  for (Keyring keyring : {Keyring::locked, Keyring::hangs, Keyring::absent}) {
    SCOPED_TRACE(keyring == Keyring::locked ? "locked" : keyring == Keyring::hangs ? "hangs" : "absent");
    testing::HangingKeychain hanging;
    WatchedKeychain watched(hanging);
    Profile legacy = dated("Legacy", "2026-01-01T00:00:00Z");
    writeDocument(localDir(), legacy, {{"proxyPassword", "clear"}});
    const fs::path file = localDir() / legacy.id().string() / "profile.json";
    ProfileManager::Environment env{executor_, watched, defaults_, &managed_};

    std::unique_ptr<ProfileManager> store;
    if (keyring == Keyring::hangs) {
      KeychainWorker::shared().setTimeLimit(5s);
      hanging.hang();
      store = std::make_unique<ProfileManager>(storage_.path(), true, env);
      ASSERT_TRUE(::halcyte::testing::waitUntil([&] {
        executor_.runPending();
        return store->isReady() && hanging.calls() > 0;
      }));
      executor_.advance(5s);  // the start-up read times out
    } else {
      watched.locked = keyring == Keyring::locked;
      hanging.inner.unavailable = keyring == Keyring::absent;
      store = open(env);
    }
    ASSERT_EQ(store->profile(legacy.id())->settings.proxyPassword, "clear");
    int failures = 0;
    store->onSaveFailed = [&](const Profile&, const std::string&) { ++failures; };
    std::vector<std::optional<std::string>> outcomes;
    for (const char* name : {"Renamed", "Renamed again"}) {
      Profile renamed = *store->profile(legacy.id());
      renamed.name = name;
      store->updateProfile(renamed, [&](std::optional<std::string> failure) { outcomes.push_back(failure); });
      executor_.runPending();
    }
    EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(failures, 0);
    auto document = nlohmann::json::parse(readFile(file).valueOr("{}"));
    EXPECT_EQ(document["name"], "Renamed again");
    EXPECT_EQ(document["settings"]["proxyPassword"], "clear");
    store.reset();
    hanging.release();
    settle();
    KeychainWorker::shared().setTimeLimit(KeychainWorker::kDefaultTimeLimit);

    // A start whose keyring answers moves the secret there, and out of the file.
    watched.locked = false;
    hanging.inner.unavailable = false;
    store = open(env);
    EXPECT_EQ(store->profile(legacy.id())->settings.proxyPassword, "clear");
    EXPECT_EQ(store->profile(legacy.id())->name, "Renamed again");
    EXPECT_EQ(VPNKeychain(hanging.inner).retrieve(legacy.id(), VPNKeychain::proxyPassword), "clear");
    EXPECT_EQ(readFile(file)->find("clear"), std::string::npos);
    store.reset();
    fs::remove_all(localDir() / legacy.id().string());
  }

  // A secret the user clears leaves the file, though no keyring took anything.
  Profile legacy = dated("Legacy", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), legacy, {{"proxyPassword", "clear"}, {"wireGuardConfig", "[Interface]"}});
  keychain_.unavailable = true;
  auto store = open();
  Profile cleared = *store->profile(legacy.id());
  cleared.settings.proxyPassword = "";
  store->updateProfile(cleared);
  settle();
  auto document = nlohmann::json::parse(readFile(localDir() / legacy.id().string() / "profile.json").valueOr("{}"));
  EXPECT_FALSE(document["settings"].contains("proxyPassword"));
  EXPECT_EQ(document["settings"]["wireGuardConfig"], "[Interface]");
  keychain_.unavailable = false;
}

// While the secrets are not loaded (the keyring failed at start-up), a
// caller that read them itself puts them in; a secret changed meanwhile
// keeps its change, and a save then writes only what changed.
TEST_F(ProfileManagerTest, TakesSecretsReadByItsCallersWhileUnloaded) {
  Profile work = dated("Work", "2026-01-01T00:00:00Z");
  writeDocument(localDir(), work);
  VPNKeychain secrets(keychain_);
  ASSERT_TRUE(secrets.store(work.id(), VPNKeychain::proxyPassword, "pp").ok());
  ASSERT_TRUE(secrets.store(work.id(), VPNKeychain::chromeEnrollmentToken, "tok").ok());
  WatchedKeychain watched(keychain_);
  watched.locked = true;
  LogCapture log;
  auto store = open(ProfileManager::Environment{executor_, watched, defaults_, &managed_});
  EXPECT_TRUE(log.contains("[Profiles] Could not read the secrets of the profiles: locked for the test"));
  ASSERT_FALSE(store->secretsLoaded(work.id()));
  watched.locked = false;

  Profile edited = *store->profile(work.id());
  edited.settings.chromeEnrollmentToken = "typed";
  store->updateProfile(edited);
  settle();
  EXPECT_EQ(secrets.retrieve(work.id(), VPNKeychain::proxyPassword), "pp") << "an unread secret is never cleared";

  KeychainSnapshot snapshot;
  store->noteSecretReads(work.id(), snapshot);
  EXPECT_EQ(snapshot.wanted().size(), 6u);
  ASSERT_TRUE(snapshot.fill(keychain_).ok());
  Profile copy = work;  // a caller's copy, as its file had it
  store->applySecretReads(copy, snapshot);
  EXPECT_EQ(copy.settings.proxyPassword, "pp");
  EXPECT_EQ(copy.settings.chromeEnrollmentToken, "typed");
  EXPECT_EQ(store->profile(work.id())->settings.proxyPassword, "pp");
  EXPECT_TRUE(store->secretsLoaded(work.id()));
  KeychainSnapshot second;
  store->noteSecretReads(work.id(), second);
  EXPECT_TRUE(second.wanted().empty()) << "loaded secrets are not read again";
  store.reset();

  // Without any Secret Service nothing is stored there: the profiles hold what their files carry.
  keychain_.unavailable = true;
  store = open();
  EXPECT_TRUE(store->secretsLoaded(work.id()));
  EXPECT_EQ(store->profile(work.id())->settings.proxyPassword, "");
  keychain_.unavailable = false;
}

}  // namespace
}  // namespace halcyte
