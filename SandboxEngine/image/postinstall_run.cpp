// LinuxImageManager::runPostinstall and applyPostinstallSteps: the
// post-install run on a disk and the amendment of the installed image.

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "Platform/core/paths.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/base/shell_escape.h"
#include "SandboxEngine/catalog/image_promotion.h"
#include "SandboxEngine/image/build_vm_services.h"
#include "SandboxEngine/image/build_vm_wait.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/postinstall_steps.h"
#include "SandboxEngine/vm/ephemeral_disk.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAmendStep = "Installing recommended packages";

// Errors are dropped because this runs in a destructor and in catch blocks, where a second throw
// would end the process or hide the first error. A path that does not exist counts as removed.
void postinstallRunRemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Turns a failed write into an exception that carries the failed operation, the path and the errno
// value, so callers need no separate error path.
void postinstallRunWriteOrThrow(const fs::path& path, std::string_view contents) {
  auto written = writeFileAtomically(path, contents);
  if (!written)
    throw fs::filesystem_error(written.error().operation, path,
                               std::error_code(written.error().code, std::generic_category()));
}

// The capabilities the guest left, when small enough and acceptable.
std::optional<std::string> readCapabilities(const fs::path& file) {
  // The guest writes this file, so its type and size are checked before a byte is read. A missing
  // file or a folder of that name just means no capabilities.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > LinuxImageManager::kMaxCapabilitiesBytes)
    return std::nullopt;
  auto bytes = readFile(file);
  // The size is checked again on the bytes read, since the file may have changed after stat.
  if (!bytes || bytes->size() > LinuxImageManager::kMaxCapabilitiesBytes ||
      !LinuxImageManager::validGraphicsCapabilities(*bytes))
    return std::nullopt;
  return *bytes;
}

}  // namespace

// Runs the steps on targetDisk in place and waits for the end. A failed run throws; missing or
// unacceptable capabilities only give nullopt. An empty step list is allowed here, for runs that
// apply only settings.
std::optional<std::string> LinuxImageManager::runPostinstall(
    const BuildVMServices& services, const std::vector<PostinstallStep>& steps, const fs::path& targetDisk,
    bool copyFonts, const std::optional<Personalization>& personalize,
    const std::optional<InstallerEnvironment>& environmentOverride, const Progress& progress) const {
  // Refused before anything is made: a repeated uuid would be recorded as
  // applied once for two different commands.
  auto files = PostinstallSteps::stepFiles(steps);

  // A private work folder (0700) with the step files and the guest's output.
  fs::path work = temporaryDirectory() / ("halcyte-postinstall-" + UUID::random().string());
  fs::path stepsDir = work / "steps", output = work / "output";
  fs::create_directories(work.parent_path());
  // mkdir rather than create_directories: the folder has its private mode from the start, and a
  // path that already exists is an error instead of being reused.
  if (::mkdir(work.c_str(), 0700) != 0)
    throw fs::filesystem_error("mkdir", work, std::error_code(errno, std::generic_category()));
  fs::create_directories(output);
  fs::create_directories(stepsDir);
  // Removes the folder on return and on a throw alike. The return value is built before this
  // destructor runs, so the capabilities are read while the file still exists.
  struct RemoveWork {
    fs::path path;
    ~RemoveWork() { postinstallRunRemoveQuietly(path); }
  } removeWork{work};

  for (const auto& file : files) postinstallRunWriteOrThrow(stepsDir / file.name, file.contents);

  // An explicit override wins, then the provisioner, then netboot. Only the netboot fallback has
  // to make sure of its files here.
  InstallerEnvironment environment = InstallerEnvironment::netboot();
  if (environmentOverride) {
    environment = *environmentOverride;
  } else if (hasProvisioner()) {
    environment = InstallerEnvironment::provisioner(provisionerKernelURL(), provisionerInitrdURL());
  } else {
    ensureNetbootFiles(services, progress);
  }

  ProvisionerRun run;
  run.environment = environment;
  run.stage = "Customizing the image";
  run.runLabel = steps.empty() ? "applying your settings" : "installing packages";
  run.targetDisk = targetDisk;
  run.command = PostinstallSteps::commandLine(copyFonts, personalize ? std::optional(personalize->resolved())
                                                                     : std::nullopt);
  run.stepShareDir = stepsDir;
  run.outShareDir = output;
  run.shareFonts = copyFonts;
  // Both markers must match what the guest prints on its console, or the end of the run goes
  // unnoticed.
  run.successMarker = "SANDBOX_POSTINSTALL_DONE";
  run.failureMarker = "SANDBOX_POSTINSTALL_FAILED";
  run.markerTimeout = 1200;
  run.progress = progress;
  // The guest's output is read right after this, so the wait must last until the run is over.
  waitOnMain<void>(services.executor, [this, &services, run] { return runProvisioner(services, run); });

  return readCapabilities(output / "graphics-capabilities.json");
}

