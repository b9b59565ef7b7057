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

}  // namespace
}  // namespace halcyte
