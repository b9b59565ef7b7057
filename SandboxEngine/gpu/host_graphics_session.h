#pragma once

// One paravirtual GPU session of a VM as the rest of the engine sees it, and
// the factory the VM boot asks for sessions. Until a renderer backend exists
// on this host the factory answers "unavailable" and VMs use software rendering.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/core/result.h"

namespace halcyte {

class UserDefaults;

class HostGraphicsSession {
 public:
  virtual ~HostGraphicsSession() = default;
  virtual std::string backendName() const = 0;     // "virgl"
  virtual std::int64_t outputCapacity() const = 0;  // display outputs served
  // Schedules the session's shutdown and returns at once.
  virtual void stop() = 0;
};

class HostGraphicsSessionFactory {
 public:
  virtual ~HostGraphicsSessionFactory() = default;
  // A session with a `width` x `height` display and `scanoutCount` outputs,
  // or the reason it cannot be made.
  virtual Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t width, std::int64_t height,
                                                                          std::int64_t scanoutCount) = 0;
  // True when this host has a renderer backend at all.
  virtual bool available() const = 0;

  // The factory of a host without a renderer backend.
  static std::shared_ptr<HostGraphicsSessionFactory> unavailable();
};

// The persisted switch that selects the paravirtual GPU for new VMs
// ("vm.experimentalGPU"; on when missing or not a Boolean).
struct MetalRendererPreference {
  static bool isEnabled(const UserDefaults& defaults);
};

}  // namespace halcyte
