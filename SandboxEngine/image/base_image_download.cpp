// LinuxImageManager::downloadBaseImage: the prebuilt image install.

#include <array>
#include <system_error>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/http/http_client.h"
#include "Platform/http/url.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/catalog/image_promotion.h"
#include "SandboxEngine/image/cancellable_http_client.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"
#include "SandboxEngine/image/postinstall_runner.h"
#include "SandboxEngine/image/provisioner.h"
#include "SandboxEngine/vm/ephemeral_disk.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

// One budget covers both kinds of failure: a try lost to the catalog and a try lost to an artifact
// count alike, so the two together end after the third.
constexpr int kAttempts = 3;
// Applies after a catalog failure. A failed artifact download is tried again at once.
constexpr std::chrono::seconds kCatalogRetryWait{2};
constexpr const char* kPersonalizingStep = "Personalizing image";

// The host a URL names, for the console; the URL itself when it has none.
std::string hostOf(const std::string& url) {
  auto parts = parseURLComponents(url);
  return parts && !parts->host.empty() ? parts->host : url;
}

// The error_code overload keeps a failed removal from throwing, so clean-up inside a catch block
// cannot replace the error being handled.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Turns the returned error into an exception, so a failed record write reaches the same catch
// block as a failed promotion.
void writeOrThrow(const fs::path& path, std::string_view contents) {
  auto written = writeFileAtomically(path, contents);
  if (!written)
    throw fs::filesystem_error(written.error().operation, path,
                               std::error_code(written.error().code, std::generic_category()));
}

// The six download files, in their fixed order: disk compressed and staged,
// kernel compressed and staged, initrd compressed and staged.
struct PartialFiles {
  fs::path diskGz, disk, kernelGz, kernel, initrdGz, initrd;

  explicit PartialFiles(const fs::path& dir)
      : diskGz(dir / "linux-base.img.gz.partial"),
        disk(dir / "linux-base.img.partial"),
        kernelGz(dir / "vmlinuz.gz.partial"),
        kernel(dir / "vmlinuz.partial"),
        initrdGz(dir / "initrd.gz.partial"),
        initrd(dir / "initrd.partial") {}

  void removeAll() const {
    // The list holds pointers because an initializer_list of paths would copy all six.
    for (const auto* path : {&diskGz, &disk, &kernelGz, &kernel, &initrdGz, &initrd}) removeQuietly(*path);
  }
};

// Downloads and stages the disk, the kernel and the initrd one after another. The first failure
// throws and leaves the files of earlier items in place; the caller removes them. Both boot files
// are looked up first, so a catalog that lacks one costs no transfer.
void fetchArtifacts(HTTPClient& client, const RemoteBaseImage& image, const PartialFiles& files,
                    const ImageFetch::LineProgress& message) {
  const RemoteBaseImage::BootFile* kernel = image.bootFile("vmlinuz");
  const RemoteBaseImage::BootFile* initrd = image.bootFile("initrd");
  if (!kernel || !initrd) throw ImageFetchError::expandFailed("catalog names no vmlinuz/initrd boot artifacts");

  // Holds references into the catalog image and the PartialFiles, so both must outlive the list.
  // The label is a value because the disk's is built on the spot.
  struct Item {
    const CatalogArtifact& artifact;
    std::string label;
    const fs::path& scratch;
    const fs::path& staged;
  };
  const Item items[] = {
      {image.disk, image.description + " image", files.diskGz, files.disk},
      {*kernel, kernel->name, files.kernelGz, files.kernel},
      {*initrd, initrd->name, files.initrdGz, files.initrd},
  };
  for (const auto& item : items) {
    const CatalogArtifact& a = item.artifact;
    ImageFetch::fetchVerifiedArtifact(client, a.path, a.sha256, a.compression, a.compressedBytes,
                                      a.uncompressedBytes, item.label, item.scratch, item.staged, message);
  }
}

}  // namespace

