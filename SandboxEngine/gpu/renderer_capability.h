#pragma once

// The GPU renderer's capability probe (MetalRendererPreference::isSupported():
// QEMU's device list, up to 10 s, and a handshake with the renderer) run
// once, in the background, and its answer kept for the process's life.
// Readers take the kept answer and never wait: there is none while the probe
// runs. Main sequence.

#include <functional>
#include <optional>

#include "Platform/core/main_executor.h"

namespace halcyte {

class RendererCapability {
 public:
  // Starts the probe on a worker unless it has started already; `probe`
  // stands in for the real one in tests.
  static void probeInBackground(MainExecutor& executor, std::function<bool()> probe = {});
  // The answer; none until the probe has finished.
  static std::optional<bool> known();
  // Calls `done` with the answer on the main sequence: at once when it is
  // known, else when the probe finishes (never, when it was not started).
  static void whenKnown(std::function<void(bool)> done);
  // Forgets the answer and any waiting callbacks, for tests.
  static void resetForTest();
};

}  // namespace halcyte
