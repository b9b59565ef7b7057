/*
 * Exercises the install record store against a temporary folder and an in-memory keychain, so that
 * files and items can be inspected or planted behind the store's back. The fixture tests write
 * through the store and then read back through it, from the record files or from the keychain,
 * covering order, name collisions, pinning, the machine key, tokens and deletion. The migration
 * tests instead lay out the legacy files first and use the store only in forked children, because
 * the move happens once per process and storage root. A child reports a single pass or fail
 * through its exit status, which the parent compares with 0.
 */
#include "SandboxEngine/managed/install_identity_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Platform/core/iso8601.h"
#include "Platform/core/paths.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {
namespace fs = std::filesystem;

// Builds a complete record without a pin. Only the id and the enrolment time vary, so two calls
// with equal arguments compare equal, which the load checks rely on. The time must be one that
// parseISO8601 accepts, since its result is dereferenced here.
InstallIdentity record(std::string installId, const char* enrolledAt = "2026-03-01T10:00:00Z") {
  return InstallIdentity{installId, "acme", "u-1", "ada@acme.test", "https://cp.acme.test/api/", *parseISO8601(enrolledAt),
                         "Ada's laptop", std::nullopt};
}

// Members are constructed in declaration order, and the store takes the folder's path and a
// reference to the keychain, so both must stay declared above it.
class InstallIdentityStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::MemoryKeychain keychain;
  InstallIdentityStore store{dir.path(), keychain};
  // Spelled out by hand instead of calling installsDir(), which would create the folder and run
  // the migration, so that the directory check below proves something about the store.
  fs::path installs() const { return dir / "managed/installs"; }
};

TEST_F(InstallIdentityStoreTest, SavesAndLoadsRecordsOldestFirst) {
  // Even a read on an empty root creates the records folder, as the next check confirms.
  EXPECT_TRUE(store.loadAll().empty());
  EXPECT_TRUE(fs::is_directory(installs()));

  // The latest enrolment is saved first, so the expected order cannot come from the order of
  // saving. The other two share the default time, and the checks leave open which of them comes
  // first.
  ASSERT_TRUE(store.save(record("late", "2026-03-02T00:00:00Z")).ok());
  ASSERT_TRUE(store.save(record("b-same")).ok());
  ASSERT_TRUE(store.save(record("a-same")).ok());
  auto all = store.loadAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].installId, "late");
  // Compares the time and not the id, because two records tie for oldest.
  EXPECT_EQ(store.load()->enrolledAt, *parseISO8601("2026-03-01T10:00:00Z"));
  EXPECT_EQ(store.load("late"), record("late", "2026-03-02T00:00:00Z"));

  // The file: sorted keys, escaped slashes, whole seconds.
  std::string text = *readFile(installs() / "install-late.json");
  EXPECT_NE(text.find(R"("serverURL": "https:\/\/cp.acme.test\/api\/")"), std::string::npos) << text;
  EXPECT_LT(text.find("deviceName"), text.find("enrolledAt"));
  EXPECT_LT(text.find("userEmail"), text.find("userId"));

  // The file keeps whole seconds, so 10:00:00.5 comes back as 10:00:00 and the loaded record no
  // longer equals the one in memory.
  auto fractional = record("frac");
  fractional.enrolledAt += 0.5;
  ASSERT_TRUE(store.save(fractional).ok());
  EXPECT_EQ(store.load("frac")->enrolledAt, *parseISO8601("2026-03-01T10:00:00Z"));
  EXPECT_NE(store.load("frac"), fractional);
}

// Ids become file names one "_" per unsafe scalar; the token account keeps the raw id.
TEST_F(InstallIdentityStoreTest, SanitisesFileNamesButNotAccounts) {
  EXPECT_EQ(InstallIdentityStore::sanitizedInstallId("org/1"), "org_1");
  // U+00E9 takes two UTF-8 bytes but is one scalar, so it yields one underscore, not two.
  EXPECT_EQ(InstallIdentityStore::sanitizedInstallId("a\u00e9b.c-d_e"), "a_b.c-d_e");
  // The four-byte emoji, the slash and the backslash each become one underscore while the dots
  // stay, which gives "_.._x_".
  EXPECT_EQ(InstallIdentityStore::sanitizedInstallId("\U0001F600../x\\"), "_.._x_");
  ASSERT_TRUE(store.save(record("org/1")).ok());
  ASSERT_TRUE(store.storeInstallToken("secret", "org/1").ok());
  EXPECT_TRUE(fs::exists(installs() / "install-org_1.json"));
  EXPECT_EQ(*keychain.read(InstallIdentityStore::keychainService, "install-token-org/1"), "secret");
  EXPECT_EQ(store.loadInstallToken("org/1"), "secret");
  EXPECT_EQ(fs::directory_iterator(dir.path() / "managed").operator*().path().filename(), "installs");
}

// Ids that sanitise alike never read or overwrite each other's record.
TEST_F(InstallIdentityStoreTest, KeepsCollidingIdsApart) {
  // Both "a/1" and "a_1" map to install-a_1.json, so the store has to compare the id inside the
  // file before it reads, replaces or deletes it.
  ASSERT_TRUE(store.save(record("a/1")).ok());
  auto other = store.save(record("a_1"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, InstallIdentityError::Kind::conflictingRecord);
  EXPECT_EQ(store.load("a_1"), std::nullopt);
  EXPECT_EQ(store.load("a/1")->installId, "a/1");
  store.remove("a_1");
  EXPECT_TRUE(store.load("a/1").has_value());
}

TEST_F(InstallIdentityStoreTest, SkipsFilesThatAreNotWholeRecords) {
  // No store call has run yet in this test, so the folder has to be made before files are planted
  // in it.
  fs::create_directories(installs());
  auto bad = [&](const std::string& name, const std::string& text) { ASSERT_TRUE(writeFileAtomically(installs() / name, text)); };
  std::string good = record("ok").encoded();
  // Swaps the first occurrence of a fragment of the encoded record. The fragment must match the
  // encoded text exactly, hence the escaped slashes below; if it were not found, replace would
  // throw.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // This file and the next hold a whole record, so only their names exclude them: one lacks the
  // "install-" prefix, the other has an upper-case extension. Were either accepted, the count
  // below would exceed one.
  bad("install.json", good);
  bad("install-x.JSON", good);
  // Fractional seconds are refused on reading, although save() accepts a fractional time and drops
  // the fraction.
  bad("install-frac.json", replaced("10:00:00Z", "10:00:00.250Z"));
  bad("install-url.json", replaced("https:\\/\\/cp.acme.test\\/api\\/", "not a url"));
  bad("install-missing.json", replaced("\"userId\"", "\"userID\""));
  bad("install-pin.json", replaced("\"userId\"", "\"pinnedSigningKey\": \"AAAA\", \"x\""));
  bad("install-json.json", "{");
  bad("install-ok.json", good);
  auto all = store.loadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].installId, "ok");
  EXPECT_EQ(store.load("frac"), std::nullopt);
}

