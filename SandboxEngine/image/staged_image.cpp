// LinuxImageManager::withStagedImage: the staging frame of local builds.

#include <system_error>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/image_promotion.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"

namespace halcyte {
namespace fs = std::filesystem;

// The operation writes to three ".building" paths beside the live files, which are touched only by
// the promotion at the end. If anything throws before that, the live image stays as it was.
void LinuxImageManager::withStagedImage(const std::function<void(const StagedImage&)>& operation,
                                        const CancellationToken& cancellation) const {
  const StagedImage staged{storageDir_ / "linux-base.img.building", storageDir_ / "vmlinuz.building",
                           storageDir_ / "initrd.building"};
  // Errors are ignored, so a file that was never written does not hide the real failure.
  auto removeStaged = [&] {
    std::error_code ignored;
    for (const auto* path : {&staged.disk, &staged.kernel, &staged.initrd}) fs::remove(*path, ignored);
  };
  removeStaged();  // leftovers of a build that crashed
  try {
    operation(staged);
    // A build cancelled while it was finishing is still cancelled.
    if (cancellation.isCancelled()) throw OperationCancelled();
    // All three outputs are checked before promote runs: a build lacking only its initrd fails
    // without replacing the live disk or kernel.
    const std::pair<const fs::path*, fs::path> outputs[] = {
        {&staged.disk, linuxDiskURL()}, {&staged.kernel, linuxKernelURL()}, {&staged.initrd, linuxInitrdURL()}};
    for (const auto& [file, live] : outputs) {
      std::error_code ec;
      if (!fs::exists(*file, ec))
        throw SandboxError::diskCreationFailed("Local build produced no " + live.filename().string());
    }
    ImagePromotion::promote({{staged.disk, linuxDiskURL()},
                             {staged.kernel, linuxKernelURL()},
                             {staged.initrd, linuxInitrdURL()}},
                            storageDir_);
  } catch (...) {
    // Also reached by the cancellation thrown above; the rethrow keeps the original exception for
    // the caller.
    removeStaged();
    throw;
  }
}

}  // namespace halcyte
