#pragma once

// A sleep on the executor's clock that a cancellation cuts short. It neither
// throws nor reports which ended it: the caller looks at the token.

#include <atomic>
#include <functional>
#include <memory>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"

namespace halcyte {

// Start it on the main sequence: the cancellation handler is then in place
// before the timer can fire. A cancellation may come from any thread; it only
// wakes the wait, and the timer later fires into nothing.
inline auto sleepFor(MainExecutor& executor, MainExecutor::Duration duration, CancellationToken cancellation) {
  return awaitCallback(executor, [&executor, duration, cancellation](std::function<void()> resume) {
    struct Sleep {
      std::atomic<bool> woken{false};
      std::function<void()> resume;
      CancellationToken token;
      CancellationToken::Registration registration = 0;
    };
    auto sleep = std::make_shared<Sleep>();
    sleep->resume = std::move(resume);
    sleep->token = cancellation;
    executor.startTimer(duration, [sleep] {
      if (sleep->woken.exchange(true)) return;
      sleep->token.removeHandler(sleep->registration);
      sleep->resume();
    });
    sleep->registration = cancellation.onCancel([sleep] {
      if (sleep->woken.exchange(true)) return;
      sleep->resume();
    });
  });
}

}  // namespace halcyte
