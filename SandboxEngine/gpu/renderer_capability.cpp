/*
 * Runs a support check once on a worker thread and brings the answer back to the main sequence,
 * where it is stored and passed on to the callbacks waiting for it. A started flag keeps a second
 * request from launching another check. A generation number, taken when the check starts and
 * compared when its answer arrives, drops an answer that a reset has overtaken.
 */
#include "SandboxEngine/gpu/renderer_capability.h"

#include <asio/post.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/core/log.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/host_graphics_session.h"

namespace halcyte {
namespace {

// The probe's state; the mutex only guards against a test's reset, all
// callers are on the main sequence.
struct Probe {
  std::mutex mutex;
  bool started = false;
  std::optional<bool> answer;
  std::vector<std::function<void(bool)>> waiting;
  std::uint64_t generation = 0;  // a reset makes a running probe's answer stale
};

Probe& probeState() {
  static Probe* probe = new Probe;  // a probe may still run at exit
  return *probe;
}

}  // namespace

void RendererCapability::probeInBackground(MainExecutor& executor, std::function<bool()> probe) {
  Probe& state = probeState();
  std::uint64_t generation;
  {
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
    generation = state.generation;
  }
  if (!probe) probe = [] { return MetalRendererPreference::isSupported(); };
  // The executor is captured by reference, so it must outlive the job on the worker.
  asio::post(WorkerPool::shared().context(), [&executor, probe = std::move(probe), generation] {
    bool supported = probe();
    executor.post([supported, generation] {
      Probe& state = probeState();
      std::vector<std::function<void(bool)>> waiting;
      {
        std::lock_guard lock(state.mutex);
        if (state.generation != generation) return;
        state.answer = supported;
        // Swapped out under the lock and called after it is released: a callback may call known()
        // or whenKnown(), which lock this same non-recursive mutex.
        waiting.swap(state.waiting);
      }
      logLine("GPU", std::string("renderer capability probe: ") + (supported ? "available" : "unavailable"));
      for (auto& done : waiting) done(supported);
    });
  });
}

std::optional<bool> RendererCapability::known() {
  Probe& state = probeState();
  std::lock_guard lock(state.mutex);
  return state.answer;
}

void RendererCapability::whenKnown(std::function<void(bool)> done) {
  Probe& state = probeState();
  std::optional<bool> answer;
  {
    std::lock_guard lock(state.mutex);
    answer = state.answer;
    if (!answer) state.waiting.push_back(std::move(done));
  }
  if (answer) done(*answer);
}

void RendererCapability::resetForTest() {
  Probe& state = probeState();
  std::lock_guard lock(state.mutex);
  state.started = false;
  state.answer.reset();
  state.waiting.clear();
  // A probe started at generation 0 finds 1 here when its answer arrives, and returns without
  // storing it or calling anyone.
  ++state.generation;
}

}  // namespace halcyte