// Installs in stages: fetch catalog and artifacts into partial files, fetch the provisioner,
// personalise the partial disk, then promote the three files and write the records. Live image
// files stay untouched until promotion, which is what lets a failed reinstall keep the previous
// image. The postinstall service is dereferenced without a check and must be set, while the other
// services fall back to defaults.
void LinuxImageManager::downloadBaseImage(ImageCatalogStore& catalogStore, const Personalization& personalization,
                                          const StepFilter& includeStep, const Progress& progress,
                                          const ImageInstallServices& services,
                                          const CancellationToken& cancellation) const {
  auto report = [&](ProgressEvent event) {
    if (progress) progress(event);
  };
  auto message = [&](const std::string& text) { report(ProgressEvent::message(text)); };
  // A line of the install's console log: what a failed try met, where, so
  // that a failed install shows each step that led to it.
  auto console = [&](const std::string& text) { report(ProgressEvent::consoleOutput(text + "\n")); };

  // ---- Preparation: a failure here touches nothing ----
  fs::create_directories(storageDir_);
  // An unknown amount of free space lets the install go on. The error reports whole MiB, rounded
  // down: 8589934591 bytes become 8191.
  const auto freeBytes = services.freeBytes ? services.freeBytes(storageDir_) : EphemeralDisk::freeBytes(storageDir_);
  if (freeBytes && *freeBytes < minimumDownloadFreeBytes)
    throw SandboxError::diskFull(*freeBytes / 1048576, storageDir_.string());
  const PartialFiles partials(storageDir_);
  // Must be read before anything is promoted: afterwards the new files would look like an earlier
  // install, and cleanUp would keep them.
  const bool hadBootFiles = hasBootFiles();
  CancellableHTTPClient client(services.http ? *services.http : HTTPClient::shared(), cancellation);
  auto wait = [&](std::chrono::milliseconds duration) {
    if (services.wait)
      services.wait(duration, cancellation);
    else
      waitUnlessCancelled(duration, cancellation);
  };

  // Removes what this install left; a first install also loses the live
  // files it may have promoted, unless a promotion journal waits for the
  // recovery at the next start.
  auto cleanUp = [&] {
    partials.removeAll();
    if (!hadBootFiles && !ImagePromotion::isPending(storageDir_)) {
      for (const auto& path : {linuxDiskURL(), linuxKernelURL(), linuxInitrdURL(), imageVersionURL(), imageStateURL()})
        removeQuietly(path);
    }
  };
  auto stopIfCancelled = [&] {
    if (!cancellation.isCancelled()) return;
    cleanUp();
    logLine("ImageDownload", "cancelled");
    throw OperationCancelled();
  };

  // ---- Download attempts, each from nothing ----
  std::optional<ImageCatalog> catalog;
  // Each failed try replaces this value before it can be rethrown, so the caller sees the error of
  // the last try.
  std::exception_ptr latest = std::make_exception_ptr(ImageFetchError::catalogUnavailable());
  for (int attempt = 1;; ++attempt) {
    stopIfCancelled();
    if (attempt > 1)
      message("Retrying download (attempt " + std::to_string(attempt) + "/" + std::to_string(kAttempts) + ")\u2026");
    message("Fetching image catalog\u2026");
    // Read before refresh() runs, so the console line names the address as it stood when the try
    // began.
    const std::string catalogURL = catalogStore.refreshURL();
    const std::string tried = " (try " + std::to_string(attempt) + " of " + std::to_string(kAttempts) + ")";
    std::string failure;
    catalog = catalogStore.refresh(std::nullopt, client, &failure);
    // Checked before the result is looked at, so a fetch ended by cancellation is not logged as an
    // unavailable catalog.
    stopIfCancelled();
    if (!catalog || !catalog->image) {
      // A catalog that arrived without an image needs its own reason; otherwise the text comes
      // from refresh().
      if (catalog) failure = "The catalog names no base image.";
      console("Image catalog from " + hostOf(catalogURL) + tried + ": " + failure);
      latest = std::make_exception_ptr(ImageFetchError::catalogUnavailable());
      // The wait also follows the last try, so a catalog that stays away costs three waits, six
      // seconds in all.
      wait(kCatalogRetryWait);
    } else {
      try {
        fetchArtifacts(client, *catalog->image, partials, message);
        // Leaves the staged files in place for personalisation and promotion.
        break;
      } catch (const std::exception& error) {
        // Artifacts that had already passed go too, so the next try fetches the full set, which
        // may come from a newer catalog.
        partials.removeAll();
        console("Image download" + tried + ": " + error.what());
        // Keeps the exception with its concrete type, which callers need to tell download-side
        // failures from others.
        latest = std::current_exception();
      } catch (...) {
        partials.removeAll();
        latest = std::current_exception();
      }
    }
    // Comes before the attempt limit, so a cancellation caught above as an ordinary exception ends
    // in OperationCancelled even on the last try.
    stopIfCancelled();
    if (attempt == kAttempts) {
      cleanUp();
      std::rethrow_exception(latest);
    }
  }
  // The loop is left by break only with an image present, and the catalog is not assigned again,
  // so this reference stays valid.
  const RemoteBaseImage& image = *catalog->image;

  // ---- Personalisation ----
  Provisioner::fetch(client, image, provisionerKernelURL(), provisionerInitrdURL(), message);
  stopIfCancelled();

  // Keeps the catalog's sorted order, which the runner receives and the image state records. An
  // unset filter admits every step.
  std::vector<PostinstallStep> steps;
  for (auto& step : catalog->sortedSteps())
    if (!includeStep || includeStep(step)) steps.push_back(std::move(step));

  report(ProgressEvent::stepStart(kPersonalizingStep));
  // BrowserInstallProgress matches the start of either text and reads the first number as the step
  // count, so the wording and the bar must change together.
  message(steps.empty() ? std::string("Personalizing image (fonts, keyboard, locale)\u2026")
                        : "Installing recommended packages (" + std::to_string(steps.size()) +
                              " step(s)) and personalizing\u2026");
  std::optional<std::string> capabilities;
  // Works on the partial disk, so a failure here leaves an already installed image as it was.
  try {
    capabilities = services.postinstall->runPostinstall(steps, partials.disk, true, personalization, std::nullopt,
                                                        progress, cancellation);
  } catch (...) {
    cleanUp();
    // Whatever the runner threw, a set token makes it a cancellation for the caller.
    if (cancellation.isCancelled()) throw OperationCancelled();
    throw;
  }
  report(ProgressEvent::stepDone(kPersonalizingStep));
  // The last point where stopping leaves nothing behind.
  stopIfCancelled();

  // ---- Promotion and records ----
  removeQuietly(graphicsCapabilitiesURL());
  try {
    ImagePromotion::promote({{partials.disk, linuxDiskURL()},
                             {partials.kernel, linuxKernelURL()},
                             {partials.initrd, linuxInitrdURL()}},
                            storageDir_);
    // Written after promotion has returned, so a failed promotion records no new version.
    writeOrThrow(imageVersionURL(), imageVersion);
    if (capabilities) writeOrThrow(graphicsCapabilitiesURL(), *capabilities);
  } catch (...) {
    cleanUp();
    throw;
  }
  // Built from the filtered list, so steps the caller left out are not recorded as applied.
  std::vector<std::string> applied;
  applied.reserve(steps.size());
  for (const auto& step : steps) applied.push_back(step.uuid);
  writeImageState(BaseImageState(image.uuid, image.version, std::move(applied)));
  message("Base image ready at " + linuxDiskURL().string() + " (" + image.description + ")");
}

}  // namespace halcyte
