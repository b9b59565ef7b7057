/*
 * Drives nested coroutines with a fake executor, whose advance() moves virtual time, and checks
 * what spawn() passes to its callback: the value of the whole chain, or the exception that escaped
 * it.
 */
#include "Platform/core/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

Task<int> add(MainExecutor& executor, int a, int b) {
  co_await sleepFor(executor, 1s);
  // resume runs inside start here, while add() is still suspending; that works because
  // awaitCallback posts the resumption rather than resuming in place.
  auto answer = awaitCallback<int>(executor, [b](std::function<void(int)> resume) { resume(b); });
  int c = co_await answer;
  co_return a + c;
}

Task<void> failing(MainExecutor& executor) {
  co_await sleepFor(executor, 2s);
  throw std::runtime_error("boom");
}

Task<std::string> outer(MainExecutor& executor) {
  int sum = co_await add(executor, 2, 3);
  try {
    co_await failing(executor);
  } catch (const std::runtime_error& error) {
    co_return std::to_string(sum) + " " + error.what();
  }
  co_return "not reached";
}

// Awaits chain through sleeps and callbacks in virtual time, and an exception
// reaches the awaiting coroutine.
TEST(Task, ChainsAwaitsAndCarriesExceptions) {
  testing::FakeMainExecutor executor;
  std::optional<std::string> result;
  spawn(outer(executor), [&](std::optional<std::string> value, std::exception_ptr error) {
    EXPECT_FALSE(error);
    result = value;
  });
  executor.advance(900ms);
  EXPECT_FALSE(result);
  // The clock reaches 3.9 s, past both sleeps (1 s, then 2 s), so the sum 2 + 3 and the caught
  // message are joined.
  executor.advance(3s);
  EXPECT_EQ(result, "5 boom");
}

TEST(Task, SpawnReportsAnEscapingException) {
  testing::FakeMainExecutor executor;
  std::exception_ptr caught;
  spawn(failing(executor), [&](std::exception_ptr error) { caught = error; });
  executor.advance(2s);
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace halcyte
