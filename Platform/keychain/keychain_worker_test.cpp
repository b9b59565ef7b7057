#include "Platform/keychain/keychain_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using StringResult = Result<std::string, KeychainFailure>;

// Runs the fake loop until `done` holds: the worker's results arrive as posts
// from its own thread.
template <class Done>
void runUntil(testing::FakeMainExecutor& executor, Done done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    executor.runPending();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(KeychainWorker, RunsCallsInOrderOffTheMainThreadAndResumesOnIt) {
  testing::FakeMainExecutor executor;
  KeychainWorker worker;
  std::vector<std::string> results;
  bool allOnMain = true;
  for (int i = 0; i < 3; ++i) {
    worker.run<std::string>(
        executor,
        [&executor, i]() -> StringResult {
          if (executor.isMainThread()) return fail(KeychainFailure{KeychainError::failed, "ran on the main thread"});
          if (i == 1) return fail(KeychainFailure{KeychainError::locked, "locked"});
          return "item " + std::to_string(i);
        },
        [&](StringResult result) {
          allOnMain = allOnMain && executor.isMainThread();
          results.push_back(result ? result.value() : "error " + result.error().detail);
        });
  }
  EXPECT_TRUE(results.empty());  // nothing is answered inside run()
  runUntil(executor, [&] { return results.size() == 3; });
  EXPECT_EQ(results, (std::vector<std::string>{"item 0", "error locked", "item 2"}));
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(executor.activeTimerCount(), 0u);  // answered calls leave no time-out behind
}

// A keyring that never answers: the caller hears timedOut once the limit has
// passed, the late answer is dropped, and calls queued behind it still run.
TEST(KeychainWorker, ReportsATimeOutAndDropsTheLateAnswer) {
  testing::FakeMainExecutor executor;
  KeychainWorker worker;
  worker.setTimeLimit(5s);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> first;
  std::optional<StringResult> second;
  worker.run<std::string>(
      executor,
      [released]() -> StringResult {
        released.wait();
        return std::string("too late");
      },
      [&](StringResult result) { first.push_back(result ? result.value() : result.error().description()); });
  executor.advance(4s);
  EXPECT_TRUE(first.empty());
  executor.advance(1s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], KeychainWorker::timedOut().description());
  EXPECT_NE(first[0].find("did not answer in time"), std::string::npos);

  // Handed over while the first call still blocks the worker's thread.
  worker.run<std::string>(executor, []() -> StringResult { return std::string("next"); },
                          [&](StringResult result) { second.emplace(std::move(result)); });

  release.set_value();
  runUntil(executor, [&] { return second.has_value(); });
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(second->value(), "next");
  executor.runPending();
  EXPECT_EQ(first.size(), 1u);  // the late "too late" never reached the caller
}

Task<std::string> readTwice(MainExecutor& executor, KeychainWorker& worker) {
  auto a = worker.perform<std::string>(executor, []() -> StringResult { return std::string("a"); });
  auto first = co_await a;
  auto b = worker.perform<std::string>(executor, []() -> StringResult {
    return fail(KeychainFailure{KeychainError::unavailable, "no daemon"});
  });
  auto second = co_await b;
  co_return first.value() + (second ? "" : "+" + second.error().detail);
}

TEST(KeychainWorker, AwaitsCallsInACoroutine) {
  testing::FakeMainExecutor executor;
  KeychainWorker worker;
  std::optional<std::string> result;
  spawn(readTwice(executor, worker), [&](std::optional<std::string> value, std::exception_ptr) { result = value; });
  runUntil(executor, [&] { return result.has_value(); });
  EXPECT_EQ(result, "a+no daemon");
}

}  // namespace
}  // namespace halcyte
