/*
 * Checks that a handler runs once however many copies or threads cancel the token.
 */
#include "Platform/core/cancellation_token.h"

#include <gtest/gtest.h>

#include <thread>

namespace halcyte {
namespace {

TEST(CancellationTokenTest, HandlersRunOnceAndCopiesShareTheState) {
  CancellationToken token;
  CancellationToken copy = token;
  int calls = 0;
  token.onCancel([&] { ++calls; });
  auto removed = token.onCancel([&] { calls += 100; });
  token.removeHandler(removed);
  std::thread([copy] { copy.cancel(); }).join();
  // The second cancel finds the flag set and runs nothing; the removed handler would have brought
  // calls to 101.
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(calls, 1);
  token.onCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(CancellationToken::none().isCancelled());
}

}  // namespace
}  // namespace halcyte
