#pragma once

// The post-install VM run that personalises a staged disk in place and runs
// catalog steps in it. The prebuilt download reaches it through this
// interface, so tests (and callers without a VM backend) can stand in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/cancellation_token.h"
#include "SandboxEngine/base/progress_event.h"
#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/image/image_personalization.h"
#include "SandboxEngine/image/installer_environment.h"

namespace halcyte {

class PostinstallRunner {
 public:
  using Progress = std::function<void(const ProgressEvent&)>;

  virtual ~PostinstallRunner() = default;

  // Boots a post-install VM on `targetDisk`, runs `steps` in order and
  // personalises the disk. Returns the guest's graphics-capabilities bytes
  // when it reported valid ones. Throws on any failure (OperationCancelled
  // when `cancellation` fired). Blocks the calling thread.
  virtual std::optional<std::string> runPostinstall(const std::vector<PostinstallStep>& steps,
                                                    const std::filesystem::path& targetDisk, bool copyFonts,
                                                    const std::optional<ImagePersonalization>& personalize,
                                                    const std::optional<InstallerEnvironment>& environmentOverride,
                                                    const Progress& progress,
                                                    const CancellationToken& cancellation) = 0;
};

}  // namespace halcyte
