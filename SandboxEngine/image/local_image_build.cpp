// LinuxImageManager::createBaseImage: the local build of the base image.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"
#include "Platform/http/url.h"
#include "Platform/vm/disk_clone.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/build_vm_wait.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/netboot_files.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/image/postinstall_steps.h"
#include "SandboxEngine/image/raw_disk.h"
#include "SandboxEngine/image/transfer_disk.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {

void localImageBuildRemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void localImageBuildWriteOrThrow(const fs::path& path, std::string_view contents) {
  auto written = writeFileAtomically(path, contents);
  if (!written)
    throw fs::filesystem_error(written.error().operation, path,
                               std::error_code(written.error().code, std::generic_category()));
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A raw copy of `from` that keeps its holes: the check boots a raw disk, so
// a reflink or this, never an overlay.
void copyRawDisk(const fs::path& from, const fs::path& to) {
  auto cloned = cloneDisk(from, to, {OverlayFallback::refused});
  if (cloned) return;
  localImageBuildRemoveQuietly(to);
  auto failed = [&](const char* what) {
    int error = errno;
    localImageBuildRemoveQuietly(to);
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
  };
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) failed("cannot open");
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) failed("cannot create");
  off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0 || ::ftruncate(out.get(), size) != 0) failed("cannot size");
  off_t offset = 0;
  while (offset < size) {
    off_t data = ::lseek(in.get(), offset, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      failed("cannot seek");
    }
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) failed("cannot seek");
    loff_t source = data, target = data;
    while (source < hole) {
      ssize_t n = ::copy_file_range(in.get(), &source, out.get(), &target, static_cast<std::size_t>(hole - source), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed("cannot copy");
    }
    offset = hole;
  }
}

// Removes its files when its scope is left by an exception.
class RemovedOnFailure {
 public:
  explicit RemovedOnFailure(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  RemovedOnFailure(const RemovedOnFailure&) = delete;
  RemovedOnFailure& operator=(const RemovedOnFailure&) = delete;
  ~RemovedOnFailure() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    for (const auto& path : paths_) localImageBuildRemoveQuietly(path);
  }

 private:
  std::vector<fs::path> paths_;
  int exceptions_ = std::uncaught_exceptions();
};

// The longest base the package proxy gives the guest: its address on the
// private subnet is the gateway's dotted IPv4 address.
constexpr const char* kLongestProxyBase = "http://255.255.255.255:65535";

constexpr const char* kToolsPresentStep = "Build tools already downloaded";
constexpr const char* kToolsStep = "Downloading the build tools";
constexpr const char* kDiskStep = "Creating disk image";
constexpr const char* kInstallStep = "Installing Debian Linux with Chromium";
constexpr const char* kBootFilesStep = "Preparing boot files";
constexpr const char* kPackagesStep = "Installing recommended packages";
constexpr const char* kCheckStep = "Checking that the image boots";
// Seconds of console silence before the check of a built image fails.
constexpr double kCheckTimeout = 300;

}  // namespace

bool LinuxImageManager::isLocalBuildStep(std::string_view name) {
  for (const char* step : {kToolsPresentStep, kToolsStep, kDiskStep, kInstallStep, kBootFilesStep, kPackagesStep,
                           kCheckStep})
    if (name == step) return true;
  return false;
}

