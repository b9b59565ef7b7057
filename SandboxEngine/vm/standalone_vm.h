#pragma once

// What the two standalone machines share (SandboxVM for a macOS guest,
// LinuxSandboxVM for a Linux one): machines of their own, outside the warm
// pool, each booted from a private copy-on-write clone of a base disk.
//
// The lifecycle state with its raw strings, the status line, starting with a
// completion, the polite stop request, and the two stop callbacks of the
// machine, which alone clean up the clone and call onStopped. Everything runs
// on the main sequence.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/vm/virtual_machine.h"
#include "SandboxEngine/vm/ephemeral_disk.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

// Makes the machine for a validated configuration.
using StandaloneMachineFactory =
    std::function<Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure>(VirtualMachineConfiguration)>;

class StandaloneVM {
 public:
  enum class State { created, starting, running, stopped, error };
  static const char* rawValue(State state);
  // None for any other text.
  static std::optional<State> stateFromRawValue(std::string_view text);

  // With no error for a clean guest stop.
  using StopHandler = std::function<void(std::exception_ptr error)>;
  using Completion = std::function<void(std::exception_ptr error)>;

  virtual ~StandaloneVM() = default;
  StandaloneVM(const StandaloneVM&) = delete;
  StandaloneVM& operator=(const StandaloneVM&) = delete;

  State state() const { return state_; }
  const VMConfig& config() const { return config_; }
  const EphemeralDisk& ephemeralDisk() const { return *disk_; }
  // Empty until prepare() made it.
  const std::shared_ptr<VirtualMachine>& vm() const { return vm_; }
  const std::filesystem::path& storageDir() const { return storageDir_; }

  // Called when the machine stops on its own, never for forceStop() or teardown().
  void setOnStopped(StopHandler handler) { onStopped_ = std::move(handler); }

  // Starts the prepared machine; `done` gets no error once it runs. Without
  // a machine, `done` gets vmStartFailed and the state stays.
  void start(Completion done);
  // Asks a running guest to power off; any other state: nothing. A refusal throws.
  void requestShutdown();

  // "[<prefix><state>] cpus=<n> mem=<GiB>GB", and for a running or stopped
  // machine ", <MiB> MB diverged from base" (both truncated).
  std::string statusDescription() const;

 protected:
  StandaloneVM(MainExecutor& executor, VMConfig config, std::filesystem::path storageDir,
               std::filesystem::path baseImage, std::optional<std::filesystem::path> persistAt, DiskCloner cloner,
               std::string statusPrefix, std::string notPreparedText);

  // Takes `vm` as the machine and wires its stop callbacks.
  void attach(std::shared_ptr<VirtualMachine> vm);
  // Runs one verb of the machine, `verb(vm, done)`, and awaits `done`.
  Task<Result<void, VirtualMachineFailure>> onMachine(
      std::function<void(VirtualMachine&, VirtualMachine::Completion)> verb);
  // The hard stop both kinds share: stopped on success, else the failure thrown.
  Task<void> stopMachine();
  void setState(State state) { state_ = state; }
  EphemeralDisk& disk() { return *disk_; }
  MainExecutor& executor() { return executor_; }
  const std::string& notPreparedText() const { return notPreparedText_; }

 private:
  void machineStopped(std::exception_ptr error);

  MainExecutor& executor_;
  VMConfig config_;
  std::filesystem::path storageDir_;
  std::unique_ptr<EphemeralDisk> disk_;
  std::string statusPrefix_;
  std::string notPreparedText_;
  std::shared_ptr<VirtualMachine> vm_;
  State state_ = State::created;
  StopHandler onStopped_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A machine verb's failure, thrown as it comes (a refused stop, a failed pause).
class VirtualMachineFailureError : public std::exception {
 public:
  explicit VirtualMachineFailureError(VirtualMachineFailure failure)
      : failure_(std::move(failure)), what_(failure_.description()) {}
  const VirtualMachineFailure& failure() const { return failure_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  VirtualMachineFailure failure_;
  std::string what_;
};

}  // namespace halcyte
