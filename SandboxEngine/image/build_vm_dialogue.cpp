/*
 * Prepares what a build VM needs around its start: where packages come from, which shares it gets
 * and which shell lines it is typed. startPackageProxy() settles the base address that
 * netbootRepositoryOptions() extends. addFontShares() has to run before BuildVM::start() takes the
 * configuration, while setupMount() depends on how the share is served, known once the machine
 * runs.
 */
#include "SandboxEngine/image/build_vm_dialogue.h"

#include <exception>
#include <system_error>

#include "Platform/core/log.h"
#include "SandboxEngine/image/build_vm.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/linux_image_manager.h"

namespace halcyte {
namespace {

std::string describe(const std::exception& error) {
  if (auto* proxy = dynamic_cast<const AlpinePackageProxy::Error*>(&error)) return proxy->description();
  return error.what();
}

}  // namespace

RepositoryBase startPackageProxy(BuildVM& vm, const BuildVMServices& services,
                                 const std::optional<std::string>& guestProxyHost, const char* tag) {
  RepositoryBase repository;
  // Paths are appended with a leading slash, so an origin ending in "/" would otherwise give
  // "//alpine".
  repository.base = services.netboot.cdnOrigin;
  while (!repository.base.empty() && repository.base.back() == '/') repository.base.pop_back();
  if (!guestProxyHost) return repository;
  std::unique_ptr<AlpinePackageProxy> proxy;
  try {
    proxy = services.proxy(*guestProxyHost);
  } catch (const std::exception& error) {
    logLine(tag, "Alpine package proxy failed to start (" + describe(error) + ") \u2014 guest fetches go direct");
    return repository;
  }
  if (!proxy) return repository;
  if (auto base = proxy->guestBase(*guestProxyHost)) {
    repository.base = *base;
    repository.proxyBase = *base;
  }
  // Adopted even without a guest base, so that release() stops it in either case.
  vm.adoptProxy(std::move(proxy));
  return repository;
}

// Spaces separate the options, so neither argument may contain one, and `base` must not end in a
// slash.
std::string netbootRepositoryOptions(const std::string& base, const std::string& architecture) {
  std::string version = LinuxImageManager::alpineVersion;
  return "alpine_repo=" + base + "/alpine/v" + version + "/main modloop=" + base + "/alpine/v" + version +
         "/releases/" + architecture + "/netboot-" + LinuxImageManager::alpineRelease +
         "/modloop-virt modules=loop,squashfs,virtio-net,virtio-blk";
}

// In "default via GATEWAY dev eth0" the fifth field is eth0; awk exits after the first default
// route. Without a route NIC is empty, the test fails and "|| true" still yields success.
std::string mtuLine(std::int64_t mtu) {
  return "NIC=$(ip route show default 2>/dev/null | awk '/default/ {print $5; exit}'); [ -n \"$NIC\" ] && ip link set "
         "dev \"$NIC\" mtu " +
         std::to_string(mtu) + " 2>/dev/null || true";
}

// The 9p mount uses trans=virtio, so its transport module is loaded along with the file system.
// "setup" must match the tag of the configured share.
SetupMount setupMount(bool virtiofs) {
  if (virtiofs) return {"modprobe virtiofs", "mkdir -p /tmp/vm-setup && mount -t virtiofs setup /tmp/vm-setup"};
  return {"modprobe -a 9pnet_virtio 9p",
          "mkdir -p /tmp/vm-setup && mount -t 9p -o trans=virtio,version=9p2000.L,ro setup /tmp/vm-setup"};
}

void addFontShares(VirtualMachineConfiguration& configuration, const std::vector<std::filesystem::path>& folders,
                   const std::string& firstTag, const std::string& secondTag) {
  // The tag follows the folder's position: if the first is missing, the second still gets
  // `secondTag`. A skipped folder adds no entry, so later shares move up in the index that
  // BuildVM::shareIsVirtiofs() takes.
  for (std::size_t i = 0; i < folders.size() && i < 2; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folders[i], ec)) continue;
    configuration.directoryShares.push_back({i == 0 ? firstTag : secondTag, folders[i], true});
  }
}

}  // namespace halcyte
