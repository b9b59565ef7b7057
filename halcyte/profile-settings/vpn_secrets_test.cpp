/*
 * Checks change tracking, saving and rollback in VPNSecrets, first on an in-memory keychain and
 * then on the Secret Service if the session has one. The fixture stores three items and builds the
 * secrets from the same values, so the two sides start in agreement and later differences come
 * from the edits. Failures come from switches on the in-memory keychain and from a wrapper that
 * refuses a single key.
 */
#include "halcyte/profile-settings/vpn_secrets.h"

#include <gtest/gtest.h>

#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

using Secret = VPNSecrets::Secret;

// These values must match what SetUp stores. The pre-shared key and the passphrase stay empty,
// which corresponds to having no item.
ProfileSettingsInputs::Secrets preloaded() {
  ProfileSettingsInputs::Secrets secrets;
  secrets.ikev2Password = "old-password";
  secrets.ikev2CertData = "Y2VydA==";
  secrets.ikev2CertName = "Imported";
  secrets.openVPNPassword = "ovpn";
  return secrets;
}

// GoogleTest builds a new fixture for each test, so the keychain and the profile ID are not shared
// between tests.
struct VPNSecretsTest : ::testing::Test {
  void SetUp() override {
    VPNKeychain store(keychain);
    ASSERT_TRUE(store.store(profile, VPNKeychain::ikev2Password, "old-password"));
    ASSERT_TRUE(store.store(profile, VPNKeychain::ikev2Cert, "Y2VydA=="));
    ASSERT_TRUE(store.store(profile, VPNKeychain::openVPNPassword, "ovpn"));
  }
  std::optional<std::string> stored(const char* key) { return VPNKeychain(keychain).retrieve(profile, key); }

  testing::MemoryKeychain keychain;
  UUID profile = UUID::random();
  VPNSecrets secrets{preloaded()};
};

TEST_F(VPNSecretsTest, EditsStayInThePanelUntilSave) {
  EXPECT_FALSE(secrets.hasChanges());
  // The four edits cover replacing (password, certificate), removing (OpenVPN password) and adding
  // (pre-shared key); the passphrase is left alone.
  secrets.set(Secret::ikev2Password, "new-password");
  secrets.set(Secret::openVPNPassword, "");
  secrets.set(Secret::ikev2PSK, "psk");
  secrets.setCertificate("bmV3", "client.p12");
  EXPECT_EQ(secrets.certName(), "client.p12");
  EXPECT_TRUE(secrets.hasChanges());
  EXPECT_EQ(stored(VPNKeychain::ikev2Password), "old-password") << "nothing is written before Save";
  // These are the three items from SetUp; a pre-shared key written too early would make it four.
  EXPECT_EQ(keychain.itemCount(), 3u);

  ASSERT_TRUE(secrets.save(keychain, profile));
  EXPECT_EQ(stored(VPNKeychain::ikev2Password), "new-password");
  EXPECT_EQ(stored(VPNKeychain::ikev2PSK), "psk");
  EXPECT_EQ(stored(VPNKeychain::ikev2Cert), "bmV3");
  EXPECT_EQ(stored(VPNKeychain::openVPNPassword), std::nullopt) << "an emptied field removes the item";
  EXPECT_EQ(stored(VPNKeychain::ikev2CertPass), std::nullopt);
  EXPECT_FALSE(secrets.hasChanges());

  // Only changed secrets are written: with the keyring refusing writes, an unchanged Save still succeeds.
  keychain.failWrites = true;
  EXPECT_TRUE(secrets.save(keychain, profile));
}

TEST_F(VPNSecretsTest, AFailingKeyringLosesNothing) {
  secrets.set(Secret::ikev2Password, "new-password");
  keychain.failWrites = true;
  auto result = secrets.save(keychain, profile);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, KeychainError::failed);
  // The refused write was the first one, so there was nothing to roll back yet.
  EXPECT_EQ(stored(VPNKeychain::ikev2Password), "old-password");
  EXPECT_TRUE(secrets.hasChanges()) << "the edit stays for another try";
  EXPECT_EQ(secrets.value(Secret::ikev2Password), "new-password");

  // A failure after an earlier secret was written puts that one back.
  keychain.failWrites = false;
  // A separate object is used because the fixture's one still carries its failed edit. save() goes
  // through the secrets in the order of VPNSecrets::all, which puts the IKEv2 password first and
  // the OpenVPN password last.
  VPNSecrets two{preloaded()};
  two.set(Secret::ikev2Password, "first");   // written first
  two.set(Secret::openVPNPassword, "second");  // then refused
  keychain.unavailable = false;
  struct FailSecond final : Keychain {
    explicit FailSecond(Keychain& inner) : inner(inner) {}
    Result<std::optional<std::string>, KeychainFailure> read(const std::string& s, const std::string& a) override {
      return inner.read(s, a);
    }
    Result<void, KeychainFailure> write(const std::string& s, const std::string& a, const std::string& v) override {
      // The account is matched by its ending, so the test need not know what precedes the key.
      // Everything else reaches the inner keychain, including the write that restores the first
      // password.
      if (a.ends_with(VPNKeychain::openVPNPassword)) return fail(KeychainFailure{KeychainError::locked, "locked"});
      return inner.write(s, a, v);
    }
    Result<void, KeychainFailure> remove(const std::string& s, const std::string& a) override {
      return inner.remove(s, a);
    }
    Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& s) override {
      return inner.accounts(s);
    }
    Keychain& inner;
  } failing(keychain);
  ASSERT_FALSE(two.save(failing, profile));
  // The item briefly held "first" before the rollback wrote the saved value again.
  EXPECT_EQ(stored(VPNKeychain::ikev2Password), "old-password");
  EXPECT_EQ(stored(VPNKeychain::openVPNPassword), "ovpn");

  keychain.unavailable = true;
  // Both edits are still pending after the failed save, so this call has something to write and
  // meets the unavailable keychain; without changes it would succeed untouched.
  auto unavailable = two.save(keychain, profile);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().error, KeychainError::unavailable);
}

TEST(VPNSecretsSecretService, RoundTripsThroughTheRealKeyring) {
  if (!SecretServiceKeychain::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  SecretServiceKeychain keychain;
  // A random ID keeps the test's item apart from real profiles in the user's keyring.
  UUID profile = UUID::random();
  VPNSecrets secrets;
  secrets.set(Secret::ikev2PSK, "shared secret \u00e9");
  ASSERT_TRUE(secrets.save(keychain, profile));
  EXPECT_EQ(VPNKeychain(keychain).retrieve(profile, VPNKeychain::ikev2PSK), "shared secret \u00e9");
  // Saving an empty value tests removal and also takes the test's item out of the keyring.
  secrets.set(Secret::ikev2PSK, "");
  ASSERT_TRUE(secrets.save(keychain, profile));
  EXPECT_EQ(VPNKeychain(keychain).retrieve(profile, VPNKeychain::ikev2PSK), std::nullopt);
}

}  // namespace
}  // namespace halcyte
