// LinuxImageManager::installLinux: the installer VM of the local build and
// its console dialogue.

#include <exception>
#include <sstream>

#include "Platform/core/log.h"
#include "SandboxEngine/base/console_decoder.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/base/shell_escape.h"
#include "SandboxEngine/image/build_vm.h"
#include "SandboxEngine/image/build_vm_dialogue.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/debian_mirror.h"
#include "SandboxEngine/image/initrd_shim.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/transfer_disk.h"
#include "SandboxEngine/image/transfer_disk_guest_lines.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The text each wait after sign-in looks for, so a command counts as finished once the shell
// prints this prompt again.
constexpr const char* kPrompt = "localhost:~#";
// Written without a colon so that it matches the marker with or without a reason after it;
// setupFailure looks for the form with the colon separately.
constexpr const char* kSetupFailed = "SANDBOX_SETUP_FAILED";

std::exception_ptr diskCreationFailed(std::string text) {
  return std::make_exception_ptr(SandboxError::diskCreationFailed(std::move(text)));
}

// Strips spaces and tabs only, so other white space at the ends stays. Text made of blanks alone
// gives an empty string.
std::string trimmedBlanks(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

// The error of a failed setup wait, chosen from the console text.
std::exception_ptr setupFailure(const std::string& console, std::exception_ptr waitError) {
  // The setup script's own marker outranks the other causes. It may stand anywhere in the console
  // text, but a reason is looked for only near the end, so an older one gives the general message
  // below.
  if (console.find(kSetupFailed) != std::string::npos) {
    std::string_view tail = std::string_view(console).substr(utf8OffsetOfLast(console, 1024));
    std::optional<std::string> reason;
    std::size_t start = 0;
    // The bound includes tail.size() so that a last line without a newline is still read. With the
    // tail "a\nb", start goes 0, 2, 4: the second pass takes "b" up to the end, and 4 exceeds the
    // size of 3.
    while (start <= tail.size()) {
      auto end = tail.find('\n', start);
      if (end == std::string_view::npos) end = tail.size();
      auto line = tail.substr(start, end - start);
      // A later match overwrites an earlier one, so the last reported reason wins. The whole line
      // is kept, marker included.
      if (line.find("SANDBOX_SETUP_FAILED:") != std::string_view::npos) reason = trimmedBlanks(line);
      start = end + 1;
    }
    if (reason) return diskCreationFailed("The image could not be created: " + *reason);
    return diskCreationFailed(
        "The image could not be created. Package installation failed, likely due to network issues. Please check "
        "your internet connection and try again.");
  }
  // Reached only when the script reported nothing itself: the package index could not be fetched
  // because its host name did not resolve.
  if (console.find("APKINDEX.tar.gz: DNS:") != std::string::npos)
    return diskCreationFailed(
        "DNS resolution failed inside the VM. If you use a VPN or security software that modifies DNS, set override "
        "DNS servers (e.g. 1.1.1.1, 1.0.0.1) in Settings \u2192 Troubleshooting \u2192 DNS Servers.");
  // No known cause in the console text, so the wait's own error goes on unchanged.
  return waitError;
}

}  // namespace

// Tests whether a setting is present, not what it holds, so a naturalScrolling explicitly set to
// false is kept. installerSetupLine dereferences all four settings without a check and depends on
// this step.
LinuxImageManager::LocalBuild LinuxImageManager::withHostSettings(LocalBuild build) {
  if (!build.keyboardLayout) build.keyboardLayout = VMConfig::detectKeyboardLayout();
  if (!build.naturalScrolling) build.naturalScrolling = VMConfig::detectNaturalScrolling();
  if (!build.locale) build.locale = VMConfig::detectLocale();
  if (!build.displayScale) build.displayScale = VMConfig::detectDisplayScale();
  return build;
}

