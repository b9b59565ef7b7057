/*
 * Decides when an unattended VM is paused and resumed. A repeating timer runs check(), which looks
 * for a reason to stay awake and otherwise lets an idle run grow until suspend() is due. Focus
 * events, webcam use and API requests act between checks and resume the VM without waiting for the
 * timer. These paths share suspended_, which records that this monitor asked for the pause,
 * idleStart_, the start of the current idle run, and lastPacketCount_, the baseline for counting
 * traffic.
 */
#include "SandboxEngine/vm/vm_auto_suspend.h"

#include <algorithm>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

// The cast drops the fraction instead of rounding: 179.9 prints as 179.
std::string whole(double seconds) { return std::to_string(static_cast<long long>(seconds)); }
const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::shared_ptr<VMAutoSuspend> VMAutoSuspend::create(Dependencies dependencies, std::weak_ptr<VirtualMachine> vm,
                                                     WindowId window, bool isMicrophoneEnabled) {
  auto monitor = std::shared_ptr<VMAutoSuspend>(
      new VMAutoSuspend(std::move(dependencies), std::move(vm), window, isMicrophoneEnabled));
  // Arming waits until a shared_ptr owns the object: inside the constructor weak_from_this() would
  // be empty and the callbacks could never lock it.
  monitor->arm();
  return monitor;
}

VMAutoSuspend::VMAutoSuspend(Dependencies dependencies, std::weak_ptr<VirtualMachine> vm, WindowId window,
                             bool microphone)
    : deps_(std::move(dependencies)),
      vm_(std::move(vm)),
      window_(window),
      microphone_(microphone),
      lastMode_(deps_.modeProvider()),
      lastLPM_(deps_.lowPowerMode && deps_.lowPowerMode->isEnabled()) {
  // Starts from the current running total, so the first check counts only frames passed since
  // creation.
  lastPacketCount_ = frameCount();
}

// Only disarms; resuming a paused VM is left to stop(), which also clears focusObserver_ so the
// observer is not removed twice.
VMAutoSuspend::~VMAutoSuspend() {
  checkTimer_.cancel();
  if (focusObserver_) deps_.windows.removeObserver(*focusObserver_);
}

void VMAutoSuspend::arm() {
  // The callbacks hold a weak pointer because the monitor owns the timer: a strong one would keep
  // the monitor alive through its own callback.
  std::weak_ptr<VMAutoSuspend> weak = weak_from_this();
  focusObserver_ = deps_.windows.addObserver([weak](WindowId window, bool becameKey) {
    auto self = weak.lock();
    if (!self || !self->watched(window)) return;
    if (becameKey) {
      self->idleStart_.reset();
      if (self->suspended_) self->resume();
    } else if (!self->idleStart_) {
      // The idle run starts at the moment focus is lost, not at the next check, and the new frame
      // baseline keeps traffic from the focused period out of that check.
      self->idleStart_ = self->deps_.executor.now();
      self->lastPacketCount_ = self->frameCount();
    }
  });
  checkTimer_ = ScopedTimer(deps_.executor, deps_.executor.startRepeatingTimer(kCheckInterval, [weak] {
    if (auto self = weak.lock()) self->check();
  }));
  logLine("VMAutoSuspend", "armed \u2014 idle threshold: " + whole(idleThreshold) + "s, mode: " + rawValue(lastMode_) +
                               ", low-power-mode: " + boolText(lastLPM_));
}

std::vector<VMAutoSuspend::WindowId> VMAutoSuspend::watchedWindows() const {
  // A provider replaces the original window entirely, even when it returns an empty list.
  if (windowsProvider) return windowsProvider();
  if (deps_.windows.exists(window_)) return {window_};
  return {};
}

