/*
 * Runs a Linux guest with a disk, network and console of its own. prepare() comes first and builds
 * all three, then makes a machine from configuration_. saveState() stores a paused machine
 * together with its disk; restoreState() puts that disk back, makes another machine from the
 * updated configuration_ and loads the state into it. teardown() stops the machine if it is live
 * and then releases the rest.
 */
#include "SandboxEngine/pool/linux_sandbox_vm.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "Platform/core/descriptor_io.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotPrepared = "VM not prepared.";

fs::path storageOf(const std::optional<fs::path>& storageDir) {
  return storageDir.value_or(VMConfig::defaultStorageDirectory());
}

}  // namespace

// Bases are initialized before members, so the base reads environment.cloner before environment_
// moves the struct away. this->storageDir() is the member function; the bare name is the optional
// parameter.
LinuxSandboxVM::LinuxSandboxVM(MainExecutor& executor, VMConfig config, std::optional<fs::path> storageDir,
                               std::optional<fs::path> persistAt, LinuxSandboxVMEnvironment environment)
    : StandaloneVM(executor, std::move(config), storageOf(storageDir), storageOf(storageDir) / "linux-base.img",
                   std::move(persistAt), environment.cloner, "linux/", kNotPrepared),
      environment_(std::move(environment)),
      imageManager_(this->storageDir()),
      saved_(this->storageDir()) {}

LinuxSandboxVM::~LinuxSandboxVM() { closeConsole(); }

void LinuxSandboxVM::prepare() {
  if (!imageManager_.baseImageExists()) throw SandboxError::baseImageNotFound();
  disk().create();

  // A NAT of the VM's own, never QEMU's user network, which would reach the
  // host's loopback services; and an address of its own.
  std::optional<VirtualMachineConfiguration::NetworkAttachment> network;
  if (environment_.builtInNAT) {
    auto nat = BuiltInNAT::start(1500, environment_.passt);
    if (!nat) throw SandboxError::vmStartFailed("The network could not be set up: " + nat.error());
    // Held in a member so that the network lasts beyond this call: configuration_ refers to its
    // descriptor, and restoreState() uses that configuration again.
    nat_ = std::move(nat).value();
    network = VirtualMachineConfiguration::StreamNetworkAttachment{nat_->vmDescriptor()};
  }
  const UserDefaults& defaults = environment_.defaults ? *environment_.defaults : UserDefaults::standard();
  configuration_ = imageManager_.buildLinuxVMConfig(disk().ephemeralURL(), config(), false, network,
                                                    VirtualMachineConfiguration::randomMACAddress(), defaults);
  if (!configuration_.blockDevices.empty()) configuration_.blockDevices[0].format = disk().format();
  // Nothing here uses them, and their back ends cannot be saved or restored.
  configuration_.directoryShares.clear();
  configuration_.socketDevice = false;

  // The console on two pipes, replacing any other port. Nothing writes to
  // the input: it keeps the guest's side open for the machine's lifetime.
  closeConsole();
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw SandboxError::vmStartFailed(std::string("pipe: ") + std::strerror(errno));
  // Each end gets its owner right after pipe2(), so a failure of the second pipe does not leak the
  // first.
  consoleInputRead_.reset(input[0]);
  consoleInputWrite_.reset(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) throw SandboxError::vmStartFailed(std::string("pipe: ") + std::strerror(errno));
  consoleOutputWrite_.reset(output[1]);
  // The members keep these descriptors open for as long as configuration_ may be used. While
  // consoleOutputWrite_ is open the reader sees no end of file, so a machine made by
  // restoreState() can go on with the same pipe.
  configuration_.serialPorts = {{consoleInputRead_.get(), consoleOutputWrite_.get()}};
  console_.start(
      UniqueFd(output[0]), [sink = environment_.consoleSink](std::string_view bytes) { writeAll(sink, bytes); },
      ConsoleReader::Mode::raw);

  if (auto valid = configuration_.validate(); !valid) throw SandboxError::vmStartFailed(valid.error().description());
  makeMachine();
}