std::string LinuxImageManager::installerSetupLine(const BuildVMServices& services, const LocalBuild& build,
                                                  const std::optional<std::string>& proxyBase) {
  std::optional<std::string> mirror = DebianMirror::resolve(services.aptDirectory, debianRelease);
  if (!mirror)
    throw SandboxError::diskCreationFailed(
        "No Debian mirror for the image build: set HALCYTE_DEBIAN_MIRROR to a Debian archive, or add one to the "
        "host's apt sources.");
  const LocalBuild settings = withHostSettings(build);
  // Both assignments stand in front of "sh", which makes them environment variables of the setup
  // script alone. Without a proxy the first is left out entirely.
  std::string command = proxyBase ? "ALPINE_REPO_BASE='" + *proxyBase + "' " : "";
  command += "DEBIAN_MIRROR=" + shellEscape(*mirror) + " ";
  // The script receives its arguments by position: keyboard layout, scrolling, locale, scale,
  // release, package choice. A change of order here has to be matched in setup.sh.
  command += "sh /tmp/vm-setup/setup.sh " + shellEscape(*settings.keyboardLayout) + " " +
             (*settings.naturalScrolling ? "true" : "false") + " " + shellEscape(*settings.locale) + " " +
             std::to_string(*settings.displayScale) + " " + debianRelease + " " + (build.fossOnly ? "foss" : "user");
  // The mirror's address may be of any length: a line the console cannot
  // take whole is refused rather than cut inside the guest's shell.
  if (command.size() > ConsolePipes::kMaxLineBytes) {
    constexpr std::size_t kShown = 60;
    // Shortens only the address shown in the message: one of 60 bytes appears whole, one of 61 as
    // its first 60 and an ellipsis. The size printed after it is that of the full address.
    std::string shown = mirror->size() > kShown ? mirror->substr(0, kShown) + "\u2026" : *mirror;
    throw SandboxError::diskCreationFailed(
        "The Debian mirror " + shown + " (" + std::to_string(mirror->size()) +
        " characters) makes the setup line longer than the build VM's console takes (" +
        std::to_string(ConsolePipes::kMaxLineBytes) + " bytes). Set " + DebianMirror::environmentVariable +
        " to a shorter address.");
  }
  return command;
}

