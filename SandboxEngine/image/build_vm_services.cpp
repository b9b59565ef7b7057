/*
 * Resolves each outside dependency when it is asked for: a replacement set in BuildVMServices
 * wins, otherwise the standard one is used. The second half builds the QEMU factory that
 * BuildVM::start() calls with its validated configuration.
 */
#include "SandboxEngine/image/build_vm_services.h"

#include <unistd.h>

#include "Platform/http/http_client.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/image/linux_image_manager.h"

namespace halcyte {

ProvisionerNetwork BuildVMServices::network() const {
  if (makeNetwork) return makeNetwork();
  return makeProvisionerNetwork(BuildNetworkProvider::standard(), userDefaults());
}

// A replacement starter's result is passed on as it is, null included, which startPackageProxy()
// handles. If start() throws, the unique_ptr frees the new proxy.
std::unique_ptr<AlpinePackageProxy> BuildVMServices::proxy(const std::string& host) const {
  if (startProxy) return startProxy(host);
  auto proxy = std::make_unique<AlpinePackageProxy>(proxySettings);
  proxy->start(host);
  return proxy;
}

const UserDefaults& BuildVMServices::userDefaults() const { return defaults ? *defaults : UserDefaults::standard(); }

HTTPClient& BuildVMServices::httpClient() const { return http ? *http : HTTPClient::shared(); }

std::filesystem::path BuildVMServices::resourceDirectory() const {
  return resources ? *resources : LinuxImageManager::resourceDirectory();
}

unsigned BuildVMServices::processors() const {
  if (processorCount > 0) return processorCount;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which becomes 1.
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

// A host with 1 to 3 processors gives 2, even if that exceeds its own count; 4 or 5 give 2, and 8
// give 4.
unsigned BuildVMServices::buildVMProcessors() const {
  unsigned host = processors();
  return host < 4 ? 2 : host / 2;
}

// Both references are captured, so the executor and the defaults must outlive the factory. The
// setting is read for each machine, so a change applies to the next one created.
BuildMachineFactory qemuBuildMachines(MainExecutor& executor, const UserDefaults& defaults) {
  return [&executor, &defaults](const VirtualMachineConfiguration& configuration)
             -> Result<BuildMachine, VirtualMachineFailure> {
    QemuMachineOptions options;
    // /dev/kvm can exist and still hang guests on some hosts.
    if (defaults.boolValue("vm.forceTCG").value_or(false)) options.accelerator = QemuMachineOptions::Accelerator::tcg;
    auto machine = QemuMachine::create(configuration, executor, std::move(options));
    if (!machine) return fail(machine.error());
    BuildMachine built;
    // Taken before the move below, which hands over ownership but leaves the object at the same
    // address. The function built from it is valid only while that machine lives; an index past
    // the socket list or an empty entry means 9p.
    QemuMachine* qemu = machine->get();
    // The launch plan says which shares got a virtiofs daemon.
    built.shareIsVirtiofs = [qemu](std::size_t index) {
      const auto& sockets = qemu->launchPlan().virtiofsSockets;
      return index < sockets.size() && !sockets[index].empty();
    };
    built.machine = std::move(*machine);
    return built;
  };
}

}  // namespace halcyte
