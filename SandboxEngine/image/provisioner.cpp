/*
 * Downloads a kernel and initial RAM disk as a pair and swaps them in for the pair on disk. Each
 * file is built under temporary names beside its destination, and finished ones wait in a list
 * until both are there. Only then are the old files removed and the new ones renamed into place.
 * An exception on the way ends in one cleanup routine, because nothing may leave this noexcept
 * function.
 */
#include "SandboxEngine/image/provisioner.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/image/image_error_text.h"

namespace halcyte::Provisioner {
namespace fs = std::filesystem;

namespace {

// Appends to the full name, so the temporary file sits in the destination's own directory and the
// final rename needs no copy.
fs::path withSuffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

// The error_code overload keeps a failed delete from throwing in the middle of cleanup; a file
// that is already gone is no error.
void provisionerRemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

void fetch(HTTPClient& client, const RemoteBaseImage& image, const fs::path& kernelDest, const fs::path& initrdDest,
           const std::function<void(const std::string&)>& progress) noexcept {
  if (!image.boot) return;
  const RemoteBaseImage::BootFile* kernel = nullptr;
  for (const auto& file : *image.boot) {
    if (file.name == kernelName) {
      kernel = &file;
      break;
    }
  }
  const RemoteBaseImage::BootFile* initrd = image.bootFile(initrdName);
  if (!kernel || !initrd) return;  // the catalog offers no provisioner

  const std::pair<const RemoteBaseImage::BootFile*, fs::path> wanted[] = {{kernel, kernelDest}, {initrd, initrdDest}};
  std::vector<std::pair<fs::path, fs::path>> fetched;  // (partial, destination)
  fs::path scratch, partial;  // of the artifact in progress
  // Covers the artifact in progress and those already finished. After a successful rename the
  // partial name no longer exists, so removing it does nothing.
  auto removeAll = [&] {
    if (!scratch.empty()) provisionerRemoveQuietly(scratch);
    if (!partial.empty()) provisionerRemoveQuietly(partial);
    for (const auto& fetchedFile : fetched) provisionerRemoveQuietly(fetchedFile.first);
  };
  try {
    int k = 0;
    for (const auto& [entry, destination] : wanted) {
      ++k;
      const std::string label = "customization tools (" + std::to_string(k) + " of 2)";
      // Both names are set before the fetch starts, so a throw inside it finds them in removeAll.
      scratch = withSuffix(destination, ".gz.partial");
      partial = withSuffix(destination, ".partial");
      ImageFetch::fetchVerifiedArtifact(client, entry->path, entry->sha256, entry->compression,
                                        entry->compressedBytes, entry->uncompressedBytes, label, scratch, partial,
                                        [&](const std::string& line) {
                                          if (progress) progress(line);
                                        });
      provisionerRemoveQuietly(scratch);
      fetched.emplace_back(partial, destination);
      // From here the partial belongs to the fetched list; empty paths tell removeAll that nothing
      // is in progress.
      scratch.clear();
      partial.clear();
    }
    // Both files are complete: the old pair goes, then the new one moves in,
    // kernel first. A failure between leaves a pair missing (the builds then
    // boot netboot), never an old kernel with a new initrd.
    provisionerRemoveQuietly(kernelDest);
    provisionerRemoveQuietly(initrdDest);
    for (const auto& [from, to] : fetched) fs::rename(from, to);
  } catch (const std::exception& error) {
    removeAll();
    if (progress) {
      // The callback may throw as well, and an exception leaving a noexcept function would
      // terminate the process.
      try {
        progress("Couldn't download the customization tools (" + imageErrorText(error) +
                 ") \u2014 fetching them from the fallback source instead.");
      } catch (...) {
      }
    }
  } catch (...) {
    removeAll();
  }
}

}  // namespace halcyte::Provisioner
