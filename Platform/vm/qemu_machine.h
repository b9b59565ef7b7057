#pragma once

// A VirtualMachine run by a qemu-system process for this host's
// architecture, with KVM when /dev/kvm is usable and TCG otherwise.
//
//   control   QMP on a private socketpair (no socket file anyone could open);
//             the process starts frozen (-S) and continues once QMP is up
//   network   -netdev dgram on the VM end of a datagram socketpair
//   vsock     vhost-vsock-pci with a CID of its own (VsockDevice) where
//             /dev/vhost-vsock is usable, else vhost-user-vsock-pci served by
//             halcyte-vsock-device, with HybridVsockDevice on the private
//             directory as the host side (the same one as LoopbackMachine)
//   shares    virtiofs (virtiofsd, one per writable share) where the daemon
//             is installed and this process runs as root, else 9p; read-only
//             shares always use 9p, which enforces it (virtiofsd cannot)
//   console   the first serial port, as QEMU's standard input and output
//   GPU       vhost-user-gpu-pci on each GPU device's connected socket, guest
//             RAM as shared memfd; display changes as console UI info over
//             the D-Bus display
//
// The process is owned: every stop path (hard stop, guest power-off, crash,
// lost control channel, destruction) reaps it and its daemons and removes
// the private directory with their sockets. A daemon that dies on its own
// stops the machine with an error.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/core/main_executor.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/guest_display_dbus.h"
#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/process_exit_watch.h"
#include "Platform/vm/qemu_command_line.h"
#include "Platform/vm/virtual_machine.h"
#include "Platform/vm/virtual_machine_configuration.h"
#include "Platform/vm/vsock_device.h"

namespace halcyte {

class QmpClient;

struct QemuMachineOptions {
  enum class Accelerator { automatic, kvm, tcg };
  std::string binary;  // empty: qemu-system-<host architecture>
  Accelerator accelerator = Accelerator::automatic;
  // The virtiofs daemon; unset: /usr/lib/qemu/virtiofsd when present; an
  // empty path: always 9p.
  std::optional<std::filesystem::path> virtiofsd;
  // Which virtio-socket device: automatic picks the kernel's where
  // /dev/vhost-vsock is usable, else the user-space device.
  enum class VsockBackend { automatic, kernel, device };
  VsockBackend vsockBackend = VsockBackend::automatic;
  // The user-space vsock device; unset: vsockDeviceProgram().
  std::optional<std::filesystem::path> vsockDeviceProgram;
  std::string audioDriver = "none";
  std::optional<std::filesystem::path> socketRoot;  // runtimeDirectory() when unset
  WorkerPool* pool = nullptr;                       // WorkerPool::shared() when null
  VsockMultiplexer* multiplexer = nullptr;          // VsockMultiplexer::shared() when null
  // How long QEMU may take to greet and to answer each command.
  std::chrono::milliseconds controlTimeLimit{10000};
  // After "quit", how long before the process is killed.
  std::chrono::milliseconds stopGrace{3000};
  // How often a migration into or out of a saved state is polled.
  std::chrono::milliseconds migrationPollInterval{50};
  // How long the display's D-Bus handshake may take after QEMU runs; then
  // the machine goes on without a display channel.
  std::chrono::milliseconds displayHandshakeTimeLimit{10000};
  // Starts the QEMU process (Subprocess::spawn when unset). Tests put a
  // scripted QMP peer behind it.
  std::function<Result<Subprocess, SubprocessFailure>(const SubprocessOptions&)> launcher;
};

class QemuMachine final : public VirtualMachine {
 public:
  static Result<std::unique_ptr<QemuMachine>, VirtualMachineFailure> create(VirtualMachineConfiguration configuration,
                                                                            MainExecutor& executor,
                                                                            QemuMachineOptions options = {});
  ~QemuMachine() override;

  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override;
  void pause(Completion done) override;
  void resume(Completion done) override;
  Result<void, VirtualMachineFailure> requestStop() override;
  void stop(Completion done) override;
  void forceStop(Completion done) override;
  // A saved state is QEMU's migration stream, handed over as a descriptor
  // (getfd, an "fd:" URI). The configuration must not have a socket device
  // or shares: their vhost-user back ends cannot migrate.
  void saveState(int stateFile, Completion done) override;
  void restoreState(int stateFile, Completion done) override;
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t bytes) override;
  std::uint64_t memoryBalloonTarget() const override { return balloonTarget_; }
  SocketDevice* socketDevice() override {
    if (hybridDevice_) return hybridDevice_.get();
    return device_.get();
  }
  GuestDisplay* display() override { return display_.get(); }
  // The machine's one D-Bus display connection (also for the GPU's UI info).
  DBusDisplayClient* displayClient() { return display_.get(); }