void LinuxSandboxVM::makeMachine() {
  auto made = environment_.makeMachine(configuration_);
  if (!made) throw SandboxError::vmStartFailed(made.error().description());
  attach(std::move(made).value());
}

void LinuxSandboxVM::closeConsole() {
  console_.stop();
  consoleInputRead_.reset();
  consoleInputWrite_.reset();
  consoleOutputWrite_.reset();
}

// Returns without an error, and without saving, when there is no machine or it cannot be paused.
Task<void> LinuxSandboxVM::saveState() {
  if (!vm() || !vm()->canPause()) co_return;
  auto pausing = onMachine([](VirtualMachine& vm, VirtualMachine::Completion done) { vm.pause(std::move(done)); });
  auto paused = co_await pausing;
  if (!paused) throw VirtualMachineFailureError(paused.error());

  auto pending = saved_.begin();
  // Borrowed from pending, which lives in the coroutine frame until the save has completed.
  int stateFile = pending->stateDescriptor();
  auto saving = onMachine(
      [stateFile](VirtualMachine& vm, VirtualMachine::Completion done) { vm.saveState(stateFile, std::move(done)); });
  auto written = co_await saving;
  if (!written) throw VirtualMachineFailureError(written.error());
  // Still paused, with the disk flushed: freeze it with the state.
  pending->freezeDisk(disk().ephemeralURL(), disk().format());
  // Comes after both the state and the disk are written, so that neither is committed without the
  // other.
  pending->commit();

  auto resuming = onMachine([](VirtualMachine& vm, VirtualMachine::Completion done) { vm.resume(std::move(done)); });
  auto resumed = co_await resuming;
  if (!resumed) throw VirtualMachineFailureError(resumed.error());
}

// Needs an earlier prepare(). The state stays starting until the resume succeeds, so after a
// failure midway forceStop() and teardown() still try to stop the machine.
Task<void> LinuxSandboxVM::restoreState() {
  if (!vm()) throw SandboxError::vmStartFailed(kNotPrepared);
  setState(State::starting);
  // Before anything starts: the state must come with the disk it was saved with.
  SavedMachineState::Record record = saved_.verified();
  disk().recreateFrom(saved_.diskPath(record), record.diskFormat);
  // The recreated disk may differ in path or format, so both are updated before makeMachine()
  // reads the configuration.
  configuration_.blockDevices[0].path = disk().ephemeralURL();
  configuration_.blockDevices[0].format = disk().format();
  makeMachine();

  // Must stay open until the restore has completed, which the coroutine frame ensures. O_NOFOLLOW
  // makes the open fail if the last path component is a symbolic link.
  UniqueFd stateFile(::open(saved_.statePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!stateFile) throw SandboxError::vmStartFailed(std::string("The saved state cannot be read: ") + std::strerror(errno));
  int descriptor = stateFile.get();
  auto restoring = onMachine(
      [descriptor](VirtualMachine& vm, VirtualMachine::Completion done) { vm.restoreState(descriptor, std::move(done)); });
  auto restored = co_await restoring;
  if (!restored) throw VirtualMachineFailureError(restored.error());
  // The guest was saved while paused, so it is resumed here, not started.
  auto resuming = onMachine([](VirtualMachine& vm, VirtualMachine::Completion done) { vm.resume(std::move(done)); });
  auto resumed = co_await resuming;
  if (!resumed) throw VirtualMachineFailureError(resumed.error());
  setState(State::running);
}

Task<void> LinuxSandboxVM::forceStop() {
  if (!vm() || (state() != State::starting && state() != State::running)) co_return;
  auto stopping = stopMachine();
  co_await stopping;
}

// The machine goes first because it uses the console, the network and the disk. A persistent disk
// is kept, and the state ends as stopped even if the stop threw.
Task<void> LinuxSandboxVM::teardown() {
  if (state() == State::starting || state() == State::running) {
    try {
      auto stopping = forceStop();
      co_await stopping;
    } catch (...) {
      // Torn down all the same.
    }
  }
  closeConsole();
  if (nat_) nat_->stop();
  if (!disk().persist()) disk().destroy();
  setState(State::stopped);
}

}  // namespace halcyte
