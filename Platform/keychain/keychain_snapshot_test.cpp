#include "Platform/keychain/keychain_snapshot.h"

#include <gtest/gtest.h>

#include "testing/memory_keychain.h"

namespace halcyte {
namespace {

using Item = KeychainSnapshot::Item;

// Code that reads "a" twice and "b" once: the first pass notes each item
// once, the second gets the store's answers, a missing item stays missing.
TEST(KeychainSnapshot, NotesTheItemsAskedForThenAnswersFromTheStore) {
  testing::MemoryKeychain store;
  ASSERT_TRUE(store.write("svc", "a", "alpha"));
  KeychainSnapshot snapshot;
  auto pass = [&] {
    std::vector<std::string> seen;
    for (const char* account : {"a", "b", "a"}) {
      auto secret = snapshot.read("svc", account);
      seen.push_back(secret && *secret ? **secret : "-");
    }
    return seen;
  };
  EXPECT_EQ(pass(), (std::vector<std::string>{"-", "-", "-"}));
  EXPECT_EQ(snapshot.wanted(), (std::vector<Item>{{"svc", "a"}, {"svc", "b"}}));

  ASSERT_TRUE(snapshot.fill(store));
  EXPECT_TRUE(snapshot.wanted().empty());
  EXPECT_EQ(pass(), (std::vector<std::string>{"alpha", "-", "alpha"}));
  EXPECT_TRUE(snapshot.wanted().empty());  // a missing item read from the store is not wanted again
  EXPECT_FALSE(snapshot.write("svc", "a", "x"));
}

TEST(KeychainSnapshot, FillReturnsTheStoresFailure) {
  testing::MemoryKeychain store;
  store.unavailable = true;
  KeychainSnapshot snapshot;
  (void)snapshot.read("svc", "a");
  auto filled = snapshot.fill(store);
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().error, KeychainError::unavailable);
  EXPECT_EQ(snapshot.wanted(), (std::vector<Item>{{"svc", "a"}}));
}

}  // namespace
}  // namespace halcyte