// Amends a staged copy and swaps it in only after the run succeeded, so a failed run leaves the
// live disk as it was.
void LinuxImageManager::applyPostinstallSteps(const BuildVMServices& services, const std::vector<PostinstallStep>& steps,
                                              const Progress& progress) const {
  if (steps.empty()) return;
  if (!hasBootFiles()) throw SandboxError::diskCreationFailed("no base image to amend");
  // Duplicates are refused before the live disk is copied.
  (void)PostinstallSteps::stepFiles(steps);

  // When the free space can't be determined, the check is skipped rather than failed.
  auto free = services.freeBytes ? services.freeBytes(storageDir_) : EphemeralDisk::freeBytes(storageDir_);
  if (free && *free < minimumDownloadFreeBytes) throw SandboxError::diskFull(*free / 1048576, storageDir_.string());

  auto report = [&progress](ProgressEvent event) {
    if (progress) progress(event);
  };

  // The staged disk: a reflink clone of the live one, or a full copy where
  // the file system has no reflinks (the amendment rewrites the whole image
  // in place, so an overlay would not do).
  fs::path staged = storageDir_ / "linux-base.img.partial";
  // An interrupted amendment may have left this file behind, and copy_file refuses a target that
  // exists.
  postinstallRunRemoveQuietly(staged);
  auto cloned = services.cloneDisk ? services.cloneDisk(linuxDiskURL(), staged)
                                   : cloneDisk(linuxDiskURL(), staged, {OverlayFallback::refused});
  if (!cloned) {
    // A failed clone may leave a partial file, which would make the copy fail too.
    postinstallRunRemoveQuietly(staged);
    fs::copy_file(linuxDiskURL(), staged);
  }

  report(ProgressEvent::stepStart(kAmendStep));
  report(ProgressEvent::message("Installing recommended packages (" + std::to_string(steps.size()) + " step(s))\u2026"));
  std::optional<std::string> capabilities;
  try {
    capabilities = runPostinstall(services, steps, staged, false, std::nullopt, std::nullopt, progress);
  } catch (...) {
    postinstallRunRemoveQuietly(staged);
    throw;
  }
  report(ProgressEvent::stepDone(kAmendStep));

  try {
    ImagePromotion::replace(staged, linuxDiskURL());
  } catch (...) {
    postinstallRunRemoveQuietly(staged);
    throw;
  }
  // The old document described the replaced disk, so it goes even when the run gave no new one.
  postinstallRunRemoveQuietly(graphicsCapabilitiesURL());
  if (capabilities) postinstallRunWriteOrThrow(graphicsCapabilitiesURL(), *capabilities);

  // Without a readable state the record starts with no steps and the current imageVersion.
  BaseImageState state = loadImageState().value_or(BaseImageState(std::nullopt, imageVersion, {}));
  // The set drops repeats and sorts: b-old and z-old plus b-old and a-new give a-new, b-old,
  // z-old. The state is written last, so steps are recorded only once the disk that holds them is
  // in place.
  std::set<std::string> applied(state.appliedStepUUIDs.begin(), state.appliedStepUUIDs.end());
  for (const auto& step : steps) applied.insert(step.uuid);
  state.appliedStepUUIDs.assign(applied.begin(), applied.end());
  writeImageState(state);
}

}  // namespace halcyte
