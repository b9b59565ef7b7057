#include "Platform/keychain/keychain_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "Platform/core/log.h"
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

// A job that blocks the worker's thread until released, and tells when it
// started and whether it ran at all.
struct Gated {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);

  std::function<StringResult()> job(std::string answer) {
    return [released = released, started = started, answer] () -> StringResult {
      *started = true;
      released.wait();
      return answer;
    };
  }
};

// Waits (in real time) until the worker's thread has started `gated`'s job.
void awaitStart(testing::FakeMainExecutor& executor, Gated& gated) {
  runUntil(executor, [&] { return gated.started->load(); });
  ASSERT_TRUE(gated.started->load());
}

std::string text(const StringResult& result) { return result ? result.value() : result.error().description(); }

// A keyring that hangs and then answers. The running call hears timedOut at
// its limit and its late answer goes to its late-answer handler, logged
// without its value; the call queued behind it is withdrawn at its limit and
// never runs; a call handed over later still runs.
TEST(KeychainWorker, ReportsATimeOutWithdrawsTheWaitingCallAndHandsOverTheLateAnswer) {
  testing::FakeMainExecutor executor;
  KeychainWorker worker;
  worker.setTimeLimit(5s);
  LogCapture log;
  Gated first, second;
  std::vector<std::string> heard, late;
  worker.run<std::string>(
      executor, first.job("late secret"), [&](StringResult result) { heard.push_back("first: " + text(result)); },
      [&](StringResult result) { late.push_back(text(result)); });
  awaitStart(executor, first);
  worker.run<std::string>(executor, second.job("second"),
                          [&](StringResult result) { heard.push_back("second: " + text(result)); });
  second.release.set_value();
  executor.advance(4s);
  EXPECT_TRUE(heard.empty());
  executor.advance(1s);
  const auto timedOut = KeychainWorker::timedOut().description();
  EXPECT_EQ(heard, (std::vector<std::string>{"first: " + timedOut, "second: " + timedOut}));
  EXPECT_NE(timedOut.find("did not answer in time"), std::string::npos);

  std::optional<StringResult> third;
  worker.run<std::string>(executor, []() -> StringResult { return std::string("third"); },
                          [&](StringResult result) { third.emplace(std::move(result)); });
  first.release.set_value();
  runUntil(executor, [&] { return third.has_value(); });
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(third->value(), "third");
  EXPECT_EQ(late, (std::vector<std::string>{"late secret"}));
  EXPECT_EQ(heard.size(), 2u);                 // the owner heard once
  EXPECT_FALSE(second.started->load());        // withdrawn: never ran
  EXPECT_TRUE(log.contains("[Keychain] a call answered after its time-out: it returned; handed to its owner"));
  EXPECT_FALSE(log.contains("late secret"));
  EXPECT_EQ(executor.activeTimerCount(), 0u);
}

// The limit counts from the call's start: a call that waited behind a slow
// one most of a limit still gets its whole limit once it runs.
TEST(KeychainWorker, CountsTheLimitFromTheCallsStart) {
  testing::FakeMainExecutor executor;
  KeychainWorker worker;
  worker.setTimeLimit(5s);
  Gated first, second;
  std::vector<std::string> heard;
  worker.run<std::string>(executor, first.job("first"), [&](StringResult result) { heard.push_back(text(result)); });
  worker.run<std::string>(executor, second.job("second"), [&](StringResult result) { heard.push_back(text(result)); });
  awaitStart(executor, first);
  executor.advance(3s);
  first.release.set_value();
  awaitStart(executor, second);
  executor.advance(3s);  // 6 s after its hand-over, 3 s after its start
  EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
  second.release.set_value();
  runUntil(executor, [&] { return heard.size() == 2; });
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
  executor.advance(10s);
  EXPECT_EQ(heard.size(), 2u);
}

// Quit while a call blocks in the keyring: the worker is stopped (or
// destroyed) and the executor destroyed before the keyring answers. The
// answer must not reach the executor: a post into it ends the process with a
// pure virtual call. Exits 0 once the worker has dropped the answer.
[[noreturn]] void quitWhileACallBlocks(bool destroyWorker) {
  LogCapture log;
  alignas(testing::FakeMainExecutor) static unsigned char storage[sizeof(testing::FakeMainExecutor)];
  auto* executor = new (storage) testing::FakeMainExecutor;
  auto worker = std::make_unique<KeychainWorker>();
  Gated blocked, queued;
  worker->run<std::string>(*executor, blocked.job("answer"), [](StringResult) { std::_Exit(3); });
  awaitStart(*executor, blocked);
  worker->run<std::string>(*executor, queued.job("queued"), [](StringResult) { std::_Exit(3); });
  queued.release.set_value();
  if (destroyWorker)
    worker.reset();
  else
    worker->stop();
  executor->~FakeMainExecutor();  // the memory stays, with an abstract object in it
  blocked.release.set_value();
  for (int i = 0; i < 20000 && !log.contains("after the worker stopped"); ++i) std::this_thread::sleep_for(1ms);
  std::_Exit(log.contains("after the worker stopped") && !queued.started->load() ? 0 : 1);
}

// Runs in a child process of its own.
TEST(KeychainWorkerDeathTest, AnAnswerAfterStopPostsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quitWhileACallBlocks(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(quitWhileACallBlocks(true), ::testing::ExitedWithCode(0), "");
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
