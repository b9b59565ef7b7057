#include "SandboxEngine/profiles/profile_file.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

// The file keeps whole seconds; compare profiles created that way.
Profile wholeSeconds(Profile profile) {
  profile.createdAt = std::floor(profile.createdAt);
  return profile;
}

class ProfileFileTest : public ::testing::Test {
 protected:
  Profile profileWithSecrets() {
    ProfileSettings s;
    s.wireGuardConfig = "[Interface]";
    s.ikev2ProxyPassword = "ipp";
    s.openVPNConfig = "client";
    s.proxyPassword = "pp";
    s.chromeEnrollmentToken = "tok";
    s.virusTotalAPIKey = "vt";
    return wholeSeconds(Profile("Secretive", "", std::nullopt, s));
  }

  std::string fileText() { return readFile(file_).valueOr("<missing>"); }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "profile.json";
  testing::MemoryKeychain keychain_;
  VPNKeychain secrets_{keychain_};
};

// The six secrets go to the secret store under the profile's accounts, never into the file, and come back on load.
TEST_F(ProfileFileTest, KeepsSecretsOutOfTheFile) {
  Profile profile = profileWithSecrets();
  ASSERT_TRUE(ProfileFile::save(profile, file_, secrets_).ok());
  for (const char* secret : {"[Interface]", "ipp", "client", "\"pp\"", "tok", "\"vt\""})
    EXPECT_EQ(fileText().find(secret), std::string::npos) << secret;
  EXPECT_EQ(keychain_.itemCount(), 6u);
  EXPECT_EQ(*keychain_.read("io.halcyte.app.vpn", profile.id().string() + "-proxy-password").value(), "pp");
  EXPECT_EQ(*keychain_.read("io.halcyte.app.vpn", profile.id().string() + "-wg-config").value(), "[Interface]");

  auto loaded = ProfileFile::load(file_, secrets_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().description();
  EXPECT_EQ(*loaded, profile);

  // Clearing a secret removes its item.
  profile.settings.virusTotalAPIKey.reset();
  ASSERT_TRUE(ProfileFile::save(profile, file_, secrets_).ok());
  EXPECT_EQ(keychain_.itemCount(), 5u);
}

// A document from an earlier version with a secret in clear is migrated at once: stored, then the file rewritten.
TEST_F(ProfileFileTest, MovesLegacySecretsOutOfTheFileOnLoad) {
  Profile profile("Legacy", "", std::nullopt, ProfileSettings());
  auto json = profile.toJSON();
  json["settings"]["proxyPassword"] = "clear-text";
  json["settings"]["openVPNConfig"] = "from-file";
  ASSERT_TRUE(writeFileAtomically(file_, json.dump(2)).ok());
  ASSERT_TRUE(secrets_.store(profile.id(), VPNKeychain::openVPNConfig, "from-store").ok());

  auto loaded = ProfileFile::load(file_, secrets_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->settings.proxyPassword, "clear-text");
  EXPECT_EQ(loaded->settings.openVPNConfig, "from-store");  // the stored secret wins
  EXPECT_EQ(fileText().find("clear-text"), std::string::npos);
  EXPECT_EQ(fileText().find("from-file"), std::string::npos);
  EXPECT_EQ(secrets_.retrieve(profile.id(), VPNKeychain::proxyPassword), "clear-text");
}

// A secret the document names as cleared is never taken from the store's
// stale item. Moving the file's clear secrets keeps naming it while its item
// cannot be removed, and stops once the item is gone.
TEST_F(ProfileFileTest, NeverTakesAClearedSecretFromTheStore) {
  Profile profile("Legacy", "", std::nullopt, ProfileSettings());
  auto json = profile.toJSON();
  json["settings"]["wireGuardConfig"] = "[Interface]";
  json["clearedSecrets"] = {"proxyPassword"};
  ASSERT_TRUE(writeFileAtomically(file_, json.dump(2)).ok());
  ASSERT_TRUE(secrets_.store(profile.id(), VPNKeychain::proxyPassword, "stale").ok());
  const std::string original = fileText();

  for (bool removes : {false, true}) {
    SCOPED_TRACE(removes ? "the store removes the item" : "the store keeps the item");
    ASSERT_TRUE(writeFileAtomically(file_, original).ok());
    keychain_.failRemovals = !removes;
    auto loaded = ProfileFile::load(file_, secrets_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->settings.proxyPassword, "");
    EXPECT_EQ(loaded->settings.wireGuardConfig, "[Interface]");
    auto rewritten = ProfileFile::read(file_);
    ASSERT_TRUE(rewritten.ok());
    EXPECT_FALSE(rewritten->carriesSecrets);
    EXPECT_EQ(rewritten->cleared.count(SecretSetting::proxyPassword), removes ? 0u : 1u);
    EXPECT_EQ(secrets_.retrieve(profile.id(), VPNKeychain::proxyPassword),
              removes ? std::nullopt : std::optional<std::string>("stale"));
  }
}

// When the secret store refuses a secret, the file is not rewritten, so the secret is never lost.
TEST_F(ProfileFileTest, LeavesTheFileWhenASecretCannotBeStored) {
  Profile profile("Legacy", "", std::nullopt, ProfileSettings());
  auto json = profile.toJSON();
  json["settings"]["proxyPassword"] = "clear-text";
  ASSERT_TRUE(writeFileAtomically(file_, json.dump(2)).ok());
  std::string before = fileText();
  keychain_.failWrites = true;

  LogCapture log;
  auto loaded = ProfileFile::load(file_, secrets_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->settings.proxyPassword, "clear-text");
  EXPECT_EQ(fileText(), before);
  EXPECT_TRUE(log.contains("[Profiles] Failed to move the secrets of 'Legacy'"));

  loaded->name = "Renamed";
  auto saved = ProfileFile::save(*loaded, file_, secrets_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, ProfileFile::SaveFailure::Kind::secretNotStored);
  EXPECT_EQ(fileText(), before);
}

// Without a secret store, a profile that holds no secrets still saves.
TEST_F(ProfileFileTest, SavesSecretFreeProfilesWithoutASecretStore) {
  keychain_.unavailable = true;
  Profile profile = wholeSeconds(Profile("Plain", "", ProfileColor::red, ProfileSettings()));
  ASSERT_TRUE(ProfileFile::save(profile, file_, secrets_).ok());
  auto loaded = ProfileFile::load(file_, secrets_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, profile);
}

// A corrupt document is reported and left on disk as it was.
TEST_F(ProfileFileTest, LeavesCorruptDocumentsUntouched) {
  ASSERT_TRUE(writeFileAtomically(file_, R"({"id": "nope", "name": "x"})").ok());
  auto loaded = ProfileFile::load(file_, secrets_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, ProfileFile::LoadFailure::Kind::undecodable);
  EXPECT_EQ(fileText(), R"({"id": "nope", "name": "x"})");
  EXPECT_EQ(ProfileFile::load(dir_ / "missing.json", secrets_).error().kind,
            ProfileFile::LoadFailure::Kind::unreadable);
}

}  // namespace
}  // namespace halcyte
