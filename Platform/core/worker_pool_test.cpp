// A task that throws on a worker: logged with its queue's name, and the
// worker, with the queue, goes on to the next task.

#include "Platform/core/worker_pool.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, AThrowingTaskIsLoggedWithItsQueueAndTheWorkerGoesOn) {
  struct Row {
    const char* name;
    std::function<void(WorkerPool&, SerialQueue&, std::function<void()>)> post;
    const char* line;
  };
  const Row rows[] = {
      {"a task posted to a queue",
       [](WorkerPool&, SerialQueue& queue, std::function<void()> task) { queue.post(std::move(task)); },
       "[Workers] a task of io.halcyte.test threw (bad input); the queue goes on"},
      {"a timer's handler on a queue",
       [](WorkerPool&, SerialQueue& queue, std::function<void()> task) {
         auto timer = std::make_shared<asio::steady_timer>(queue.executor(), 0ms);
         timer->async_wait([timer, task = std::move(task)](std::error_code) { task(); });
       },
       "[Workers] a task of io.halcyte.test threw (bad input); the queue goes on"},
      {"work posted to the pool itself",
       [](WorkerPool& pool, SerialQueue&, std::function<void()> task) { asio::post(pool.context(), std::move(task)); },
       "[Workers] a task of the pool threw (bad input); the queue goes on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerPool pool(1);  // one thread: what runs after the throw runs on the same worker
    SerialQueue queue(pool, "io.halcyte.test");
    LogCapture log;
    std::promise<void> after;
    // Queued by the throwing task itself, so it runs after the throw.
    row.post(pool, queue, [&] {
      queue.post([&after] { after.set_value(); });
      throw std::runtime_error("bad input");
    });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(log.contains(row.line)) << log.text();
    pool.stop();
  }
}

}  // namespace
}  // namespace halcyte
