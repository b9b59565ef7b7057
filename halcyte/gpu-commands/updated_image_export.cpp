#include "halcyte/gpu-commands/updated_image_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/gpu-commands/gpu_test_environment.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace {

// The tool's output kept for an error message; its progress lines repeat.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;
// Bytes copied per step of a plain copy, between two progress reports.
constexpr std::size_t kCopyStep = 64u << 20;

// Calls `progress` only when the whole percent grows.
struct ProgressSteps {
  UpdatedImageExport::Progress progress;
  int last = -1;
  void report(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (!progress || percent <= last) return;
    last = percent;
    progress(percent);
  }
};

// `qemu-img convert -p` writes "    (12.34/100%)\r" as it goes, on standard
// output; the last such figure in `text` (none: -1).
int lastPercent(const std::string& text) {
  auto end = text.rfind("/100%)");
  if (end == std::string::npos) return -1;
  auto start = text.rfind('(', end);
  if (start == std::string::npos) return -1;
  try {
    return int(std::stod(text.substr(start + 1, end - start - 1)));
  } catch (const std::exception&) {
    return -1;
  }
}

// Flattens the overlay into a raw image with the tool; the reason it failed, or empty.
std::string convert(const std::string& qemuImg, const fs::path& from, const fs::path& to, ProgressSteps& steps) {
  SubprocessOptions options;
  options.argv = {qemuImg, "convert", "-p", "-f", "qcow2", "-O", "raw", from.string(), to.string()};
  options.pipeStdout = true;
  options.stderrToStdout = true;
  auto child = Subprocess::spawn(options);
  if (!child) return child.error().description();
  std::string kept;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(child->stdoutFd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    kept.append(buffer, std::size_t(got));
    if (int percent = lastPercent(kept); percent >= 0) steps.report(percent);
    if (kept.size() > kKeptOutputBytes) kept.erase(0, kept.size() - kKeptOutputBytes / 2);
  }
  ExitStatus status = child->wait();
  if (status.success()) return {};
  // What the tool said, without its progress figures.
  std::string said;
  for (std::size_t at = 0; at < kept.size();) {
    auto line = kept.find_first_of("\r\n", at);
    std::string piece = kept.substr(at, line == std::string::npos ? std::string::npos : line - at);
    if (!piece.empty() && lastPercent(piece) < 0) said += piece + "\n";
    at = line == std::string::npos ? kept.size() : line + 1;
  }
  return said.empty() ? status.description() : said;
}

// Copies `from` to the new file `to` in steps (in the kernel where it can);
// the reason it failed, or empty. A copy written in part is removed; a file
// that was there already is left alone.
std::string copyWithProgress(const fs::path& from, const fs::path& to, ProgressSteps& steps) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::string("cannot open the session disk: ") + std::strerror(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::strerror(errno);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777));
  if (!out) return std::string("cannot create the image: ") + std::strerror(errno);
  auto failed = [&to](std::string reason) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return reason;
  };
  const auto total = std::uint64_t(info.st_size);
  std::uint64_t done = 0;
  bool inKernel = true;
  std::vector<char> buffer;
  steps.report(0);
  while (done < total) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(kCopyStep, total - done));
    ssize_t moved = -1;
    if (inKernel) {
      moved = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, want, 0);
      if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        inKernel = false;
        continue;
      }
    } else {
      buffer.resize(std::min<std::size_t>(want, 8u << 20));
      moved = ::read(in.get(), buffer.data(), buffer.size());
      if (moved > 0 && !writeAll(out.get(), std::string_view(buffer.data(), std::size_t(moved)))) moved = -1;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return failed(std::strerror(errno));
    if (moved == 0 && inKernel) {
      inKernel = false;  // some file systems copy nothing in the kernel
      continue;
    }
    if (moved == 0) break;  // the file shrank meanwhile
    done += std::uint64_t(moved);
    steps.report(int(done * 100 / total));
  }
  if (::fsync(out.get()) != 0) return failed(std::strerror(errno));
  steps.report(100);
  return {};
}

void copyInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::copy_file(from, to, ec) || ec)
    throw GPUTestFailure("Could not copy " + from.string() + " to " + to.string() + ": " +
                         (ec ? ec.message() : std::string("not copied")));
}

// The export of a disk at `diskFile`, a qcow2 overlay when `overlay`.
void writeImage(const fs::path& diskFile, bool overlay, const fs::path& storageDir, const fs::path& output,
                const std::string& qemuImg, UpdatedImageExport::Progress progress) {
  // "out/" names the folder "out".
  const fs::path folder = output.has_filename() ? output : output.parent_path();
  std::error_code ec;
  // The outermost of the parent folders made here: a failure removes them
  // again, down to what existed before (and only while they are empty).
  fs::path outermostMade;
  for (fs::path parent = folder.parent_path(); !parent.empty() && !fs::exists(parent, ec); parent = parent.parent_path()) {
    outermostMade = parent;
    if (parent == parent.parent_path()) break;
  }
  auto removeMadeParents = [&] {
    if (outermostMade.empty()) return;
    for (fs::path parent = folder.parent_path();; parent = parent.parent_path()) {
      if (!fs::remove(parent, ec) || parent == outermostMade) break;
    }
  };
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
      const std::string reason = ec.message();
      removeMadeParents();
      throw GPUTestFailure("Could not create " + folder.parent_path().string() + ": " + reason);
    }
  }
  // Made here or refused: a folder that appeared during the run is someone else's.
  if (!fs::create_directory(folder, ec)) {
    const bool exists = !ec || ec == std::errc::file_exists;
    const std::string reason = ec.message();
    removeMadeParents();
    if (exists) throw GPUTestFailure("Updated image output must be a new directory");
    throw GPUTestFailure("Could not create " + folder.string() + ": " + reason);
  }
  try {
    const fs::path image = folder / UpdatedImageExport::diskName;
    ProgressSteps steps{std::move(progress)};
    // An overlay only holds what the guest changed: flatten it with its base.
    std::string failure =
        overlay ? convert(qemuImg, diskFile, image, steps) : copyWithProgress(diskFile, image, steps);
    if (!failure.empty())
      throw GPUTestFailure(overlay ? "qemu-img could not flatten the session disk: " + failure
                                   : "Could not copy " + diskFile.string() + " to " + image.string() + ": " + failure);
    steps.report(100);
    for (const char* name : UpdatedImageExport::imageFiles) {
      if (fs::exists(storageDir / name, ec)) copyInto(storageDir / name, folder / name);
    }
  } catch (...) {
    // Nothing half written stays behind, and the name is free for the next run.
    fs::remove_all(folder, ec);
    removeMadeParents();
    throw;
  }
}

}  // namespace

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
                               const std::string& qemuImg, Progress progress) {
  writeImage(disk.ephemeralURL(), disk.format() == VirtualMachineConfiguration::DiskFormat::qcow2, storageDir, output,
             qemuImg, std::move(progress));
}

Task<void> UpdatedImageExport::writeInBackground(MainExecutor& executor, const EphemeralDisk& disk,
                                                 fs::path storageDir, fs::path output, std::string qemuImg,
                                                 Progress progress, WorkerPool& workers) {
  // Reported on the main sequence; the worker never touches the caller's state.
  auto reported = std::make_shared<Progress>(std::move(progress));
  auto onWorker = [&executor, reported](int percent) {
    if (*reported) executor.post([reported, percent] { (*reported)(percent); });
  };
  const bool overlay = disk.format() == VirtualMachineConfiguration::DiskFormat::qcow2;
  auto writing = awaitCallback<std::exception_ptr>(
      executor, [diskFile = disk.ephemeralURL(), overlay, storageDir, output, qemuImg, onWorker,
                 &workers](std::function<void(std::exception_ptr)> resume) {
        asio::post(workers.context(), [diskFile, overlay, storageDir, output, qemuImg, onWorker, resume] {
          std::exception_ptr failure;
          try {
            writeImage(diskFile, overlay, storageDir, output, qemuImg, onWorker);
          } catch (...) {
            failure = std::current_exception();
          }
          resume(failure);
        });
      });
  std::exception_ptr failure = co_await writing;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halcyte
