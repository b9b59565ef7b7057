/*
 * Runs an image's boot check through LinuxImageManager and gives the rest of the installation
 * interface fixed answers. A check is noted in `verifications` on the caller's side, then posted
 * to the services' executor, where the manager's work is spawned and its outcome handed to the
 * completion. The download, build and postinstall operations fail through their completion before
 * the call returns.
 */
#pragma once

// An InstallationEngine whose boot check is the image manager's real one,
// run on the given build-VM services (loopback machines with the simulated
// guest in tests) and their main sequence. Every other operation records
// its call and ends as `postinstallOutcome` says.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "halcyte/app-state/installation_engine.h"

namespace halcyte::testing {

class SimBootCheckEngine final : public InstallationEngine {
 public:
  SimBootCheckEngine(BuildVMServices services, std::filesystem::path storageDir)
      : services_(std::move(services)), manager_(std::move(storageDir)) {}

  struct Verification {
    std::filesystem::path disk, kernel, initrd;
    double timeout = 0;
  };
  std::vector<Verification> verifications;

  void verifyImageBoots(std::filesystem::path diskURL, std::filesystem::path kernelURL,
                        std::filesystem::path initrdURL, double timeoutSeconds, CancellationToken, Progress progress,
                        Completion done) override {
    // Recorded here, not in the posted work, so a test finds the entry as soon as the call
    // returns, whether or not the executor has run.
    verifications.push_back({diskURL, kernelURL, initrdURL, timeoutSeconds});
    // The posted work holds `this` for the services and the manager, so the engine must outlive
    // whatever is still queued. The paths and handlers are copied, because the caller's arguments
    // are gone by then.
    services_.executor.post([this, diskURL, kernelURL, initrdURL, timeoutSeconds, progress, done] {
      spawn(manager_.verifyImageBoots(services_, diskURL, kernelURL, initrdURL, timeoutSeconds, progress),
            [done](std::exception_ptr error) { done(error); });
    });
  }

  void downloadBaseImage(ImagePersonalization, std::function<bool(const PostinstallStep&)>, CancellationToken,
                         Progress, Completion done) override {
    unavailable(done);
  }
  void createBaseImage(LocalBuildRequest, CancellationToken, Progress, Completion done) override { unavailable(done); }
  void applyPostinstallSteps(std::vector<PostinstallStep>, CancellationToken, Progress, Completion done) override {
    unavailable(done);
  }
  void buildProvisioner(CancellationToken, Progress, Completion done) override { unavailable(done); }
  void refreshCatalogSteps(std::function<void(std::vector<PostinstallStep>)> done) override { done({}); }
  std::unique_ptr<DownloadProgressMapper> makeDownloadProgressMapper() override { return nullptr; }
  bool isDownloadSideFailure(const std::exception_ptr&) const override { return false; }

 private:
  // The failure travels as an exception_ptr through the completion; nothing is thrown at the
  // caller.
  static void unavailable(const Completion& done) {
    done(std::make_exception_ptr(std::runtime_error("not part of the boot check")));
  }

  BuildVMServices services_;
  LinuxImageManager manager_;
};

}  // namespace halcyte::testing
