#include "Platform/keychain/secret_service_keychain.h"

#include <gtest/gtest.h>

#include "Platform/core/uuid.h"

namespace halcyte {
namespace {

// Runs against the real Secret Service that scripts/test starts in a private
// D-Bus session.
class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SecretServiceKeychain::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  }
  SecretServiceKeychain keychain;
  std::string service = "io.halcyte.test." + UUID::random().string();
};

TEST_F(SecretServiceKeychainTest, StoresReplacesListsAndDeletesBinarySecrets) {
  std::string secret("key\0with\xffnul", 12);
  ASSERT_TRUE(keychain.write(service, "alpha", secret));
  EXPECT_EQ(keychain.read(service, "alpha").value(), secret);

  ASSERT_TRUE(keychain.write(service, "alpha", "replaced"));
  ASSERT_TRUE(keychain.write(service, "beta", "other"));
  EXPECT_EQ(keychain.read(service, "alpha").value(), "replaced");
  auto accounts = keychain.accounts(service).value();
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"alpha", "beta"}));  // one item per account

  ASSERT_TRUE(keychain.remove(service, "alpha"));
  ASSERT_TRUE(keychain.remove(service, "alpha"));  // already gone: still fine
  EXPECT_FALSE(keychain.read(service, "alpha").value());
  ASSERT_TRUE(keychain.remove(service, "beta"));
  EXPECT_TRUE(keychain.accounts(service).value().empty());
}

// A name with a NUL would reach the keyring cut at the NUL, so every call
// with a control character in the service or account fails and leaves the
// item of the shorter name alone.
TEST_F(SecretServiceKeychainTest, RefusesNamesWithControlCharactersInsteadOfCuttingThem) {
  ASSERT_TRUE(keychain.write(service, "alice", "real"));
  const std::string nul("alice\0.x", 8);
  for (const std::string& account : {nul, std::string("alice\n"), std::string("alice\x7f"), std::string("alice\xc2\x85")}) {
    EXPECT_FALSE(keychain.write(service, account, "forged").ok());
    EXPECT_FALSE(keychain.writeWithLabel(service, account, "forged", "label").ok());
    EXPECT_FALSE(keychain.read(service, account).ok());
    EXPECT_FALSE(keychain.remove(service, account).ok());
  }
  const std::string cutService = service + std::string("\0.x", 3);
  EXPECT_FALSE(keychain.write(cutService, "alice", "forged").ok());
  EXPECT_FALSE(keychain.read(cutService, "alice").ok());
  EXPECT_FALSE(keychain.accounts(cutService).ok());
  EXPECT_FALSE(keychain.remove(cutService, "alice").ok());
  EXPECT_EQ(keychain.read(service, "alice").value(), "real");
  EXPECT_EQ(keychain.accounts(service).value(), std::vector<std::string>{"alice"});
  // Other characters outside ASCII are names like any other.
  ASSERT_TRUE(keychain.write(service, "\u00e9l\u00e8ve", "accented"));
  EXPECT_EQ(keychain.read(service, "\u00e9l\u00e8ve").value(), "accented");
  ASSERT_TRUE(keychain.remove(service, "\u00e9l\u00e8ve"));
  ASSERT_TRUE(keychain.remove(service, "alice"));
}

}  // namespace
}  // namespace halcyte