// The organisation's key is pinned once and never replaced, and a record
// written without the pin keeps it.
TEST_F(InstallIdentityStoreTest, PinsTheSigningKeyOnFirstUse) {
  auto key = Ed25519PrivateKey::generate().publicKey();
  auto otherKey = Ed25519PrivateKey::generate().publicKey();
  // The pin is part of the record, so there is nothing to attach it to before the first save.
  EXPECT_EQ(store.pinSigningKey("acme-1", key).error().kind, InstallIdentityError::Kind::notFound);
  ASSERT_TRUE(store.save(record("acme-1")).ok());
  EXPECT_EQ(store.pinnedSigningKey("acme-1"), std::nullopt);
  ASSERT_TRUE(store.pinSigningKey("acme-1", key).ok());
  EXPECT_TRUE(store.pinSigningKey("acme-1", key).ok());
  EXPECT_EQ(store.pinSigningKey("acme-1", otherKey).error().kind, InstallIdentityError::Kind::signingKeyChanged);
  EXPECT_EQ(store.pinnedSigningKey("acme-1")->raw(), key.raw());

  // A fresh record carries no pin; saving it must change the device name and still keep the stored
  // key.
  auto renamed = record("acme-1");
  renamed.deviceName = "New name";
  ASSERT_TRUE(store.save(renamed).ok());
  EXPECT_EQ(store.pinnedSigningKey("acme-1")->raw(), key.raw());
  renamed.pinnedSigningKey = otherKey.raw();
  EXPECT_FALSE(store.save(renamed).ok());
  EXPECT_EQ(store.pinnedSigningKey("acme-1")->raw(), key.raw());
  EXPECT_EQ(store.load("acme-1")->deviceName, "New name");
}

TEST_F(InstallIdentityStoreTest, KeepsOneMachineKeyAndTheTokens) {
  EXPECT_EQ(store.loadX25519Key().error().kind, InstallIdentityError::Kind::notFound);
  auto key = store.ensureX25519Key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(store.ensureX25519Key()->raw(), key->raw());
  EXPECT_EQ(store.loadX25519Key()->publicKeyHex(), key->publicKeyHex());
  EXPECT_EQ(*keychain.read(InstallIdentityStore::keychainService, "x25519-private"), key->raw());  // 32 raw bytes
  std::string hex = key->publicKeyHex();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A stored item of the wrong length is reported and left as it is. Generating a new key over it
  // would change the machine's public key without notice.
  ASSERT_TRUE(keychain.write(InstallIdentityStore::keychainService, "x25519-private", "short").ok());
  EXPECT_EQ(store.ensureX25519Key().error().kind, InstallIdentityError::Kind::invalidKey);
  EXPECT_EQ(*keychain.read(InstallIdentityStore::keychainService, "x25519-private"), "short");

  ASSERT_TRUE(store.storeInstallToken("t1", "i").ok());
  ASSERT_TRUE(store.storeInstallToken("t2", "i").ok());
  EXPECT_EQ(store.loadInstallToken("i"), "t2");
  // The bytes FF and FE never occur in UTF-8, so the item exists but yields no token.
  ASSERT_TRUE(keychain.write(InstallIdentityStore::keychainService, "install-token-bad", "\xff\xfe").ok());
  EXPECT_EQ(store.loadInstallToken("bad"), std::nullopt);
  keychain.failWrites = true;
  auto failed = store.storeInstallToken("t3", "i");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, InstallIdentityError::Kind::keychainFailure);
  // The error names the account, and so the install, but must not contain the token itself.
  EXPECT_EQ(failed.error().operation, "store install-token-i");
  EXPECT_EQ(failed.error().description().find("t3"), std::string::npos);
}

TEST_F(InstallIdentityStoreTest, RemoveAndDestroyDeleteFilesAndItems) {
  ASSERT_TRUE(store.save(record("one")).ok());
  ASSERT_TRUE(store.save(record("two")).ok());
  ASSERT_TRUE(store.storeInstallToken("t1", "one").ok());
  ASSERT_TRUE(store.storeInstallToken("t2", "two").ok());
  // Plants a token whose record file is an empty object, to show which tokens destroy() reaches.
  ASSERT_TRUE(store.storeInstallToken("orphan", "undecodable").ok());
  ASSERT_TRUE(writeFileAtomically(installs() / "install-undecodable.json", "{}"));
  ASSERT_TRUE(store.ensureX25519Key().ok());
  store.remove("one");
  EXPECT_EQ(store.load("one"), std::nullopt);
  EXPECT_EQ(store.loadInstallToken("one"), std::nullopt);
  EXPECT_EQ(store.loadInstallToken("two"), "t2");

  store.destroy();
  EXPECT_EQ(store.loadInstallToken("two"), std::nullopt);
  EXPECT_FALSE(store.loadX25519Key().ok());
  EXPECT_EQ(store.loadInstallToken("undecodable"), "orphan");  // its record never decoded
  EXPECT_TRUE(store.loadAll().empty());
}

