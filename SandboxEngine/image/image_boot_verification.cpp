// LinuxImageManager::verifyImageBoots: one real boot of a candidate image,
// watched on its console until the root prompt.

#include <exception>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm.h"
#include "SandboxEngine/image/build_vm_dialogue.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Task<void> LinuxImageManager::verifyImageBoots(const BuildVMServices& services, fs::path diskURL, fs::path kernelURL,
                                               fs::path initrdURL, double timeout, Progress progress) const {
  auto message = [&progress](std::string text) {
    if (progress) progress(ProgressEvent::message(std::move(text)));
  };

  BuildVM vm(services.executor, progress, services.cancellation);
  ProvisionerNetwork network = services.network();
  std::optional<VirtualMachineConfiguration::NetworkDevice> device = network.device;
  vm.adoptNetwork(std::move(network));

  VirtualMachineConfiguration configuration;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{
      kernelURL, initrdURL, std::string(kKernelCommandLineBase) + VMConfig::defaultExtraKernelOptions()};
  configuration.cpuCount = 2;
  configuration.memorySize = kBuildVMMemory;
  // Writable: the caller passes a disposable clone.
  configuration.blockDevices = {{diskURL, false, VirtualMachineConfiguration::DiskFormat::raw}};
  if (device) configuration.networkDevices = {*device};
  configuration.entropy = true;

  // Before the console is read, so that the guest's text follows it.
  message("Booting image (waiting for the root serial prompt)\u2026");
  auto starting = vm.start(std::move(configuration), services.makeMachine);
  co_await starting;

  std::exception_ptr failure;
  try {
    auto prompt = vm.waitFor(
        ":~#", timeout,
        {{"Kernel panic",
          std::make_exception_ptr(SandboxError::vmStartFailed("Kernel panic during boot verification."))},
         {"Internal error: Oops",
          std::make_exception_ptr(SandboxError::vmStartFailed("Guest kernel crashed during boot verification."))}});
    co_await prompt;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto stopping = vm.hardStop();
    co_await stopping;
    vm.release();
    std::rethrow_exception(failure);
  }
  message("Boot verified \u2014 powering off\u2026");
  // Passed: the power-off cannot fail it (a cancellation still ends it).
  auto stopping = vm.powerOff(0s, 30s);
  co_await stopping;
  vm.release();
}

}  // namespace halcyte
