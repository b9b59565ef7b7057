#pragma once

// The install operations of the Linux base-image engine as the application
// state and the image commands use them: the prebuilt-image download with its
// personalisation, the local build, the post-install run that amends the
// installed image, the provisioner build, the boot check, the catalog refresh
// that picks the local build's post-install steps, and the progress mapper of
// the download path. One engine works on one storage directory.
//
// Contract of every operation: it returns at once and works on the engine's
// own threads. `progress` may be called from any thread, one event at a time,
// until the operation ends. `done` is called exactly once, from any thread,
// after the operation has ended completely (its VMs stopped, its partial files
// removed): with null on success, or the error. When `cancel` fires the
// operation stops at its next opportunity and ends with InstallationCancelled.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/image/image_personalization.h"
#include "SandboxEngine/image/linux_image_manager.h"

namespace halcyte {

// The end of an operation whose cancellation token fired.
class InstallationCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The image installation was cancelled."; }
};

// What a local build of the base image is given.
using LocalBuildRequest = LinuxImageManager::LocalBuild;

// Folds the download path's progress events into one overall fraction (0 to
// 1, never decreasing) and a status line. Used on the main sequence only.
class DownloadProgressMapper {
 public:
  virtual ~DownloadProgressMapper() = default;
  virtual void note(const ProgressEvent& event) = 0;
  virtual double fraction() const = 0;
  virtual std::string status() const = 0;
};

class InstallationEngine {
 public:
  using Progress = std::function<void(const ProgressEvent&)>;
  using Completion = std::function<void(std::exception_ptr error)>;

  virtual ~InstallationEngine() = default;

  // Installs the signed prebuilt image of the browser catalog into the
  // storage root: download, verification, personalisation with the catalog's
  // post-install steps for which `includeStep` holds, promotion.
  virtual void downloadBaseImage(ImagePersonalization personalization,
                                 std::function<bool(const PostinstallStep&)> includeStep, CancellationToken cancel,
                                 Progress progress, Completion done) = 0;

  // Builds the image locally and promotes it into the storage root.
  virtual void createBaseImage(LocalBuildRequest request, CancellationToken cancel, Progress progress,
                               Completion done) = 0;

  // Runs catalog post-install steps against a clone of the installed base
  // disk in a post-install VM, promotes the clone and records the steps as
  // applied. Nothing for an empty list.
  virtual void applyPostinstallSteps(std::vector<PostinstallStep> steps, CancellationToken cancel, Progress progress,
                                     Completion done) = 0;

  // Builds the provisioner pair ("provisioner-vmlinuz", "provisioner-initrd")
  // into the storage directory in a netboot VM.
  virtual void buildProvisioner(CancellationToken cancel, Progress progress, Completion done) = 0;

  // Boots the given image files once and waits up to `timeoutSeconds` for the
  // guest's root prompt.
  virtual void verifyImageBoots(std::filesystem::path diskURL, std::filesystem::path kernelURL,
                                std::filesystem::path initrdURL, double timeoutSeconds, CancellationToken cancel,
                                Progress progress, Completion done) = 0;

  // Refreshes the browser catalog (a failure keeps the cached one) and
  // answers the post-install steps of the catalog then in effect, in run
  // order. `done` may be called from any thread.
  virtual void refreshCatalogSteps(std::function<void(std::vector<PostinstallStep>)> done) = 0;

  // A fresh progress mapper for one run of the download path.
  virtual std::unique_ptr<DownloadProgressMapper> makeDownloadProgressMapper() = 0;

  // True for errors of the download side (network, artifact fetch or
  // verification), after which a local build is worth trying; false for a
  // cancellation and for every other error.
  virtual bool isDownloadSideFailure(const std::exception_ptr& error) const = 0;

  // The engine of a build without the installers: every operation fails at
  // once with a plain error saying so.
  static std::shared_ptr<InstallationEngine> unavailable();
};

}  // namespace halcyte