void LinuxImageManager::createBaseImage(const BuildVMServices& services, const LocalBuild& build,
                                        const Progress& progress) const {
  auto report = [&progress](ProgressEvent event) {
    if (progress) progress(event);
  };
  // Steps that cannot be recorded faithfully are refused before the long build.
  if (!build.postinstallSteps.empty()) (void)PostinstallSteps::stepFiles(build.postinstallSteps);

  // The mirror's address is the setup line's only unbounded part: a line the
  // build VM's console cannot take is refused before anything is downloaded
  // or made. The host's settings are read once, here, off the main thread.
  const LocalBuild settled = withHostSettings(build);
  (void)installerSetupLine(services, settled, kLongestProxyBase);

  fs::create_directories(storageDir_);
  const fs::path netbootKernel = storageDir_ / "netboot-vmlinuz";
  const fs::path netbootInitrd = storageDir_ / "netboot-initramfs";
  const fs::path shimmedInitrd = storageDir_ / "netboot-initramfs-shimmed";
  // A failed build leaves none of the installer's scratch files behind. The
  // staged files go with withStagedImage; the netboot files stay for the
  // next attempt.
  RemovedOnFailure scratch({transferDiskURL(), shimmedInitrd});

  withStagedImage(
      [&](const StagedImage& staged) {
        if (present(netbootKernel) && present(netbootInitrd)) {
          report(ProgressEvent::stepDone(kToolsPresentStep));
        } else {
          report(ProgressEvent::stepStart(kToolsStep));
          // The console log carries where the build VM's boot files come from,
          // and why their download failed.
          const auto cdn = parseURLComponents(services.netboot.cdnOrigin);
          const std::string host = cdn && !cdn->host.empty() ? cdn->host : services.netboot.cdnOrigin;
          report(ProgressEvent::consoleOutput("Netboot archives from " + host + "\n"));
          try {
            downloadNetbootFiles(storageDir_, netbootKernel, netbootInitrd, progress, services.httpClient(),
                                 services.netboot, services.cancellation);
          } catch (const std::exception& error) {
            if (!services.cancellation.isCancelled())
              report(ProgressEvent::consoleOutput("Netboot archives from " + host + ": " + error.what() + "\n"));
            throw;
          }
          report(ProgressEvent::stepDone(kToolsStep));
        }

        report(ProgressEvent::stepStart(kDiskStep));
        createRawDisk(staged.disk, build.diskSizeMB);
        report(ProgressEvent::stepDone(kDiskStep));

        report(ProgressEvent::stepStart(kInstallStep));
        waitOnMain<void>(services.executor, [&] {
          return installLinux(services, netbootKernel, netbootInitrd, staged.disk, settled, progress);
        });
        report(ProgressEvent::stepDone(kInstallStep));

        report(ProgressEvent::stepStart(kBootFilesStep));
        const fs::path installedKernel = storageDir_ / "installed-vmlinuz-efi";
        TransferDisk::readBootFiles(transferDiskURL(), installedKernel, staged.initrd);
        localImageBuildRemoveQuietly(transferDiskURL());
        localImageBuildRemoveQuietly(staged.kernel);
        // Only an arm64 kernel is an EFI stub around the image QEMU loads.
        if (services.netboot.kernelNeedsExtraction()) {
          extractRawKernel(installedKernel, staged.kernel);
          localImageBuildRemoveQuietly(installedKernel);
        } else {
          fs::rename(installedKernel, staged.kernel);
        }
        report(ProgressEvent::stepDone(kBootFilesStep));

        if (!build.postinstallSteps.empty()) {
          report(ProgressEvent::stepStart(kPackagesStep));
          (void)runPostinstall(services, build.postinstallSteps, staged.disk, false, std::nullopt, std::nullopt,
                               progress);
          report(ProgressEvent::stepDone(kPackagesStep));
        }

        // A build is done only when its image boots: once, on a clone, so
        // that the promoted disk has never run.
        report(ProgressEvent::stepStart(kCheckStep));
        const fs::path check = storageDir_ / "linux-base.img.checking";
        localImageBuildRemoveQuietly(check);
        copyRawDisk(staged.disk, check);
        try {
          waitOnMain<void>(services.executor, [&] {
            return verifyImageBoots(services, check, staged.kernel, staged.initrd, kCheckTimeout, progress);
          });
        } catch (const OperationCancelled&) {
          localImageBuildRemoveQuietly(check);
          throw;
        } catch (const SandboxError& error) {
          localImageBuildRemoveQuietly(check);
          throw SandboxError::diskCreationFailed("The built image does not boot to its root prompt: " + error.description());
        } catch (...) {
          localImageBuildRemoveQuietly(check);
          throw;
        }
        localImageBuildRemoveQuietly(check);
        report(ProgressEvent::stepDone(kCheckStep));

        for (const char* name : {"netboot-vmlinuz", "netboot-initramfs", "netboot-initramfs-shimmed"})
          localImageBuildRemoveQuietly(storageDir_ / name);
      },
      services.cancellation);

  localImageBuildRemoveQuietly(graphicsCapabilitiesURL());
  localImageBuildWriteOrThrow(imageVersionURL(), imageVersion);
  std::vector<std::string> applied;
  for (const auto& step : build.postinstallSteps) applied.push_back(step.uuid);
  writeImageState(BaseImageState(std::nullopt, imageVersion, std::move(applied)));
  fs::path setup = services.resourceDirectory() / "vm-setup";
  std::error_code ec;
  if (fs::is_directory(setup, ec)) {
    auto capabilities = readFile(setup / "configs" / "graphics-capabilities.json");
    if (!capabilities)
      throw fs::filesystem_error(capabilities.error().operation, setup / "configs" / "graphics-capabilities.json",
                                 std::error_code(capabilities.error().code, std::generic_category()));
    localImageBuildWriteOrThrow(graphicsCapabilitiesURL(), *capabilities);
  }
  report(ProgressEvent::message("Linux image created at " + linuxDiskURL().string()));
}

}  // namespace halcyte
