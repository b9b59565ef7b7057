#pragma once

// A VirtualMachine whose "guest" is a host process: the simulated guest in
// testing/guest-sim, for tests and for hosts without virtualization.
//
//   console   the guest's standard input and output are the configuration's
//             first serial port (its two pipes);
//   vsock     hybrid vsock in a private 0700 directory; the machine creates
//             the guest's "<dir>/vsock" listening socket itself and hands it
//             over, so a host connect never races the guest's start-up;
//   network   each file-handle attachment is handed over as a descriptor;
//   shares    each directory share as "--share <tag>=<host path>", each
//             block device as "--disk <host path>", in configuration order;
//   display   with a display in the configuration, one end of a socketpair,
//             named in HALCYTE_SIM_DISPLAY_FD (LoopbackDisplay is the host's end);
//   pause     SIGSTOP / SIGCONT; requestStop: SIGTERM (the guest powers off);
//             stop: SIGKILL.
//   memory    a small shared memory file, the guest's "RAM" for what it keeps
//             across a saved state (--memory-fd); a saved state is a header
//             and that memory. A restored guest starts with --resume-fd and
//             waits for one byte there before it goes on.
//
// The guest program is started as:
//   <guestProgram> [--vsock-fd N] --memory-fd N [--resume-fd N]
//                  [--net-fd N]... [--share T=P]... [--disk P]... <guestArguments>...

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/guest_display_loopback.h"
#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/process_exit_watch.h"
#include "Platform/vm/virtual_machine.h"
#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

struct LoopbackMachineOptions {
  std::filesystem::path guestProgram;
  std::vector<std::string> guestArguments;
  // Parent of the private socket directory; runtimeDirectory() when unset.
  std::optional<std::filesystem::path> socketRoot;
  WorkerPool* pool = nullptr;  // WorkerPool::shared() when null
};

class LoopbackMachine final : public VirtualMachine {
 public:
  // Validates the configuration and creates the socket directory; starts
  // nothing.
  static Result<std::unique_ptr<LoopbackMachine>, VirtualMachineFailure> create(
      VirtualMachineConfiguration configuration, MainExecutor& executor, LoopbackMachineOptions options);
  // Kills and reaps a guest that still runs and removes the socket directory.
  ~LoopbackMachine() override;

  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override;
  void pause(Completion done) override;
  void resume(Completion done) override;
  Result<void, VirtualMachineFailure> requestStop() override;
  void stop(Completion done) override;
  void forceStop(Completion done) override;
  void saveState(int stateFile, Completion done) override;
  void restoreState(int stateFile, Completion done) override;

  // The size of the guest's memory, and the first line of a saved state.
  static constexpr std::size_t kGuestMemoryBytes = 4096;
  static constexpr std::string_view kStateHeader = "halcyte-loopback-state 1\n";
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t bytes) override;
  std::uint64_t memoryBalloonTarget() const override { return balloonTarget_; }
  SocketDevice* socketDevice() override { return device_.get(); }
  GuestDisplay* display() override { return display_.get(); }
  LoopbackDisplay* loopbackDisplay() { return display_.get(); }

  const std::filesystem::path& socketDirectory() const { return directory_; }
  // The guest process while it runs, else -1.
  pid_t guestProcessID() const;

 private:
  LoopbackMachine(VirtualMachineConfiguration configuration, MainExecutor& executor, LoopbackMachineOptions options,
                  std::filesystem::path directory);

  void setState(VirtualMachineState state);
  void complete(Completion done, Result<void, VirtualMachineFailure> result);
  // Spawns the guest; `restored` starts it waiting behind the resume gate.
  Result<void, VirtualMachineFailure> launch(bool restored);
  void processEnded();
  void releaseResources();

  VirtualMachineConfiguration configuration_;
  MainExecutor& executor_;
  LoopbackMachineOptions options_;
  std::filesystem::path directory_;
  std::unique_ptr<HybridVsockDevice> device_;
  std::unique_ptr<LoopbackDisplay> display_;
  std::optional<Subprocess> guest_;
  UniqueFd memory_;      // the guest's memory (a memfd)
  UniqueFd resumeGate_;  // a restored guest goes on once a byte arrives here
  ProcessExitWatch exitWatch_;
  VirtualMachineState state_ = VirtualMachineState::stopped;
  bool started_ = false;
  bool hardStopRequested_ = false;
  std::vector<Completion> stopCompletions_;
  std::uint64_t balloonTarget_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyte
