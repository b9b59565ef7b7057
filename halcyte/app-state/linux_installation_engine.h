#pragma once

// The production InstallationEngine: the Linux image manager's install
// operations over one storage directory, with real build VMs on the host's
// machine backend.
//
// Each operation runs on a worker thread of its own, one image operation at a
// time; the build VMs are driven from the engine's own main sequence (a
// thread turning an asio loop), so no caller's loop has to turn for them.
// Operations still running keep what they use alive after the engine is
// released.

#include <filesystem>
#include <memory>
#include <optional>

#include "halcyte/app-state/installation_engine.h"

namespace halcyte {

class LinuxInstallationEngine final : public InstallationEngine {
 public:
  // The catalog store keeps its cache in `catalogSupportDir`, or is the
  // shared browser store when none is given.
  LinuxInstallationEngine(std::filesystem::path storageDir, std::optional<std::filesystem::path> catalogSupportDir);
  ~LinuxInstallationEngine() override;

  void downloadBaseImage(ImagePersonalization personalization, std::function<bool(const PostinstallStep&)> includeStep,
                         CancellationToken cancel, Progress progress, Completion done) override;
  void createBaseImage(LocalBuildRequest request, CancellationToken cancel, Progress progress,
                       Completion done) override;
  void applyPostinstallSteps(std::vector<PostinstallStep> steps, CancellationToken cancel, Progress progress,
                             Completion done) override;
  void buildProvisioner(CancellationToken cancel, Progress progress, Completion done) override;
  void verifyImageBoots(std::filesystem::path diskURL, std::filesystem::path kernelURL,
                        std::filesystem::path initrdURL, double timeoutSeconds, CancellationToken cancel,
                        Progress progress, Completion done) override;
  void refreshCatalogSteps(std::function<void(std::vector<PostinstallStep>)> done) override;
  std::unique_ptr<DownloadProgressMapper> makeDownloadProgressMapper() override;
  bool isDownloadSideFailure(const std::exception_ptr& error) const override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halcyte
