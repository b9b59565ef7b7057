/*
 * Checks for a base image and its metadata, then refuses to build a machine from them, and drives
 * start, forced stop and teardown of the machine the base class holds.
 */
#include "SandboxEngine/pool/sandbox_vm.h"

#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {

// The base class is built first, so baseManager_ can ask it for the directory already resolved.
// The this-> is needed because the parameter of the same name hides the method.
SandboxVM::SandboxVM(MainExecutor& executor, VMConfig config, std::optional<std::filesystem::path> storageDir,
                     std::optional<std::filesystem::path> persistAt, DiskCloner cloner)
    : StandaloneVM(executor, std::move(config), storageDir.value_or(VMConfig::defaultStorageDirectory()),
                   storageDir.value_or(VMConfig::defaultStorageDirectory()) / "base.img", std::move(persistAt),
                   std::move(cloner), "", "VM not prepared. Call prepare() first."),
      baseManager_(this->storageDir()) {}

void SandboxVM::prepare() {
  if (!baseManager_.baseImageExists()) throw SandboxError::baseImageNotFound();
  baseManager_.loadMetadata();
  // Here the hardware model would be built from the metadata: only the macOS
  // virtualization framework on Apple hardware can run it.
  throw SandboxError::unsupportedHardware();
}

Task<void> SandboxVM::start() {
  if (!vm()) throw SandboxError::vmStartFailed(notPreparedText());
  setState(State::starting);
  auto starting = onMachine([](VirtualMachine& vm, VirtualMachine::Completion done) { vm.start(std::move(done)); });
  auto started = co_await starting;
  if (!started) throw VirtualMachineFailureError(started.error());
  setState(State::running);
}

Task<void> SandboxVM::forceStop() {
  if (!vm()) co_return;
  auto stopping = stopMachine();
  co_await stopping;
}

Task<void> SandboxVM::teardown() {
  // The stop is awaited before the disk goes, since a running machine still uses it. If the stop
  // throws, the clone and the state stay as they were.
  if (state() == State::running && vm()) {
    auto stopping = stopMachine();
    co_await stopping;
  }
  disk().destroy();
  setState(State::stopped);
}

}  // namespace halcyte
