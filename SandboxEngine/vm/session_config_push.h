#pragma once

// Serves the session configuration document to the guest's configuration
// agent on port 5000, once: a 4-byte big-endian length, then the document; the
// agent's short reply (up to 16 bytes) is read once and logged. Only the VM's
// own socket device carries it, so no other VM can receive its secrets.
//
// Each push owns its listener and its clean-up, so overlapping pushes to
// different VMs never disturb each other. Writes are non-blocking on a worker
// queue; the push fails (it never reports success) when no agent takes the
// whole document within the time limit.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "Platform/vm/virtual_machine.h"

namespace halcyte {

struct PushTimings {
  MainExecutor::Duration limit = std::chrono::seconds(30);       // for the agent to take the document
  MainExecutor::Duration rejectWindow = std::chrono::seconds(5);  // disabled ports refuse connections this long
};

enum class PushOutcome {
  delivered,        // the whole frame was written
  timedOut,         // no agent took the document in time
  connectionFailed, // the agent closed or a write failed before the end
  noSocketDevice,
};

const char* pushOutcomeText(PushOutcome outcome);

class SessionConfigPush {
 public:
  static constexpr VsockPort kPort = 5000;
  static constexpr std::size_t kReplyBytes = 16;

  // Serves `document` once on `device`; completes on the main sequence.
  static Task<PushOutcome> serve(MainExecutor& executor, SocketDevice* device, std::string document,
                                 PushTimings timings, WorkerPool& pool = WorkerPool::shared());

  // Accepts and closes every guest connection on `ports` for `timings.rejectWindow`.
  // The window keeps its listeners until its own timer removes them.
  // The VM (and so its socket device) is kept alive until the window closes.
  static void openRejectWindow(MainExecutor& executor, std::shared_ptr<VirtualMachine> vm, std::vector<VsockPort> ports,
                               PushTimings timings);
};

}  // namespace halcyte