bool VMAutoSuspend::watched(WindowId window) const {
  auto windows = watchedWindows();
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

bool VMAutoSuspend::anyWindowIsKey() const {
  auto key = deps_.windows.keyWindow();
  return key && watched(*key);
}

std::uint64_t VMAutoSuspend::frameCount() const { return deps_.frameCount ? deps_.frameCount() : 0; }

void VMAutoSuspend::check() {
  if (vm_.expired() || !deps_.windows.exists(window_)) return;
  EnergyMode mode = deps_.modeProvider();
  bool lpm = deps_.lowPowerMode && deps_.lowPowerMode->isEnabled();
  if (mode != lastMode_) {
    logLine("VMAutoSuspend", std::string("energy mode changed: ") + rawValue(lastMode_) + " \u2192 " + rawValue(mode));
    lastMode_ = mode;
    // Both values are stored before reevaluateGate(), which reads lastLPM_, and a simultaneous
    // change of mode and battery saver is handled once.
    lastLPM_ = lpm;
    reevaluateGate();
  } else if (lpm != lastLPM_) {
    // The battery saver is polled here; its change is the platform's power-state event.
    lastLPM_ = lpm;
    logLine("VMAutoSuspend", std::string("low-power-mode changed: ") + boolText(lpm));
    reevaluateGate();
  }
  // Read after the gate handling, which may have moved the baseline; frames then covers only the
  // time since that move.
  std::uint64_t count = frameCount();
  std::uint64_t frames = count - lastPacketCount_;  // unsigned: wraps like the counter
  lastPacketCount_ = count;

  // The first matching reason wins, and any reason ends the idle run, so idle time has to build up
  // again from zero. Exactly 200 frames still count as idle; 201 do not.
  std::string blocked;
  if (suspended_) {
    blocked = "already suspended";
  } else if (!suspensionAllowed(mode, lpm)) {
    blocked = std::string("mode=") + rawValue(mode) + " lpm=" + boolText(lpm);
  } else if (anyWindowIsKey()) {
    blocked = "window is key";
  } else if (webcamStreaming_ || microphone_) {
    blocked = "media active";
  } else if (frames > kIdleFrameLimit) {
    blocked = "traffic " + std::to_string(frames) + " pkts/tick";
  }
  if (!blocked.empty()) {
    idleStart_.reset();
    diagnostic("blocked: " + blocked, 0);
    return;
  }
  auto now = deps_.executor.now();
  // Without a focus loss the run begins at the first unblocked check, so that check measures zero
  // idle seconds.
  if (!idleStart_) idleStart_ = now;
  double idle = std::chrono::duration<double>(now - *idleStart_).count();
  diagnostic("idle " + std::to_string(frames) + " pkts/tick", idle);
  if (idle >= idleThreshold) suspend();
}

// Called after a mode or battery saver change. If the gate is open and no watched window is key,
// the idle run restarts now, even when the previous setting also allowed suspension. If it is
// closed, a paused VM is resumed.
void VMAutoSuspend::reevaluateGate() {
  if (suspensionAllowed(deps_.modeProvider(), lastLPM_)) {
    auto windows = watchedWindows();
    if (windows.empty() || anyWindowIsKey()) return;
    idleStart_ = deps_.executor.now();
    lastPacketCount_ = frameCount();
  } else {
    if (suspended_) resume();
    idleStart_.reset();
  }
}

void VMAutoSuspend::diagnostic(const std::string& reason, double idleSeconds) {
  auto now = deps_.executor.now();
  // Blocked and idle messages share one time stamp. With a check every 5 seconds and a 30-second
  // interval, about one check in six is logged and the others are dropped.
  if (lastDiagLog_ && now - *lastDiagLog_ < kDiagnosticInterval) return;
  lastDiagLog_ = now;
  logLine("VMAutoSuspend", reason + ", idle " + whole(idleSeconds) + "s / " + whole(idleThreshold) + "s");
}

void VMAutoSuspend::suspend() {
  auto vm = vm_.lock();
  if (!vm || suspended_ || !vm->canPause()) return;
  // Set before pause() because the completion may run inside that call; setting it afterwards
  // would overwrite the false stored on failure.
  suspended_ = true;
  logLine("VMAutoSuspend", "suspending VM (idle for " + whole(idleThreshold) + "s)");
  std::weak_ptr<VMAutoSuspend> weak = weak_from_this();
  vm->pause([weak](Result<void, VirtualMachineFailure> result) {
    auto self = weak.lock();
    if (!self) return;
    if (result) {
      if (self->onStateChanged) self->onStateChanged(true);
    } else {
      logLine("VMAutoSuspend", "pause failed: " + result.error().description());
      self->suspended_ = false;  // idleStart_ stays: the next idle check tries again
    }
  });
}

void VMAutoSuspend::resume() {
  auto vm = vm_.lock();
  if (!vm || !suspended_) return;
  suspended_ = false;
  // Clearing the run and moving the baseline gives the resumed VM a full threshold before it can
  // be paused again.
  idleStart_.reset();
  lastPacketCount_ = frameCount();
  logLine("VMAutoSuspend", "resuming VM");
  std::weak_ptr<VMAutoSuspend> weak = weak_from_this();
  vm->resume([weak](Result<void, VirtualMachineFailure> result) {
    auto self = weak.lock();
    if (!self) return;
    if (result) {
      if (self->onStateChanged) self->onStateChanged(false);
    } else {
      logLine("VMAutoSuspend", "resume failed: " + result.error().description());
    }
  });
}

void VMAutoSuspend::resumeForAPIRequest() {
  if (suspended_) resume();
}

void VMAutoSuspend::setWebcamStreaming(bool streaming) {
  webcamStreaming_ = streaming;
  // Only the start of streaming acts at once; its end just clears the flag, and a later check
  // begins a new idle run.
  if (streaming && suspended_) resume();
}

void VMAutoSuspend::stop() {
  checkTimer_.cancel();
  if (focusObserver_) deps_.windows.removeObserver(*focusObserver_);
  focusObserver_.reset();
  // Comes after the timer and observer are gone, so nothing can pause the VM again.
  if (suspended_) resume();
}

}  // namespace halcyte
