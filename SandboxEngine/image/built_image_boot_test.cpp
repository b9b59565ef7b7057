// A built guest image booted through the VM pool on a real QEMU machine
// (TCG): the pool's boot detection finds the root shell, types the boot
// command, and the guest's network check answers with one of its markers.
// Runs when HALCYTE_GUEST_IMAGE_DIR names a storage root holding a built
// image (scripts/check-guest-image lays one out); skipped otherwise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/log.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/vm/network_probe.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_vm_network.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(BuiltGuestImage, BootsThroughThePoolToANetworkMarker) {
  const char* image = std::getenv("HALCYTE_GUEST_IMAGE_DIR");
  if (!image || !*image) GTEST_SKIP() << "HALCYTE_GUEST_IMAGE_DIR names no built image";
  fs::path storage = image;
  for (const char* file : {"linux-base.img", "vmlinuz", "initrd", "image-version"})
    ASSERT_TRUE(fs::exists(storage / file)) << file;

  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  AsioMainExecutor executor;
  UserDefaults defaults{fs::path{}};
  defaults.set("vm.gpuTestOmitSoundDevice", true);
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  auto network = std::make_shared<testing::FakeVMNetworkProvider>();
  VMPoolEnvironment env{executor, defaults, host, macPool, network};
  env.makeMachine = [&](VirtualMachineConfiguration configuration)
      -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
    // No vhost-vsock here, and the guest agents are not in the image.
    configuration.socketDevice = false;
    configuration.memorySize = 1024ull << 20;
    configuration.cpuCount = 2;
    QemuMachineOptions options;
    options.accelerator = QemuMachineOptions::Accelerator::tcg;
    options.socketRoot = dir.path();
    auto machine = QemuMachine::create(std::move(configuration), executor, options);
    if (!machine) return fail(machine.error());
    return std::shared_ptr<VirtualMachine>(std::move(*machine));
  };
  env.boot.bootLimit = 180s;  // a full distribution under TCG
  VMPoolSettings settings;
  settings.storageDir = storage;
  settings.experimentalGPU = false;
  auto pool = VMPool::create(VMConfig({1, "us", true, "en_US"}), settings, std::move(env));

  LogCapture log;
  std::optional<WarmVM> vm;
  bool done = false;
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
  ASSERT_TRUE(executor.runUntil([&] { return done; }, 200s));
  ASSERT_TRUE(vm);
  EXPECT_TRUE(log.contains("[VMPool] Boot detected in ")) << "no prompt within the boot limit";
  auto console = std::make_shared<std::string>();
  auto consoleMutex = std::make_shared<std::mutex>();
  vm->serialWaiter->setObserver([console, consoleMutex](std::string_view chunk) {
    std::lock_guard lock(*consoleMutex);
    console->append(chunk);
  });
  ASSERT_TRUE(executor.runUntil([&] { return vm->networkDiagnosisBox->resolved(); }, 40s));
  // The fake network serves no DHCP: "no address" is the honest answer, but
  // any marker shows that the typed line ran in a shell.
  {
    std::lock_guard lock(*consoleMutex);
    EXPECT_NE(vm->networkDiagnosis(), NetworkDiagnosis::unknown) << "console after the boot:\n" << *console;
  }
  std::printf("[BuiltGuestImage] network diagnosis: %s\n", caseName(vm->networkDiagnosis()));

  bool released = false;
  spawn(pool->releaseResources(*vm), [&](std::optional<bool> value, std::exception_ptr) { released = value.value_or(false); });
  ASSERT_TRUE(executor.runUntil([&] { return released; }, 60s));
  EXPECT_TRUE(vm->resourcesReleased());
}

}  // namespace
}  // namespace halcyte
