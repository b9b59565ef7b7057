#pragma once

// Pieces of the console dialogue and hardware that the provisioner runs and
// the installer VM share: the package proxy's start, the netboot kernel's
// repository options, the MTU line, the setup share's mount lines and the
// font shares.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

class BuildVM;
struct BuildVMServices;

inline constexpr std::uint64_t kBuildVMMemory = 2147483648ull;  // 2 GiB

struct RepositoryBase {
  std::string base;                      // the proxy's base, else the CDN origin
  std::optional<std::string> proxyBase;  // when the proxy is in use
};

// With a guest proxy host, starts the package proxy for it (the build VM
// stops it when it is released). A proxy that fails to start, or listens on
// no port, leaves the guest on the CDN; the failure is logged under `tag`.
RepositoryBase startPackageProxy(BuildVM& vm, const BuildVMServices& services,
                                 const std::optional<std::string>& guestProxyHost, const char* tag);

// "alpine_repo=<base>/alpine/v3.22/main modloop=<base>/alpine/v3.22/releases/
// <architecture>/netboot-3.22.3/modloop-virt modules=loop,squashfs,virtio-net,virtio-blk"
std::string netbootRepositoryOptions(const std::string& base, const std::string& architecture);

// Sets the MTU of the guest's default-route interface; never fails.
std::string mtuLine(std::int64_t mtu);

// The lines that load the share driver and mount "setup" at /tmp/vm-setup.
struct SetupMount {
  std::string modprobe;
  std::string mount;
};
SetupMount setupMount(bool virtiofs);

// Read-only shares of the host's font folders: the first under `firstTag`,
// the second under `secondTag`, each only when it exists.
void addFontShares(VirtualMachineConfiguration& configuration, const std::vector<std::filesystem::path>& folders,
                   const std::string& firstTag, const std::string& secondTag);

}  // namespace halcyte
