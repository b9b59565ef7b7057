// LinuxImageManager::runProvisioner, ensureNetbootFiles and buildProvisioner:
// the provisioner-style build VM and the provisioner build.

#include <exception>
#include <system_error>

#include "Platform/core/log.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm.h"
#include "SandboxEngine/image/build_vm_dialogue.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/build_vm_wait.h"
#include "SandboxEngine/image/initrd_shim.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/netboot_files.h"

namespace halcyte {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used for the initrd shim and again for the line typed after login, so both set the same value.
constexpr int kBuildMTU = 1280;

// remove_all takes files and directories alike, and errors are dropped, so it can run in a
// destructor.
void provisionerRunRemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Wraps the error without throwing it, so it can be listed beside the console text it belongs to.
std::exception_ptr diskCreationFailed(std::string text) {
  return std::make_exception_ptr(SandboxError::diskCreationFailed(std::move(text)));
}

}  // namespace

// Boots a build VM, works its console like a user at a keyboard, runs one command and powers it
// off. This is a coroutine: `run` is copied into its frame, but `services` is a reference that the
// caller must keep alive until the task ends.
Task<void> LinuxImageManager::runProvisioner(const BuildVMServices& services, ProvisionerRun run) const {
  auto report = [&run](ProgressEvent event) {
    if (run.progress) run.progress(event);
  };
  auto message = [&report, &run](const std::string& text) { report(ProgressEvent::message(run.stage + text)); };

  // Boot files: the environment's initramfs with the shim appended.
  fs::path kernel, initrd, shimmed;
  bool netboot = run.environment.isNetboot();
  // Either pair gets its shimmed initrd under a separate name, so the next run again starts from
  // the unshimmed file.
  if (const auto* files = run.environment.provisionerFiles()) {
    kernel = files->kernel;
    initrd = files->initrd;
    shimmed = storageDir_ / "provisioner-initrd-shimmed";
  } else {
    kernel = storageDir_ / "netboot-vmlinuz";
    initrd = storageDir_ / "netboot-initramfs";
    shimmed = storageDir_ / "netboot-initramfs-shimmed";
  }
  InitrdShim::writeShimmedInitrd(initrd, kBuildMTU, shimmed);

  BuildVM vm(services.executor, run.progress, services.cancellation);
  ProvisionerNetwork network = services.network();
  // Both values are copied out before the network moves into the VM object below; the device is
  // needed later for the configuration.
  std::optional<VirtualMachineConfiguration::NetworkDevice> device = network.device;
  std::optional<std::string> guestProxyHost = network.guestProxyHost;
  vm.adoptNetwork(std::move(network));

  RepositoryBase repository = startPackageProxy(vm, services, guestProxyHost, "postinstall");

  VirtualMachineConfiguration configuration;
  // The guest console has to be on hvc0 because the dialogue below waits for its text. rdinit
  // makes the kernel start /init.halcyte from the initramfs in place of the usual init.
  std::string commandLine = "console=hvc0 rdinit=/init.halcyte";
  // Only the netboot files need to be told where their repository is; a provisioner pair boots
  // without these options.
  if (netboot) commandLine += " " + netbootRepositoryOptions(repository.base, services.netboot.architecture);
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel, shimmed, commandLine};
  configuration.cpuCount = services.buildVMProcessors();
  configuration.memorySize = kBuildVMMemory;
  if (device) configuration.networkDevices = {*device};
  if (run.targetDisk) configuration.blockDevices = {{*run.targetDisk, false, VirtualMachineConfiguration::DiskFormat::raw}};
  configuration.entropy = true;

  fs::path setup = services.resourceDirectory() / "vm-setup";
  std::error_code ec;
  if (!fs::is_directory(setup, ec)) throw SandboxError::diskCreationFailed("vm-setup resources not found in bundle");
  // Must stay the first share: the mount step below asks about share 0 to choose its commands.
  configuration.directoryShares.push_back({"setup", setup, true});
  if (run.stepShareDir) configuration.directoryShares.push_back({"postinstall", *run.stepShareDir, true});
  if (run.outShareDir) configuration.directoryShares.push_back({"out", *run.outShareDir, false});
  if (run.shareFonts) addFontShares(configuration, services.fontFolders, "fonts", "userfonts");

  auto starting = vm.start(std::move(configuration), services.makeMachine);
  co_await starting;

  // C++ allows no co_await inside a catch handler, so the exception is stored and the VM is
  // powered off after the block.
  std::exception_ptr failure;
  try {
    message(": waiting for the prompt\u2026");
    // Each listed text carries its own error, so a kernel panic is reported as a crash rather than
    // as a missing prompt.
    auto login = vm.waitFor("localhost login:", 120,
                            {{"Kernel panic", diskCreationFailed("The postinstall VM crashed while booting.")}});
    co_await login;
    message(": signing in\u2026");
    vm.type("root");
    // No password is typed; the root shell prompt is expected straight after the name.
    auto signedIn = vm.waitFor("localhost:~#", 30);
    co_await signedIn;
    // Every typed line is followed by a wait for its result, so the next one does not land in a
    // command that is still running.
    vm.type(mtuLine(kBuildMTU));
    auto mtu = vm.waitFor("localhost:~#", 10);
    co_await mtu;
    message(": mounting setup files\u2026");
    SetupMount mount = setupMount(vm.shareIsVirtiofs(0));
    // The module has to be loaded before the mount that depends on it, hence two commands with a
    // prompt between them.
    vm.type(mount.modprobe);
    auto loaded = vm.waitFor("localhost:~#", 30);
    co_await loaded;
    vm.type(mount.mount);
    auto mounted = vm.waitFor("localhost:~#", 60);
    co_await mounted;
    message(": " + run.runLabel + "\u2026");
    // The assignment in front sets the variable for this one command only. Without a proxy base
    // the command is typed as it stands.
    vm.type(repository.proxyBase ? "ALPINE_REPO_BASE='" + *repository.proxyBase + "' " + run.command : run.command);
    auto done = vm.waitFor(run.successMarker, run.markerTimeout,
                           {{run.failureMarker, diskCreationFailed("Postinstall failed inside the VM. Check your "
                                                                   "internet connection and try again.")},
                            {"Kernel panic", diskCreationFailed("The postinstall VM crashed.")},
                            {"Internal error: Oops", diskCreationFailed("The postinstall VM crashed.")}});
    co_await done;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto stopping = vm.powerOff(2s, 0s, true);
    co_await stopping;
    vm.release();
    // Rethrown only after the VM is released, so the caller sees the original error and not one
    // from the shutdown dialogue.
    std::rethrow_exception(failure);
  }
  message(": shutting down\u2026");
  auto stopping = vm.powerOff(3s, 30s);
  co_await stopping;
  vm.release();
}

