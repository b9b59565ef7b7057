#pragma once

// What gpu-browser's checks of a shared browser VM work on: the run's first
// window (the root of the shared VM), the further native windows its owner
// opens (the list grows while the checks run, so they read it afresh at each
// step), the primary VM's console and state, and the run's end, which cuts
// every sleep of a check short and fails the check.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "SandboxEngine/vm/serial_waiter.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"
#include "halcyte/session/browser_session.h"

namespace halcyte {

struct SharedWindowCheckContext {
  using Sessions = std::vector<std::shared_ptr<BrowserSession>>;

  MainExecutor& executor;
  std::FILE* out;
  std::shared_ptr<BrowserSession> primary;
  std::shared_ptr<const Sessions> sharedWindows;
  std::shared_ptr<SerialWaiter> console;
  // True while the primary VM runs.
  std::function<bool()> primaryRunning;
  CancellationToken cancel;

  // The oldest further window, or none yet.
  std::shared_ptr<BrowserSession> firstSharedWindow() const {
    return sharedWindows && !sharedWindows->empty() ? sharedWindows->front() : nullptr;
  }
  // The primary window followed by the further ones.
  Sessions allWindows() const {
    Sessions windows{primary};
    if (sharedWindows) windows.insert(windows.end(), sharedWindows->begin(), sharedWindows->end());
    return windows;
  }
};

// Sleeps `duration`; when the run ends first, fails with `cancelled`.
inline Task<void> checkPause(const SharedWindowCheckContext& context, MainExecutor::Duration duration,
                             std::string cancelled) {
  auto slept = sleepFor(context.executor, duration, context.cancel);
  co_await slept;
  if (context.cancel.isCancelled()) throw GPUTestFailure(cancelled);
}

}  // namespace halcyte
