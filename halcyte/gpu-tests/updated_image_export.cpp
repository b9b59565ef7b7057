#include "halcyte/gpu-tests/updated_image_export.h"

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/subprocess.h"
#include "halcyte/gpu-tests/gpu_test_environment.h"

namespace halcyte {

namespace fs = std::filesystem;

Task<void> UpdatedImageExport::powerOff(MainExecutor& executor, WarmVM warm, MainExecutor::Duration limit,
                                        MainExecutor::Duration poll, CancellationToken cancel) {
  auto state = [&] { return warm.vm ? warm.vm->state() : VirtualMachineState::stopped; };
  if (state() == VirtualMachineState::running) {
    if (warm.console) (void)writeAll(warm.console->inputWrite.get(), powerOffLine);
    const auto deadline = executor.now() + limit;
    while (state() != VirtualMachineState::stopped && executor.now() < deadline) {
      auto slept = sleepFor(executor, poll, cancel);
      co_await slept;
      if (cancel.isCancelled()) throw GPUTestFailure("The updated image's export was cancelled");
    }
  }
  if (state() != VirtualMachineState::stopped) throw GPUTestFailure("Guest must shut down cleanly before saving its disk");
}

void UpdatedImageExport::write(const EphemeralDisk& disk, const fs::path& storageDir, const fs::path& output,
                               const std::string& qemuImg) {
  fs::create_directories(output);
  const fs::path image = output / diskName;
  if (disk.format() == VirtualMachineConfiguration::DiskFormat::qcow2) {
    // An overlay only holds what the guest changed: flatten it with its base.
    auto converted = runSubprocess({qemuImg, "convert", "-f", "qcow2", "-O", "raw", disk.ephemeralURL().string(),
                                    image.string()});
    if (!converted || !converted->status.success()) {
      std::error_code ignored;
      fs::remove(image, ignored);
      throw GPUTestFailure("qemu-img could not flatten the session disk: " +
                           (converted ? converted->standardError : converted.error().description()));
    }
  } else {
    try {
      fs::copy_file(disk.ephemeralURL(), image);
    } catch (...) {
      std::error_code ignored;
      fs::remove(image, ignored);
      throw;
    }
  }
  for (const char* name : imageFiles) {
    std::error_code ec;
    if (fs::exists(storageDir / name, ec)) fs::copy_file(storageDir / name, output / name);
  }
}

}  // namespace halcyte
