#pragma once

// A VirtualMachine run by a qemu-system process for this host's
// architecture, with KVM when /dev/kvm is usable and TCG otherwise.
//
//   control   QMP on a private socketpair (no socket file anyone could open);
//             the process starts frozen (-S) and continues once QMP is up
//   network   -netdev dgram on the VM end of a datagram socketpair
//   vsock     vhost-vsock-pci with a CID of its own; VsockDevice
//   shares    virtiofs (virtiofsd, one per writable share) where the daemon
//             is installed and this process runs as root, else 9p; read-only
//             shares always use 9p, which enforces it (virtiofsd cannot)
//   console   the first serial port, as QEMU's standard input and output
//
// The process is owned: every stop path (hard stop, guest power-off, crash,
// lost control channel, destruction) reaps it and its daemons and removes
// the private directory with their sockets.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/worker_pool.h"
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
  std::string audioDriver = "none";
  std::optional<std::filesystem::path> socketRoot;  // runtimeDirectory() when unset
  WorkerPool* pool = nullptr;                       // WorkerPool::shared() when null
  VsockMultiplexer* multiplexer = nullptr;          // VsockMultiplexer::shared() when null
  // How long QEMU may take to greet and to answer each command.
  std::chrono::milliseconds controlTimeLimit{10000};
  // After "quit", how long before the process is killed.
  std::chrono::milliseconds stopGrace{3000};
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
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t bytes) override;
  std::uint64_t memoryBalloonTarget() const override { return balloonTarget_; }
  SocketDevice* socketDevice() override { return device_.get(); }

  // The plan the command line was (or will be) built from.
  const QemuLaunchPlan& launchPlan() const { return plan_; }
  // The private directory of this machine's sockets and log, while it exists.
  const std::filesystem::path& privateDirectory() const { return directory_; }
  pid_t processID() const;

  // True when KVM can be used: /dev/kvm opens read-write and answers.
  static bool kvmUsable();

 private:
  QemuMachine(VirtualMachineConfiguration configuration, MainExecutor& executor, QemuMachineOptions options);

  void setState(VirtualMachineState state);
  void complete(Completion done, Result<void, VirtualMachineFailure> result);
  void post(std::function<void()> task);  // to the main sequence, dropped once this is destroyed
  std::function<void(std::function<void()>)> poster();
  void command(std::string name, nlohmann::json arguments, std::function<void(Result<nlohmann::json, VirtualMachineFailure>)> done);
  void failStart(VirtualMachineFailure failure);
  void controlLost(VirtualMachineFailure failure);
  void processEnded();
  void releaseResources();
  std::string logTail() const;

  VirtualMachineConfiguration configuration_;
  MainExecutor& executor_;
  QemuMachineOptions options_;
  WorkerPool& pool_;
  VsockMultiplexer& multiplexer_;
  QemuLaunchPlan plan_;
  std::filesystem::path directory_;
  std::unique_ptr<VsockDevice> device_;
  std::optional<Subprocess> process_;
  std::vector<Subprocess> daemons_;  // virtiofsd
  std::shared_ptr<QmpClient> qmp_;
  ProcessExitWatch exitWatch_;
  ScopedTimer killTimer_;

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
