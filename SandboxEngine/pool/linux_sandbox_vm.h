#pragma once

// A Linux guest of its own, outside the warm pool: booted from a private
// clone of the Linux base image with a NAT of its own, its console mirrored
// unchanged to standard error, and its whole state savable to
// "linux-vm.state" in the storage directory and restorable later.
//
// A saved state is written together with a frozen copy-on-write copy of the
// disk (SavedMachineState), and a restore runs on a fresh clone of that disk:
// never over a disk the saved memory does not describe.

#include <filesystem>
#include <memory>
#include <optional>

#include <unistd.h>

#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/network/built_in_nat.h"
#include "SandboxEngine/vm/console_reader.h"
#include "SandboxEngine/vm/saved_machine_state.h"
#include "SandboxEngine/vm/standalone_vm.h"

namespace halcyte {

class UserDefaults;

struct LinuxSandboxVMEnvironment {
  StandaloneMachineFactory makeMachine;
  // A passt NAT of the VM's own; off where the machine has no stream
  // networking (the loopback machine), which then gets no network device.
  bool builtInNAT = true;
  std::string passt = "passt";
  // Where the guest's console bytes go.
  int consoleSink = STDERR_FILENO;
  DiskCloner cloner = platformDiskCloner();
  const UserDefaults* defaults = nullptr;  // UserDefaults::standard() when null
};

class LinuxSandboxVM final : public StandaloneVM {
 public:
  // `storageDir` absent: VMConfig::defaultStorageDirectory(). An unfinished
  // image promotion there is rolled back first.
  LinuxSandboxVM(MainExecutor& executor, VMConfig config, std::optional<std::filesystem::path> storageDir,
                 std::optional<std::filesystem::path> persistAt, LinuxSandboxVMEnvironment environment);
  ~LinuxSandboxVM() override;

  // Throws baseImageNotFound, the clone's SandboxError, or the
  // configuration's or machine's error as vmStartFailed.
  void prepare();

  bool hasSavedState() const { return saved_.exists(); }
  // Pauses, saves the state and the disk with it, resumes. Without a machine
  // that can pause: returns, writing nothing. A failure throws at once and
  // skips the later steps (a failed save leaves the machine paused).
  Task<void> saveState();
  // Brings the prepared machine up from the saved state on a clone of the
  // disk saved with it; refuses first when that pair is not whole. A failure
  // throws and leaves the state at starting.
  Task<void> restoreState();
  // Stops a starting or running machine at once; otherwise nothing.
  Task<void> forceStop();
  // Stops the machine if it runs, closes the console, deletes a throw-away
  // clone. Never throws.
  Task<void> teardown();

  // The configuration prepare() made (tests look at its console port).
  const VirtualMachineConfiguration& configuration() const { return configuration_; }

 private:
  void closeConsole();
  // Makes the machine for `configuration_`, replacing any earlier one.
  void makeMachine();

  LinuxSandboxVMEnvironment environment_;
  LinuxImageManager imageManager_;
  SavedMachineState saved_;
  VirtualMachineConfiguration configuration_;
  UniqueFd consoleInputRead_, consoleInputWrite_, consoleOutputWrite_;
  ConsoleReader console_;
  std::unique_ptr<BuiltInNAT> nat_;
};

}  // namespace halcyte
