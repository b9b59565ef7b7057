#pragma once

// What the build-VM operations of the image manager (provisioner runs,
// post-install runs, the boot check, the local build) need from outside:
// the main sequence, the machine backend, the build network, the package
// proxy, the netboot download and a few host facts. The application passes
// the standard ones; tests replace each.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/vm/disk_clone.h"
#include "SandboxEngine/image/alpine_package_proxy.h"
#include "SandboxEngine/image/build_vm.h"
#include "SandboxEngine/image/netboot_files.h"
#include "SandboxEngine/image/provisioner_network.h"

namespace halcyte {

class HTTPClient;
class UserDefaults;

struct BuildVMServices {
  using NetworkMaker = std::function<ProvisionerNetwork()>;
  // Starts a proxy for a guest that reaches the host at `host`; throws what
  // AlpinePackageProxy::start throws. A proxy whose port is 0 is not used.
  using ProxyStarter = std::function<std::unique_ptr<AlpinePackageProxy>(const std::string& host)>;
  using DiskCloner = std::function<Result<DiskClone, DiskCloneFailure>(const std::filesystem::path& base,
                                                                       const std::filesystem::path& destination)>;
  using FreeBytesProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  BuildVMServices(MainExecutor& executor, BuildMachineFactory makeMachine)
      : executor(executor), makeMachine(std::move(makeMachine)) {}

  MainExecutor& executor;
  BuildMachineFactory makeMachine;
  // The network of one build VM; default: makeProvisionerNetwork() on the
  // standard provider with `defaults`.
  NetworkMaker makeNetwork;
  // Default: an AlpinePackageProxy with `proxySettings`, started on `host`.
  ProxyStarter startProxy;
  AlpinePackageProxy::Settings proxySettings;
  const UserDefaults* defaults = nullptr;  // UserDefaults::standard() when null
  HTTPClient* http = nullptr;              // HTTPClient::shared() when null
  NetbootSource netboot = NetbootSource::forHost();
  // The host's font folders, shared read-only into the post-install and
  // installer VMs (each only when it exists).
  std::vector<std::filesystem::path> fontFolders = {"/usr/share/fonts", "/usr/local/share/fonts"};
  // The engine's resources (holding "vm-setup"); resourceDirectory() when unset.
  std::optional<std::filesystem::path> resources;
  // The apt configuration whose Debian archive the local build installs from
  // (unless HALCYTE_DEBIAN_MIRROR names one).
  std::filesystem::path aptDirectory = "/etc/apt";
  unsigned processorCount = 0;  // 0: the host's
  // The live disk's copy for an amendment; default: a reflink clone
  // (cloneDisk with the overlay refused).
  DiskCloner cloneDisk;
  FreeBytesProbe freeBytes;  // EphemeralDisk::freeBytes when empty
  CancellationToken cancellation = CancellationToken::none();

  // The defaults filled in.
  ProvisionerNetwork network() const;
  std::unique_ptr<AlpinePackageProxy> proxy(const std::string& host) const;
  const UserDefaults& userDefaults() const;
  HTTPClient& httpClient() const;
  std::filesystem::path resourceDirectory() const;
  unsigned processors() const;
  // 2 below four processors, else half of them.
  unsigned buildVMProcessors() const;
};

// The standard backend: a QemuMachine for the host's architecture (TCG when
// "vm.forceTCG" is set); the guest mounts its shares as the machine's launch
// plan serves them.
BuildMachineFactory qemuBuildMachines(MainExecutor& executor, const UserDefaults& defaults);

}  // namespace halcyte
