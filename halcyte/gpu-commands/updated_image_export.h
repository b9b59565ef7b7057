#pragma once

// gpu-browser's updated-image export: the guest is powered off through its
// console so that its disk is consistent, then the session's disk clone is
// written as a standalone "linux-base.img" into a new directory (a qcow2
// overlay flattened with `qemu-img convert`, a reflink clone copied), beside
// the storage root's kernel, initrd and image metadata files. The disk is
// gigabytes: it is written on a worker while the main sequence goes on, and
// its progress is reported in whole percent.

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/vm/warm_vm.h"

namespace halcyte {

struct UpdatedImageExport {
  static constexpr const char* powerOffLine = "sync; pkill -9 -x squid; poweroff\n";
  static constexpr const char* diskName = "linux-base.img";
  static constexpr std::array<const char*, 6> imageFiles{"vmlinuz",          "initrd",
                                                         "image-version",    "image-state.json",
                                                         "graphics-capabilities.json", "build-info.json"};

  // Types the power-off line into a running guest and waits up to `limit`
  // (looking every `poll`) for the VM to stop; throws GPUTestFailure("Guest
  // must shut down cleanly before saving its disk") when it has not, or
  // OperationCancelled when `cancel` fires.
  static Task<void> powerOff(MainExecutor& executor, WarmVM vm, MainExecutor::Duration limit,
                             MainExecutor::Duration poll, CancellationToken cancel);

  // Creates `output` (with its missing parents) and writes the disk and the
  // present image files there. Throws GPUTestFailure: "Updated image output
  // must be a new directory" when something appeared at `output` during the
  // run; otherwise the failed creation, copy or disk tool, naming the path
  // and the reason. On failure the folder and what was written are removed.
  // `progress` (optional) is called on the writing thread with the disk's
  // share written so far, 0 to 100, each time it grows.
  using Progress = std::function<void(int percent)>;
  static void write(const EphemeralDisk& disk, const std::filesystem::path& storageDir,
                    const std::filesystem::path& output, const std::string& qemuImg, Progress progress = {});

  // write() on `workers`, resuming on the main sequence; `progress` runs
  // there too. The disk is not used from the main sequence meanwhile.
  static Task<void> writeInBackground(MainExecutor& executor, const EphemeralDisk& disk,
                                      std::filesystem::path storageDir, std::filesystem::path output,
                                      std::string qemuImg, Progress progress = {},
                                      WorkerPool& workers = WorkerPool::shared());
};

}  // namespace halcyte
