#pragma once

// One paravirtual GPU display as windows, the VM pool and the test commands
// see it: its frames and cursor, a display size request, counters, and the
// factory the VM boot asks for sessions. Without a usable renderer on this
// host the factory answers "unavailable" and VMs use software rendering.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/gpu/gpu_frame.h"

namespace halcyte {

class UserDefaults;
class MainExecutor;
struct VirtualMachineConfiguration;

// A cursor image: width x height pixels, 4 bytes each (red, green, blue,
// alpha), rows top to bottom without padding. Absent: the guest shows none.
struct HostGPUCursor {
  std::vector<std::uint8_t> rgba;
  int width = 0;   // 1...64
  int height = 0;  // 1...64
  int hotX = 0;    // < width
  int hotY = 0;    // < height
  bool operator==(const HostGPUCursor&) const = default;
};

class HostGraphicsSession {
 public:
  using FrameObserver = std::function<void(std::shared_ptr<const GPUFrame>)>;
  using CursorObserver = std::function<void(std::optional<HostGPUCursor>)>;

  virtual ~HostGraphicsSession() = default;
  virtual std::string backendName() const = 0;     // "virgl"
  virtual std::int64_t outputCapacity() const = 0;  // display outputs served
  virtual bool isRendererRunning() const { return false; }
  virtual std::int64_t deliveredFrameCount() const { return 0; }
  virtual std::int64_t deliveredCursorCount() const { return 0; }
  virtual std::int64_t cursorMoveCount() const { return 0; }
  virtual void logResourceUsage() {}
  // Installs the observer (replacing an earlier one). Observers run on the
  // device's queue, one at a time; drawing moves to the main thread itself.
  virtual void observeFrames(FrameObserver) {}
  virtual void observeCursor(CursorObserver) {}
  virtual void resizeDisplay(std::int64_t /*width*/, std::int64_t /*height*/) {}
  // Schedules the session's shutdown and returns at once.
  virtual void stop() = 0;
  // The VM device this session serves, added to the VM's configuration by
  // the pool; sessions without a device leave it alone.
  virtual void addDevice(VirtualMachineConfiguration&) {}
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
  // Real sessions while the preference is on and the capability probe has
  // passed (RendererCapability's kept answer, read at each call; none yet
  // counts as no renderer). Never runs the probe. `defaults` and `timers`
  // must outlive the factory.
  static std::shared_ptr<HostGraphicsSessionFactory> forHost(const UserDefaults& defaults, MainExecutor& timers);
};

// The persisted switch that selects the paravirtual GPU for new VMs
// ("vm.experimentalGPU"; on when missing or not a Boolean).
struct MetalRendererPreference {
  static constexpr const char* defaultsKey = "vm.experimentalGPU";
  static bool isEnabled(const UserDefaults& defaults);
  // Whether this host can offer the path: the renderer is installed and
  // completes the handshake, KVM is usable (QEMU serves vhost-user GPUs only
  // with it) and QEMU has vhost-user-gpu-pci. Evaluated on every call, which
  // takes seconds: the main sequence reads RendererCapability's answer.
  static bool isSupported();
};

}  // namespace halcyte
