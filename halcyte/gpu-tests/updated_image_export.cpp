/*
 * Ends a guest session and saves its disk as a new image folder. powerOff has to finish first,
 * since write reads the disk files directly and does not check the VM itself. write claims the
 * output folder, puts the disk into it as a raw image, then adds the companion files found in the
 * storage directory. A failed step surfaces as GPUTestFailure, and a folder that was already
 * claimed is removed again.
 */
#include "halcyte/gpu-tests/updated_image_export.h"

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/subprocess.h"
#include "halcyte/gpu-tests/gpu_test_environment.h"

namespace halcyte {

namespace fs = std::filesystem;

Task<void> UpdatedImageExport::powerOff(MainExecutor& executor, WarmVM warm, MainExecutor::Duration limit,
                                        MainExecutor::Duration poll, CancellationToken cancel) {
  // A VM that is already released counts as stopped and passes the final check.
  auto state = [&] { return warm.vm ? warm.vm->state() : VirtualMachineState::stopped; };
  if (state() == VirtualMachineState::running) {
    // The write's result is ignored because only the observed state decides whether the shutdown
    // worked.
    if (warm.console) (void)writeAll(warm.console->inputWrite.get(), powerOffLine);
    const auto deadline = executor.now() + limit;
    while (state() != VirtualMachineState::stopped && executor.now() < deadline) {
      auto slept = sleepFor(executor, poll, cancel);
      co_await slept;
      if (cancel.isCancelled()) throw GPUTestFailure("The updated image's export was cancelled");
    }
  }
  // Reached on timeout, and also at once when the VM was neither running nor stopped on entry.
  if (state() != VirtualMachineState::stopped) throw GPUTestFailure("Guest must shut down cleanly before saving its disk");
}

void UpdatedImageExport::write(const EphemeralDisk& disk, const fs::path& storageDir, const fs::path& output,
                               const std::string& qemuImg) {
  // "out/" names the folder "out".
  const fs::path folder = output.has_filename() ? output : output.parent_path();
  std::error_code ec;
  // A bare "out" has no parent, and creating an empty path would fail.
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) throw GPUTestFailure("Could not create " + folder.parent_path().string() + ": " + ec.message());
  }
  // Made here or refused: a folder that appeared during the run is someone else's.
  if (!fs::create_directory(folder, ec)) {
    // create_directory returns false without an error when the directory already exists, so a
    // clear ec also means the name is taken.
    if (!ec || ec == std::errc::file_exists) throw GPUTestFailure("Updated image output must be a new directory");
    throw GPUTestFailure("Could not create " + folder.string() + ": " + ec.message());
  }
  // From here the folder is this call's own, which is what entitles the handler to delete it.
  try {
    const fs::path image = folder / diskName;
    if (disk.format() == VirtualMachineConfiguration::DiskFormat::qcow2) {
      // An overlay only holds what the guest changed: flatten it with its base.
      auto converted = runSubprocess({qemuImg, "convert", "-f", "qcow2", "-O", "raw", disk.ephemeralURL().string(),
                                      image.string()});
      if (!converted || !converted->status.success())
        throw GPUTestFailure("qemu-img could not flatten the session disk: " +
                             (converted ? converted->standardError : converted.error().description()));
    } else {
      copyInto(disk.ephemeralURL(), image);
    }
    for (const char* name : imageFiles) {
      // A companion file that is absent is skipped, not an error.
      if (fs::exists(storageDir / name, ec)) copyInto(storageDir / name, folder / name);
    }
  } catch (...) {
    // Nothing half written stays behind, and the name is free for the next run.
    fs::remove_all(folder, ec);
    // Cleanup errors go into ec, so the caller sees the original failure.
    throw;
  }
}

// Without copy options copy_file refuses an existing target, so nothing is overwritten.
void UpdatedImageExport::copyInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::copy_file(from, to, ec) || ec)
    throw GPUTestFailure("Could not copy " + from.string() + " to " + to.string() + ": " +
                         (ec ? ec.message() : std::string("not copied")));
}

}  // namespace halcyte
