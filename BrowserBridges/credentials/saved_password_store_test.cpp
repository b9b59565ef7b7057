/*
 * Exercises SavedPasswordStore against two keyrings: the session's real Secret Service, which
 * shows what is really stored and matched, and an in-memory keychain whose contents and failures
 * the tests set directly. The tests on the real service skip when none is available, work under a
 * random site name so that runs do not meet, and remove their items at the end. Items are planted
 * both through the store and straight into the keychain, because save() itself writes only
 * lower-case keys and UTF-8 passwords.
 */
#include "BrowserBridges/credentials/saved_password_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "Platform/core/uuid.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

// Another program's schema with the same attribute names.
const SecretSchema* otherSchema() {
  // The entry with a null name ends the attribute list. With SECRET_SCHEMA_NONE libsecret matches
  // on the schema's name as well, which is all that tells these items from the store's.
  static const SecretSchema value = {"org.example.OtherPasswords",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SecretSchemaAttributeType(0)}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// The labels of the items under `service` in our schema.
std::vector<std::string> labels(const std::string& service) {
  // Since the schema's name takes part in the match, an item stored through otherSchema() under
  // the same service is left out of the result.
  static const SecretSchema ours = {"io.halcyte.GenericPassword",
                                    SECRET_SCHEMA_NONE,
                                    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SecretSchemaAttributeType(0)}},
                                    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The table has no destroy functions, so it only borrows the literal and the buffer of
  // `service`; the unref below frees neither.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  // SECRET_SEARCH_ALL asks for every match instead of the first. No error is collected: a failed
  // search yields a null list and so an empty result, which the caller's comparison reports.
  GList* items = secret_password_searchv_sync(&ours, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attributes);
  std::vector<std::string> out;
  for (GList* it = items; it; it = it->next) {
    // The label is a fresh copy that must be freed here. An item without one is recorded as empty
    // text, so it still counts.
    gchar* label = secret_retrievable_get_label(static_cast<SecretRetrievable*>(it->data));
    out.emplace_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

// On the real keyring of the test session's Secret Service.
TEST(SavedPasswordStore, KeepsOneLabelledItemPerLoginOnTheKeyring) {
  if (!SecretServiceKeychain::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  SecretServiceKeychain keychain;
  SavedPasswordStore store(keychain);
  std::string domain = "site-" + UUID::random().string() + ".example";
  std::string service = SavedPasswordStore::service(domain);

  // Same service, other schema: if the keychain went by the attributes alone, "mallory" would turn
  // up in the search below.
  ASSERT_TRUE(secret_password_store_sync(otherSchema(), SECRET_COLLECTION_DEFAULT, "not ours", "foreign", nullptr,
                                         nullptr, "service", service.c_str(), "account", "mallory", nullptr));
  ASSERT_TRUE(store.save(domain, "alice", "first"));
  // The second save has to replace the first: only "second" may be found, and two labels in all,
  // not three.
  ASSERT_TRUE(store.save(domain, "alice", "second"));
  ASSERT_TRUE(store.save(domain, "bob", "b\u00e9"));
  auto found = store.search(domain);
  // The search returns the keyring's order, which the test does not rely on.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"alice", "second"}, {"bob", "b\u00e9"}}));
  EXPECT_EQ(labels(service), (std::vector<std::string>{"Halcyte Saved Password", "Halcyte Saved Password"}));

  ASSERT_TRUE(keychain.remove(service, "alice"));
  ASSERT_TRUE(keychain.remove(service, "bob"));
  secret_password_clear_sync(otherSchema(), nullptr, nullptr, "service", service.c_str(), nullptr);
}

// Host names are case-insensitive: a save under any spelling is found under
// every other, and an item kept under an older spelling is still offered,
// once per login.
TEST(SavedPasswordStore, OneSiteWhateverItsLetterCase) {
  testing::MemoryKeychain keychain;
  SavedPasswordStore store(keychain);
  ASSERT_TRUE(store.save("Shop.Example.COM", "alice", "pw"));
  EXPECT_EQ(SavedPasswordStore::service("Shop.Example.COM"), "io.halcyte.saved-password.shop.example.com");
  ASSERT_TRUE(keychain.read("io.halcyte.saved-password.shop.example.com", "alice").value());
  // These go past the store, which would put them under the lower-case key. "alice" now exists
  // twice, and the value under the lower-case key, "pw", has to win.
  ASSERT_TRUE(keychain.write("io.halcyte.saved-password.SHOP.example.com", "bob", "old"));
  ASSERT_TRUE(keychain.write("io.halcyte.saved-password.SHOP.example.com", "alice", "older"));
  ASSERT_TRUE(keychain.write("io.halcyte.saved-password.Shop.Example.Com", "carol", "oldest"));
  // Two near misses that share the prefix: in lower case they end in ".com.evil" and ".org", so
  // comparing the whole key drops them.
  ASSERT_TRUE(keychain.write("io.halcyte.saved-password.shop.example.com.evil", "mallory", "x"));
  ASSERT_TRUE(keychain.write("io.halcyte.saved-password.SHOP.example.org", "dave", "y"));
  using Found = std::vector<std::pair<std::string, std::string>>;
  // The order follows from search(): the lower-case key is read first, then the other spellings in
  // byte order, where "SHOP" sorts before "Shop".
  const Found all = {{"alice", "pw"}, {"bob", "old"}, {"carol", "oldest"}};
  for (const char* spelling : {"shop.example.com", "SHOP.example.com", "Shop.Example.Com", "sHoP.eXaMpLe.CoM"}) {
    EXPECT_EQ(store.search(spelling), all) << spelling;
  }
}

// The Secret Service matches attributes exactly: an item kept under an older
// spelling of the site is found through the keyring's own list.
TEST(SavedPasswordStore, FindsAnOlderSpellingOnTheKeyring) {
  if (!SecretServiceKeychain::available()) GTEST_SKIP() << "no Secret Service on this session bus";
  SecretServiceKeychain keychain;
  SavedPasswordStore store(keychain);
  std::string domain = "site-" + UUID::random().string() + ".example";
  // Swaps the leading "site-" for "Site-" and keeps the rest, so the two names differ in one
  // letter's case.
  std::string older = std::string(SavedPasswordStore::kServicePrefix) + "Site-" + domain.substr(5);
  ASSERT_TRUE(keychain.write(older, "alice", "kept"));
  auto listed = keychain.services(older);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{older});
  EXPECT_EQ(store.search(domain), (std::vector<std::pair<std::string, std::string>>{{"alice", "kept"}}));
  ASSERT_TRUE(keychain.remove(older, "alice"));
}

TEST(SavedPasswordStore, FailuresAreEmptyOrFalse) {
  testing::MemoryKeychain keychain;
  SavedPasswordStore store(keychain);
  ASSERT_TRUE(store.save("example.com", "alice", "pw"));
  // The byte 0xff never occurs in UTF-8, so save() returns before it reaches the keyring and "pw"
  // stays, as the search below shows.
  EXPECT_FALSE(store.save("example.com", "alice", "\xff"));  // not UTF-8
  // Planted directly because save() would refuse it. One unreadable password is skipped without
  // spoiling the rest of the result.
  ASSERT_TRUE(keychain.write(SavedPasswordStore::service("example.com"), "binary", "\xfe"));
  EXPECT_EQ(store.search("example.com"), (std::vector<std::pair<std::string, std::string>>{{"alice", "pw"}}));
  keychain.failWrites = true;
  EXPECT_FALSE(store.save("example.com", "alice", "new"));
  // Now listing the accounts fails, so the result is empty although "alice" is still stored.
  keychain.unavailable = true;
  EXPECT_TRUE(store.search("example.com").empty());
}

}  // namespace
}  // namespace halcyte
