/*
 * Checks VPNKeychain against an in-memory keychain, which can be told to fail writes or to be
 * unavailable. Some checks go to that keychain directly, to see the stored items themselves or to
 * plant bytes that store() is not given here.
 */
#include "SandboxEngine/bridges/vpn_keychain.h"

#include <gtest/gtest.h>

#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

// Parsed from lower case, while the accounts expected below are in upper case.
const UUID kProfile = *UUID::parse("01234567-89ab-cdef-0123-456789abcdef");

// Items live under one service with "<UUID>-<key>" accounts, one item per account, independent per profile.
TEST(VPNKeychain, StoresOneItemPerProfileAndKey) {
  testing::MemoryKeychain keychain;
  VPNKeychain secrets(keychain);
  EXPECT_EQ(VPNKeychain::account(kProfile, VPNKeychain::ikev2PSK), "01234567-89AB-CDEF-0123-456789ABCDEF-ikev2-psk");

  ASSERT_TRUE(secrets.store(kProfile, VPNKeychain::ikev2PSK, "first").ok());
  // The second store must replace the first, leaving one item; the non-ASCII characters show that
  // UTF-8 text comes back unchanged.
  ASSERT_TRUE(secrets.store(kProfile, VPNKeychain::ikev2PSK, "zweite Geheimnis ✓").ok());
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::ikev2PSK), "zweite Geheimnis ✓");
  // Service and account are spelled out here, so a change to either constant or format fails the
  // test instead of orphaning stored items.
  EXPECT_EQ(*keychain.read("io.halcyte.app.vpn", "01234567-89AB-CDEF-0123-456789ABCDEF-ikev2-psk").value(),
            "zweite Geheimnis ✓");

  UUID other = UUID::random();
  ASSERT_TRUE(secrets.store(other, VPNKeychain::ikev2PSK, "theirs").ok());
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::ikev2PSK), "zweite Geheimnis ✓");
  EXPECT_EQ(secrets.retrieve(other, VPNKeychain::ikev2PSK), "theirs");
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::wgConfig), std::nullopt);

  // Storing the empty text removes the item, so the read gives nullopt and not an empty string.
  ASSERT_TRUE(secrets.store(kProfile, VPNKeychain::ikev2PSK, "").ok());
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::ikev2PSK), std::nullopt);
}

// A failed replacement keeps the previous secret and is reported; unreadable or non-UTF-8 items read as none.
TEST(VPNKeychain, FailedReplaceKeepsThePreviousSecret) {
  testing::MemoryKeychain keychain;
  VPNKeychain secrets(keychain);
  ASSERT_TRUE(secrets.store(kProfile, VPNKeychain::openVPNPassword, "old").ok());
  keychain.failWrites = true;
  EXPECT_FALSE(secrets.store(kProfile, VPNKeychain::openVPNPassword, "new").ok());
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::openVPNPassword), "old");

  keychain.failWrites = false;
  // Written past VPNKeychain; the bytes 0xff and 0xfe never occur in valid UTF-8.
  ASSERT_TRUE(keychain.write(VPNKeychain::service, VPNKeychain::account(kProfile, VPNKeychain::ikev2Cert), "\xff\xfe").ok());
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::ikev2Cert), std::nullopt);
  // "old" is still stored, but retrieve() answers none because the read itself fails.
  keychain.unavailable = true;
  EXPECT_EQ(secrets.retrieve(kProfile, VPNKeychain::openVPNPassword), std::nullopt);
}

// deleteAll removes every key of that profile only, also when some are missing.
TEST(VPNKeychain, DeleteAllRemovesOnlyThatProfilesKeys) {
  testing::MemoryKeychain keychain;
  VPNKeychain secrets(keychain);
  UUID other = UUID::random();
  for (const char* key : VPNKeychain::allKeys) ASSERT_TRUE(secrets.store(kProfile, key, "s").ok());
  ASSERT_TRUE(secrets.store(other, VPNKeychain::wgConfig, "keep").ok());
  // Removed beforehand so that deleteAll() meets a missing key on its way.
  ASSERT_TRUE(secrets.remove(kProfile, VPNKeychain::ikev2Password).ok());
  EXPECT_TRUE(secrets.deleteAll(kProfile).ok());
  // Eleven keys and the other profile's one made 12 items; one was removed singly and ten by
  // deleteAll(), leaving 1.
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(secrets.retrieve(other, VPNKeychain::wgConfig), "keep");
  // Nothing of the profile is left now, and that still counts as success.
  EXPECT_TRUE(secrets.deleteAll(kProfile).ok());
}

}  // namespace
}  // namespace halcyte