void LinuxImageManager::ensureNetbootFiles(const BuildVMServices& services, const Progress& progress) const {
  // The halcyte:: prefix is needed: unqualified, the name would find this member function and not
  // the free one.
  halcyte::ensureNetbootFiles(storageDir_, progress, services.httpClient(), services.netboot, services.cancellation);
}

// Has a netboot VM pack the new initrd into a shared build directory, then pairs it with the
// netboot kernel and moves both into place. It returns only when that is done, and the build
// directory goes away on success and on error.
void LinuxImageManager::buildProvisioner(const BuildVMServices& services, const Progress& progress) const {
  auto report = [&progress](const std::string& text) {
    if (progress) progress(ProgressEvent::message(text));
  };
  fs::create_directories(storageDir_);
  // Comes first because the VM boots these files and the netboot kernel is copied further down.
  ensureNetbootFiles(services, progress);
  fs::path build = storageDir_ / "provisioner-build";
  // Leftovers of an interrupted build must go, or an old initrd could pass the file check after
  // the run.
  provisionerRunRemoveQuietly(build);
  fs::create_directories(build);
  struct RemoveBuild {
    fs::path path;
    ~RemoveBuild() { provisionerRunRemoveQuietly(path); }
  } removeBuild{build};

  report("Building the customization tools\u2026");
  ProvisionerRun run;
  run.environment = InstallerEnvironment::netboot();
  run.stage = "Building the customization tools";
  run.runLabel = "packing";
  run.command = "sh /tmp/vm-setup/build-provisioner.sh";
  run.outShareDir = build;
  run.successMarker = "SANDBOX_PROVISIONER_DONE";
  run.failureMarker = "SANDBOX_PROVISIONER_FAILED";
  run.markerTimeout = 900;
  run.progress = progress;
  // `run` is captured by copy and `services` by reference. The code below reads the VM's output,
  // so it relies on this call waiting for the task to end.
  waitOnMain<void>(services.executor, [this, &services, run] { return runProvisioner(services, run); });

  fs::path built = build / "provisioner-initrd";
  std::error_code ec;
  // The marker is only text on the console, so the file itself is checked before the existing pair
  // is touched.
  if (!fs::is_regular_file(built, ec))
    throw SandboxError::diskCreationFailed("build-provisioner.sh reported success but wrote no provisioner-initrd");
  // The provisioner kernel is the netboot kernel. Both files are complete
  // before either replaces the earlier pair.
  fs::path kernel = build / "provisioner-vmlinuz";
  // Copied, not moved, because later netboot runs still need the original. The copy goes into the
  // build directory, so a failed one is cleaned up with it.
  fs::copy_file(storageDir_ / "netboot-vmlinuz", kernel, fs::copy_options::overwrite_existing);
  provisionerRunRemoveQuietly(provisionerInitrdURL());
  fs::rename(built, provisionerInitrdURL());
  provisionerRunRemoveQuietly(provisionerKernelURL());
  fs::rename(kernel, provisionerKernelURL());
  report("Provisioner ready: provisioner-vmlinuz + provisioner-initrd");
}

}  // namespace halcyte