  // The plan the command line was (or will be) built from.
  const QemuLaunchPlan& launchPlan() const { return plan_; }
  // The private directory of this machine's sockets and log, while it exists.
  const std::filesystem::path& privateDirectory() const { return directory_; }
  pid_t processID() const;

  // True when KVM can be used: /dev/kvm opens read-write and answers.
  static bool kvmUsable();
  // True when a DRM render node exists. QEMU gives the consoles of a
  // vhost-user GPU only to a display with OpenGL, and its OpenGL displays
  // (egl-headless, D-Bus with gl=on) open a render node.
  static bool renderNodeAvailable();
  // halcyte-vsock-device beside this process's executable.
  static std::filesystem::path vsockDeviceProgram();
  // The user-space vsock device process, while it runs.
  pid_t vsockDeviceProcessID() const;

 private:
  QemuMachine(VirtualMachineConfiguration configuration, MainExecutor& executor, QemuMachineOptions options);

  void setState(VirtualMachineState state);
  void complete(Completion done, Result<void, VirtualMachineFailure> result);
  void post(std::function<void()> task);  // to the main sequence, dropped once this is destroyed
  std::function<void(std::function<void()>)> poster();
  void command(std::string name, nlohmann::json arguments, std::function<void(Result<nlohmann::json, VirtualMachineFailure>)> done);
  // Starts the process; with `incomingState`, from that saved state.
  void launch(Completion done, UniqueFd incomingState);
  void continueBoot();
  void continueRestore(UniqueFd state);
  // Polls query-migrate until the migration ends; `done` gets its outcome.
  void awaitMigration(VirtualMachineState during, std::function<void(Result<void, VirtualMachineFailure>)> done);
  void failStart(VirtualMachineFailure failure);
  void controlLost(VirtualMachineFailure failure);
  void processEnded();
  void releaseResources();
  Result<void, VirtualMachineFailure> makePrivateDirectory();
  Result<void, VirtualMachineFailure> startVsockDevice();
  void vsockDeviceEnded();
  void connectDisplay();
  void attachGPUDisplays();
  void setGPUPauseRequested(bool requested);
  std::string logTail() const;

  VirtualMachineConfiguration configuration_;
  MainExecutor& executor_;
  QemuMachineOptions options_;
  WorkerPool& pool_;
  VsockMultiplexer& multiplexer_;
  QemuLaunchPlan plan_;
  std::filesystem::path directory_;
  std::unique_ptr<VsockDevice> device_;              // kernel vhost-vsock
  std::unique_ptr<HybridVsockDevice> hybridDevice_;  // the user-space device's host side
  bool userSpaceVsock_ = false;
  std::optional<Subprocess> vsockDaemon_;
  std::optional<Subprocess> process_;
  std::vector<Subprocess> daemons_;  // virtiofsd
  std::shared_ptr<QmpClient> qmp_;
  std::unique_ptr<DBusDisplayClient> display_;
  ProcessExitWatch exitWatch_;
  ProcessExitWatch vsockExitWatch_;
  ScopedTimer killTimer_;
  ScopedTimer migrationPoll_;

  VirtualMachineState state_ = VirtualMachineState::stopped;
  bool started_ = false;
  bool hardStopRequested_ = false;
  bool guestShutdown_ = false;
  std::optional<VirtualMachineFailure> controlFailure_;
  Completion startCompletion_;
  std::vector<Completion> stopCompletions_;
  std::uint64_t balloonTarget_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyte
