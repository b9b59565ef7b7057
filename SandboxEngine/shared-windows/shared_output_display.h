#pragma once

// The per-output interface of a multi-output graphics session, as the shared
// browser VM owner needs it: the scanout count, a graphics session showing
// one output, and the publication of the outputs' places on one desktop.
// A graphics session offers it when it implements it itself, or when it is
// the paravirtual GPU session (through an adapter); otherwise it has none.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/host_graphics_session.h"

namespace halcyte {

class SharedOutputDisplay {
 public:
  struct OutputGeometry {
    std::int64_t index = 0, x = 0, y = 0, width = 0, height = 0;
    bool enabled = false;
    bool operator==(const OutputGeometry&) const = default;
  };

  virtual ~SharedOutputDisplay() = default;
  virtual std::int64_t scanoutCount() const = 0;
  // A session showing only output `index`; null when the index is not below
  // the scanout count. `onResize` is called when that output should resize.
  virtual std::shared_ptr<HostGraphicsSession> outputSession(
      std::int64_t index, std::function<void(std::int64_t width, std::int64_t height)> onResize) = 0;
  // Checks and applies one geometry per scanout; `done` runs (on any thread)
  // with the first error, and the previous layout stays then.
  virtual void publishOutputs(std::vector<OutputGeometry> outputs,
                              std::function<void(Result<void, GPUError>)> done) = 0;

  // The interface `session` offers, or null.
  static std::shared_ptr<SharedOutputDisplay> of(const std::shared_ptr<HostGraphicsSession>& session);
};

}  // namespace halcyte
