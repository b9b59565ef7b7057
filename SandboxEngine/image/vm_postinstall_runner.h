#pragma once

// The post-install run of the prebuilt download on a real build VM: the
// image manager's runPostinstall with the given build-VM services, the
// install's cancellation passed on to the VM's waits.

#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/postinstall_runner.h"

namespace halcyte {

class VMPostinstallRunner final : public PostinstallRunner {
 public:
  VMPostinstallRunner(const LinuxImageManager& manager, BuildVMServices services)
      : manager_(manager), services_(std::move(services)) {}

  std::optional<std::string> runPostinstall(const std::vector<PostinstallStep>& steps,
                                            const std::filesystem::path& targetDisk, bool copyFonts,
                                            const std::optional<ImagePersonalization>& personalize,
                                            const std::optional<InstallerEnvironment>& environmentOverride,
                                            const Progress& progress, const CancellationToken& cancellation) override {
    BuildVMServices services = services_;
    services.cancellation = cancellation;
    return manager_.runPostinstall(services, steps, targetDisk, copyFonts, personalize, environmentOverride, progress);
  }

 private:
  const LinuxImageManager& manager_;
  BuildVMServices services_;
};

}  // namespace halcyte