// The legacy layout moves over at the first use in a process and only then.
// Each case runs in a child process, whose migration flag starts unset.
int inChild(const std::function<bool()>& body) {
  // The child starts with a copy of the parent's memory. The parent must therefore not use a store
  // on the same root before forking, or the child would inherit a migration already marked as
  // done.
  pid_t pid = fork();
  // _exit skips destructors and exit handlers, so the child's copy of the TempDir does not clean
  // up the folder the parent still needs. Expectations failing in the child would not reach the
  // parent, which is why the body returns a bool.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which also differs from the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallIdentityMigration, MovesTheLegacyRecordOncePerProcess) {
  testing::TempDir dir;
  fs::create_directories(dir / "managed");
  std::string legacy = record("org/7").encoded();
  ASSERT_TRUE(writeFileAtomically(dir / "managed/install.json", legacy));
  EXPECT_EQ(inChild([&] {
              // Lives in the child's memory only, so the items have to be planted and checked
              // inside the child.
              testing::MemoryKeychain keychain;
              (void)keychain.write(InstallIdentityStore::keychainService, "install-token", "legacy-token");
              InstallIdentityStore store(dir.path(), keychain);
              // First uses from several threads at once migrate exactly once.
              std::vector<std::thread> threads;
              for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)store.loadAll(); });
              for (auto& t : threads) t.join();
              // Compares the whole text, so the record must arrive unchanged; a missing file reads
              // as "" and fails. The id "org/7" gives the file name install-org_7.json, while its
              // token account keeps the slash.
              bool moved = readFile(dir / "managed/installs/install-org_7.json").valueOr("") == legacy &&
                           !fs::exists(dir / "managed/install.json") &&
                           store.loadInstallToken("org/7") == "legacy-token" &&
                           !keychain.read(InstallIdentityStore::keychainService, "install-token")->has_value();
              // A legacy file appearing later in the same process stays put.
              (void)writeFileAtomically(dir / "managed/install.json", record("again").encoded());
              // A second store on the same root shows that the once-only rule belongs to the
              // process and root, not to the object.
              InstallIdentityStore second(dir.path(), keychain);
              return moved && second.loadAll().size() == 1 && fs::exists(dir / "managed/install.json");
            }),
            0);
}

TEST(InstallIdentityMigration, LeavesAnUndecodableLegacyRecordForTheNextProcess) {
  testing::TempDir dir;
  fs::create_directories(dir / "managed");
  // The id is a number where a string is expected, so the record does not decode and gives no id
  // to move the token to.
  ASSERT_TRUE(writeFileAtomically(dir / "managed/install.json", "{\"installId\": 1}"));
  EXPECT_EQ(inChild([&] {
              testing::MemoryKeychain keychain;
              (void)keychain.write(InstallIdentityStore::keychainService, "install-token", "t");
              InstallIdentityStore store(dir.path(), keychain);
              // loadAll() has to come first, as it triggers the migration attempt; the record and
              // the token must both still be in their old places afterwards.
              return store.loadAll().empty() && fs::exists(dir / "managed/install.json") &&
                     keychain.read(InstallIdentityStore::keychainService, "install-token")->has_value();
            }),
            0);
  // The next process finds it repaired and migrates it.
  ASSERT_TRUE(writeFileAtomically(dir / "managed/install.json", record("fixed").encoded()));
  EXPECT_EQ(inChild([&] {
              testing::MemoryKeychain keychain;
              // This keychain holds no legacy token, so the record must move even without one.
              InstallIdentityStore store(dir.path(), keychain);
              return store.load("fixed").has_value() && !fs::exists(dir / "managed/install.json");
            }),
            0);
}

}  // namespace
}  // namespace halcyte
