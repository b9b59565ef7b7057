// The pool's boot on a real QEMU machine (TCG): the distribution's kernel and a
// busybox initramfs whose on-boot script reports a working network. The clone
// is the platform's (a reflink, or a qcow2 overlay on file systems without one).

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "testing/busybox_guest.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_vm_network.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Runs in real time on a real event loop, so each wait below carries its own limit. A host without
// QEMU, a usable kernel or an initramfs skips the test instead of failing it.
TEST(VMPoolOnQemu, BootsARealGuestToItsPromptAndTypesTheBootCommand) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || ::access("/usr/bin/qemu-img", X_OK) != 0)
    GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 and qemu-utils are not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  // The archive path is VMPool::kBootCommand without its leading slash. The script has to sit
  // exactly there, because the pool types that path at the prompt, and the echoed marker is what
  // the network diagnosis at the end depends on.
  auto initramfs = testing::buildInitramfs(*kernel, why, {{"usr/local/bin/on-boot.sh", "#!/bin/sh\necho HALCYTE_NET_OK\n"}});
  if (!initramfs) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;

  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto storage = dir / "storage";
  std::filesystem::create_directories(storage);
  std::filesystem::copy_file(kernel->kernel, storage / "vmlinuz");
  ASSERT_TRUE(writeFileAtomically(storage / "initrd", *initramfs));
  // One MiB of zeros (1 << 20 bytes) is enough: the guest runs from its initramfs, so the disk
  // only has to exist and be cloned.
  ASSERT_TRUE(writeFileAtomically(storage / "linux-base.img", std::string(1 << 20, '\0')));
  // VMPoolSettings::requireImageVersion is on by default, so the storage directory needs this file
  // as well.
  ASSERT_TRUE(writeFileAtomically(storage / "image-version", "504"));

  AsioMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  defaults.set("vm.gpuTestOmitSoundDevice", true);
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  auto network = std::make_shared<testing::FakeVMNetworkProvider>();
  VMPoolEnvironment env{executor, defaults, host, macPool, network};
  env.makeMachine = [&](VirtualMachineConfiguration configuration)
      -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
    // This host has no vhost-vsock; the boot itself needs no socket device.
    configuration.socketDevice = false;
    // Replaces the size the pool asked for with 256 MiB and one CPU, which keeps the emulated
    // guest small.
    configuration.memorySize = 256ull << 20;
    configuration.cpuCount = 1;
    QemuMachineOptions options;
    options.accelerator = QemuMachineOptions::Accelerator::tcg;
    options.socketRoot = dir.path();
    auto machine = QemuMachine::create(std::move(configuration), executor, options);
    if (!machine) return fail(machine.error());
    return std::shared_ptr<VirtualMachine>(std::move(*machine));
  };
  // Stays below the 60 s wait on the boot, so a guest that never reaches its prompt ends with the
  // pool's own error and not just an expired wait.
  env.boot.bootLimit = 45s;  // TCG on a loaded machine
  VMPoolSettings settings;
  settings.storageDir = storage;
  settings.experimentalGPU = false;
  auto pool = VMPool::create(VMConfig({1, "us", true, "en_US"}), settings, std::move(env));

  LogCapture log;
  std::optional<WarmVM> vm;
  bool done = false;
  // Calls bootVM directly, not claim, so no session configuration is pushed and no agent is needed
  // in the guest. `done` is set on failure too, which ends the wait at once with the message
  // reported.
  spawn(pool->bootVM(std::nullopt, std::nullopt), [&](std::optional<WarmVM> value, std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    vm = std::move(value);
    done = true;
  });
  ASSERT_TRUE(executor.runUntil([&] { return done; }, 60s));
  ASSERT_TRUE(vm);
  EXPECT_TRUE(log.contains("[VMPool] Boot detected in "));
  // The boot can finish before the network probe has its answer. The 20 s here outlast the default
  // networkProbeTimeout of 15 s.
  ASSERT_TRUE(executor.runUntil([&] { return vm->networkDiagnosisBox->resolved(); }, 20s));
  EXPECT_EQ(vm->networkDiagnosis(), NetworkDiagnosis::ok);

  bool released = false;
  // An exception or a false answer both leave `released` false, so only a completed release ends
  // the wait early.
  spawn(pool->releaseResources(*vm), [&](std::optional<bool> value, std::exception_ptr) { released = value.value_or(false); });
  ASSERT_TRUE(executor.runUntil([&] { return released; }, 30s));
  EXPECT_TRUE(vm->resourcesReleased());
  EXPECT_FALSE(std::filesystem::exists(vm->ephemeralDisk->ephemeralURL()));
}

}  // namespace
}  // namespace halcyte