// A coroutine, so the paths, build and progress are taken by value and live in its frame across
// each suspension. services is only referenced and must outlive the returned task.
Task<void> LinuxImageManager::installLinux(const BuildVMServices& services, fs::path netbootKernel,
                                           fs::path netbootInitrd, fs::path targetDisk, LocalBuild build,
                                           Progress progress) const {
  // The progress callback may be empty, in which case messages are dropped.
  auto message = [&progress](std::string text) {
    if (progress) progress(ProgressEvent::message(std::move(text)));
  };
  fs::path transfer = transferDiskURL();
  TransferDisk::create(transfer);
  // One MTU serves twice: it goes into the shimmed initramfs here and is typed at the guest's
  // prompt after sign-in.
  std::int64_t mtu = VMConfig::resolvedNICMTU(1280, services.userDefaults());
  // The shimmed copy gets its own file, which leaves the netboot initramfs as it was for another
  // build.
  fs::path shimmed = storageDir_ / "netboot-initramfs-shimmed";
  InitrdShim::writeShimmedInitrd(netbootInitrd, static_cast<int>(mtu), shimmed);

  BuildVM vm(services.executor, progress, services.cancellation);
  ProvisionerNetwork network = services.network();
  // The device and proxy host are copied out first because the network itself is moved into the VM
  // two lines further down.
  std::optional<VirtualMachineConfiguration::NetworkDevice> device = network.device;
  std::optional<std::string> guestProxyHost = network.guestProxyHost;
  vm.adoptNetwork(std::move(network));
  RepositoryBase repository = startPackageProxy(vm, services, guestProxyHost, "bake");
  // Built before the VM starts, so a missing mirror or an overlong line ends the build without
  // booting anything.
  const std::string command = installerSetupLine(services, build, repository.proxyBase);

  VirtualMachineConfiguration configuration;
  // The console on hvc0 carries the dialogue below. rdinit makes the kernel run /init.halcyte from
  // the initramfs in place of its usual /init.
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{
      netbootKernel, shimmed,
      "console=hvc0 rdinit=/init.halcyte " + netbootRepositoryOptions(repository.base, services.netboot.architecture) +
          " " + build.extraKernelOptions};
  configuration.cpuCount = services.buildVMProcessors();
  configuration.memorySize = kBuildVMMemory;
  configuration.blockDevices = {{targetDisk, false, VirtualMachineConfiguration::DiskFormat::raw},
                                {transfer, false, VirtualMachineConfiguration::DiskFormat::raw}};
  if (device) configuration.networkDevices = {*device};
  configuration.entropy = true;
  configuration.usbKeyboard = true;
  configuration.usbPointer = true;
  fs::path setup = services.resourceDirectory() / "vm-setup";
  // With an error code the directory test does not throw, so an unreadable path gets the same
  // message as a missing one.
  std::error_code ec;
  if (!fs::is_directory(setup, ec)) throw SandboxError::diskCreationFailed("vm-setup resources not found in bundle");
  // Must stay the first share: the mount step below asks about share 0 to choose its commands. The
  // font shares are added after it.
  configuration.directoryShares.push_back({"setup", setup, true});
  if (!build.fossOnly) addFontShares(configuration, services.fontFolders, "fonts", "userfont");

  auto starting = vm.start(std::move(configuration), services.makeMachine);
  co_await starting;

  // Row 1: the only failure that powers the guest off first.
  std::exception_ptr failure;
  // The error is stored rather than handled in the catch block, because C++ does not allow
  // co_await inside a handler and powering off has to be awaited.
  try {
    message("Building the image: waiting for the prompt\u2026");
    // The listed text is what apk prints when it installed nothing. Seeing it ends the wait at
    // once with a network explanation instead of running into the limit.
    auto login = vm.waitFor(
        "localhost login:", 120,
        {{"OK: 0 B in 0 packages",
          diskCreationFailed("The image builder could not download packages while starting. This usually means a "
                             "VPN, firewall, or DNS issue is blocking network access from the VM. Try setting "
                             "override DNS servers (e.g. 1.1.1.1, 8.8.8.8) in Settings \u2192 Network \u2192 DNS "
                             "Servers.")}});
    co_await login;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto stopping = vm.powerOff(2s, 0s, true);
    co_await stopping;
    vm.release();
    std::rethrow_exception(failure);
  }

  // Rows 2 to 7: a failure releases the VM without a shutdown command.
  message("Building the image: signing in\u2026");
  vm.type("root");
  // From here each command is typed only after the prompt has returned, so input never reaches a
  // command that is still running.
  auto signedIn = vm.waitFor(kPrompt, 30);
  co_await signedIn;
  message("Building the image: configuring the network\u2026");
  vm.type(mtuLine(mtu));
  auto configured = vm.waitFor(kPrompt, 10);
  co_await configured;
  message("Building the image: mounting setup files\u2026");
  // The lines to type depend on how the setup share is attached, which is known only from the
  // started VM.
  SetupMount mount = setupMount(vm.shareIsVirtiofs(0));
  vm.type(mount.modprobe);
  auto loaded = vm.waitFor(kPrompt, 30);
  co_await loaded;
  vm.type(mount.mount);
  auto mounted = vm.waitFor(kPrompt, 60);
  co_await mounted;

  message("Running setup script (installing packages)");
  vm.type(command);
  try {
    // The failure marker cuts the long wait short. Its general error is then normally replaced by
    // setupFailure, which finds the marker in the console text and looks for a reason.
    auto setupDone = vm.waitFor(
        "SANDBOX_SETUP_DONE", 900,
        {{kSetupFailed,
          diskCreationFailed("The image could not be created \u2014 the in-VM setup script reported a failure.")}});
    co_await setupDone;
  } catch (...) {
    // The console text is read here, before release() lets go of the VM. failure was still null,
    // since the boot failure above has already left the function.
    failure = setupFailure(vm.console().text(), std::current_exception());
  }
  if (failure) {
    vm.release();
    std::rethrow_exception(failure);
  }

  // The copy onto the transfer disk. Its done marker is printed by a line
  // whose echo cannot contain it, so the wait ends only once the guest has
  // run every copy; the host's read-back then checks sizes and digests.
  message("Extracting initramfs to transfer disk...");
  for (const char* line : TransferDiskGuest::kLines) {
    std::string text = trimmedBlanks(line);
    // Blank lines and lines starting with "//" are notes within the script and are not sent to the
    // guest.
    if (text.empty() || text.rfind("//", 0) == 0) continue;
    vm.type(line);
    // The line that prints the marker is the last one typed, and the wait after the loop covers it
    // in place of a prompt wait.
    if (text.find(TransferDiskGuest::kDoneMarker) != std::string::npos) break;
    auto ready = vm.waitFor(kPrompt, 120);
    co_await ready;
  }
  auto extracted = vm.waitFor(TransferDiskGuest::kDoneMarker, 60);
  co_await extracted;

  message("Building the image: shutting down\u2026");
  auto stopping = vm.powerOff(3s, 30s);
  // A guest that had to be stopped from the host is logged, not treated as a failure; the done
  // marker has already been seen by then. The 33 s in the message are the 3 s and 30 s passed
  // above and must change with them.
  bool stoppedByItself = co_await stopping;
  if (!stoppedByItself) logLine("bake", "the installer VM did not power off within 33 s; stopped from the host");
  vm.release();
}

}  // namespace halcyte
