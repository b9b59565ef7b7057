#pragma once

// Pauses a session VM that nobody is looking at: at every 5-second check,
// none of its windows is key, no camera or microphone is in use, and its
// network filter passed at most 200 frames; after an unbroken idle run of
// `idleThreshold` seconds the VM is paused, if the energy mode allows it.
// Resumes at once on focus, a closed gate, an automation request, webcam use
// or stop(). Main sequence only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/power/low_power_mode.h"
#include "Platform/vm/virtual_machine.h"
#include "SandboxEngine/vm/energy_mode.h"
#include "SandboxEngine/vm/key_window_source.h"

namespace halcyte {

class VMAutoSuspend : public std::enable_shared_from_this<VMAutoSuspend> {
 public:
  static constexpr std::chrono::seconds kCheckInterval{5};
  // More frames than this per check means the guest is busy on the network.
  static constexpr std::uint64_t kIdleFrameLimit = 200;
  static constexpr std::chrono::seconds kDiagnosticInterval{30};

  using WindowId = KeyWindowSource::WindowId;

  struct Dependencies {
    MainExecutor& executor;
    KeyWindowSource& windows;
    std::shared_ptr<LowPowerMode> lowPowerMode;
    std::function<EnergyMode()> modeProvider;
    // The network filter's running frame count; empty without a filter.
    std::function<std::uint64_t()> frameCount;
  };

  // Arms the monitor for `vm`, shown in `window`.
  static std::shared_ptr<VMAutoSuspend> create(Dependencies dependencies, std::weak_ptr<VirtualMachine> vm,
                                               WindowId window, bool isMicrophoneEnabled);
  ~VMAutoSuspend();

  // Disarms and resumes the VM if this monitor paused it.
  void stop();
  void resumeForAPIRequest();
  void setWebcamStreaming(bool streaming);

  double idleThreshold = 180;  // seconds
  std::function<void(bool suspended)> onStateChanged;
  // Windows to watch instead of the one given at creation.
  std::function<std::vector<WindowId>()> windowsProvider;

  bool anyWindowIsKey() const;
  bool isSuspended() const { return suspended_; }

 private:
  VMAutoSuspend(Dependencies dependencies, std::weak_ptr<VirtualMachine> vm, WindowId window, bool microphone);
  void arm();
  std::vector<WindowId> watchedWindows() const;
  bool watched(WindowId window) const;
  std::uint64_t frameCount() const;
  void check();
  void reevaluateGate();
  void diagnostic(const std::string& reason, double idleSeconds);
  void suspend();
  void resume();

  Dependencies deps_;
  std::weak_ptr<VirtualMachine> vm_;
  WindowId window_;
  bool microphone_;
  bool webcamStreaming_ = false;
  EnergyMode lastMode_;
  bool lastLPM_;
  bool suspended_ = false;
  std::uint64_t lastPacketCount_ = 0;
  std::optional<MainExecutor::Clock::time_point> idleStart_;
  std::optional<MainExecutor::Clock::time_point> lastDiagLog_;
  ScopedTimer checkTimer_;
  std::optional<KeyWindowSource::ObserverId> focusObserver_;
};

}  // namespace halcyte
