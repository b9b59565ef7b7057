#pragma once

// One virtual machine. Lives on the main sequence: every member is called
// there, and every completion and callback runs there (posted through the
// MainExecutor the machine was created with, which must outlive it), never
// inside the call that caused it.
//
// Backends: QemuMachine (a qemu-system process) and LoopbackMachine (the guest
// is a host process). Both own their process: whatever way the machine ends,
// the process is reaped and its sockets are removed.

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/vm/guest_display.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

// The numbers are the ones diagnostics print ("state=2").
enum class VirtualMachineState {
  stopped = 0,
  running = 1,
  paused = 2,
  error = 3,
  starting = 4,
  pausing = 5,
  resuming = 6,
  stopping = 7,
  saving = 8,
  restoring = 9,
};

const char* virtualMachineStateName(VirtualMachineState state);

enum class VirtualMachineError {
  invalidConfiguration,  // validate() refused the configuration
  invalidState,          // the verb is not allowed in the current state
  unsupported,           // the backend or host lacks what the configuration asks for
  startFailed,           // the process could not be started or did not come up
  controlFailed,         // the control channel failed or the machine refused a command
  processEnded,          // the VM process ended on its own with an error
};

struct VirtualMachineFailure {
  VirtualMachineError error;
  std::string detail;  // for the log
  std::string description() const;
};

class VirtualMachine {
 public:
  using Completion = std::function<void(Result<void, VirtualMachineFailure>)>;
  using StateHandler = std::function<void(VirtualMachineState)>;
  using GuestDidStopHandler = std::function<void()>;
  using StopWithErrorHandler = std::function<void(const VirtualMachineFailure&)>;

  virtual ~VirtualMachine() = default;

  virtual VirtualMachineState state() const = 0;

  // Called on every change of state() with the new value.
  void setStateChangedHandler(StateHandler handler) { stateChanged_ = std::move(handler); }
  // The guest powered itself off (state becomes stopped).
  void setGuestDidStopHandler(GuestDidStopHandler handler) { guestDidStop_ = std::move(handler); }
  // The machine ended without being asked to (crash, lost control channel);
  // state becomes error.
  void setStopWithErrorHandler(StopWithErrorHandler handler) { stoppedWithError_ = std::move(handler); }

  // stopped (never started) -> starting -> running.
  virtual void start(Completion done) = 0;
  // running -> pausing -> paused.
  virtual void pause(Completion done) = 0;
  // paused -> resuming -> running.
  virtual void resume(Completion done) = 0;
  // Asks the guest to power off (running only). The guest decides; when it
  // does, the guest-did-stop callback follows.
  virtual Result<void, VirtualMachineFailure> requestStop() = 0;
  // Hard stop from running, paused or starting: the process is ended and
  // reaped before `done` runs. No guest-did-stop callback follows.
  virtual void stop(Completion done) = 0;
  // Ends the process at once (SIGKILL), in any state while it runs: for a
  // machine whose stop() was refused, whose process would otherwise go on
  // holding its disk and network address. The process is reaped before
  // `done` runs; no guest-did-stop callback follows. Refused only when there
  // is no process. The default is stop(), for backends whose stop cannot be
  // refused while a process runs.
  virtual void forceStop(Completion done) { stop(std::move(done)); }

  // Saved states. `stateFile` is an open descriptor, borrowed until `done`
  // runs; its content is the backend's own format.
  //
  // Writes the whole machine state into `stateFile`: paused -> saving ->
  // paused. The disks are flushed before `done` runs, so a copy taken before
  // the machine resumes matches the state.
  virtual void saveState(int stateFile, Completion done);
  // Brings a machine that never started up from a state read from
  // `stateFile`, instead of booting: stopped -> restoring -> paused.
  // A backend without saved states refuses both at once, inside the call.
  virtual void restoreState(int stateFile, Completion done);

  // Sets the memory balloon's target guest memory size (running or paused).
  virtual Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t bytes) = 0;
  virtual std::uint64_t memoryBalloonTarget() const = 0;

  // The virtio socket device, or null when the configuration has none.
  virtual SocketDevice* socketDevice() = 0;
  // The guest display, or null when the configuration has none. It exists
  // as long as the machine, also before start and after stop (then without
  // a channel, keeping its last frame).
  virtual GuestDisplay* display() { return nullptr; }

  bool canPause() const { return state() == VirtualMachineState::running; }
  bool canResume() const { return state() == VirtualMachineState::paused; }
  bool canStop() const;

 protected:
  StateHandler stateChanged_;
  GuestDidStopHandler guestDidStop_;
  StopWithErrorHandler stoppedWithError_;
};

}  // namespace halcyte
