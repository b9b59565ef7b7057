// LinuxImageManager::createBaseImage: the local build of the base image.

#include <system_error>

#include "Platform/core/paths.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/build_vm_wait.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/netboot_files.h"
#include "SandboxEngine/image/postinstall_steps.h"
#include "SandboxEngine/image/raw_disk.h"
#include "SandboxEngine/image/transfer_disk.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void writeOrThrow(const fs::path& path, std::string_view contents) {
  auto written = writeFileAtomically(path, contents);
  if (!written)
    throw fs::filesystem_error(written.error().operation, path,
                               std::error_code(written.error().code, std::generic_category()));
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

void LinuxImageManager::createBaseImage(const BuildVMServices& services, const LocalBuild& build,
                                        const Progress& progress) const {
  auto report = [&progress](ProgressEvent event) {
    if (progress) progress(event);
  };
  // Steps that cannot be recorded faithfully are refused before the long build.
  if (!build.postinstallSteps.empty()) (void)PostinstallSteps::stepFiles(build.postinstallSteps);

  fs::create_directories(storageDir_);
  const fs::path netbootKernel = storageDir_ / "netboot-vmlinuz";
  const fs::path netbootInitrd = storageDir_ / "netboot-initramfs";

  withStagedImage(
      [&](const StagedImage& staged) {
        if (present(netbootKernel) && present(netbootInitrd)) {
          report(ProgressEvent::stepDone("Build tools already downloaded"));
        } else {
          report(ProgressEvent::stepStart("Downloading the build tools"));
          downloadNetbootFiles(storageDir_, netbootKernel, netbootInitrd, progress, services.httpClient(),
                               services.netboot, services.cancellation);
          report(ProgressEvent::stepDone("Downloading the build tools"));
        }

        report(ProgressEvent::stepStart("Creating disk image"));
        createRawDisk(staged.disk, build.diskSizeMB);
        report(ProgressEvent::stepDone("Creating disk image"));

        report(ProgressEvent::stepStart("Installing Ubuntu Linux with Chromium"));
        waitOnMain<void>(services.executor, [&] {
          return installLinux(services, netbootKernel, netbootInitrd, staged.disk, build, progress);
        });
        report(ProgressEvent::stepDone("Installing Ubuntu Linux with Chromium"));

        report(ProgressEvent::stepStart("Preparing boot files"));
        const fs::path installedKernel = storageDir_ / "installed-vmlinuz-efi";
        TransferDisk::readBootFiles(transferDiskURL(), installedKernel, staged.initrd);
        removeQuietly(transferDiskURL());
        removeQuietly(staged.kernel);
        // Only an arm64 kernel is an EFI stub around the image QEMU loads.
        if (services.netboot.kernelNeedsExtraction()) {
          extractRawKernel(installedKernel, staged.kernel);
          removeQuietly(installedKernel);
        } else {
          fs::rename(installedKernel, staged.kernel);
        }
        report(ProgressEvent::stepDone("Preparing boot files"));

        if (!build.postinstallSteps.empty()) {
          report(ProgressEvent::stepStart("Installing recommended packages"));
          (void)runPostinstall(services, build.postinstallSteps, staged.disk, false, std::nullopt, std::nullopt,
                               progress);
          report(ProgressEvent::stepDone("Installing recommended packages"));
        }

        for (const char* name : {"netboot-vmlinuz", "netboot-initramfs", "netboot-initramfs-shimmed"})
          removeQuietly(storageDir_ / name);
      },
      services.cancellation);

  removeQuietly(graphicsCapabilitiesURL());
  writeOrThrow(imageVersionURL(), imageVersion);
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
    writeOrThrow(graphicsCapabilitiesURL(), *capabilities);
  }
  report(ProgressEvent::message("Linux image created at " + linuxDiskURL().string()));
}

}  // namespace halcyte
