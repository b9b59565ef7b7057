#include "BrowserBridges/webcam/face_swap_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/http_client.h"

// Set together by the build (HALCYTE_*_MODEL_URL, _BYTES, _SHA256).
#ifndef HALCYTE_ARCFACE_MODEL_URL
#define HALCYTE_ARCFACE_MODEL_URL ""
#define HALCYTE_ARCFACE_MODEL_BYTES 0
#define HALCYTE_ARCFACE_MODEL_SHA256 ""
#endif
#ifndef HALCYTE_INSWAPPER_MODEL_URL
#define HALCYTE_INSWAPPER_MODEL_URL ""
#define HALCYTE_INSWAPPER_MODEL_BYTES 0
#define HALCYTE_INSWAPPER_MODEL_SHA256 ""
#endif

namespace halcyte {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFaceSwapModelsTag = "FaceSwap";
// A model host that sends nothing for a minute has stalled.
constexpr std::chrono::seconds kStallTimeout{60};

[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, int code = errno) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwFileError("write", path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One file: the body goes to a private temporary file beside the
// destination, hashed as it arrives, and replaces the destination only
// when the status was 200 and the size and checksum match the pin.
void downloadFile(const ModelFile& model, const fs::path& directory, double progressOffset, double progressScale,
                  const std::function<void(double)>& progress, double& lastProgress, HTTPClient& client) {
  if (halcyteDebug()) logLine(kFaceSwapModelsTag, "downloading " + model.fileName);
  if (model.url.empty() || model.size == 0 || model.sha256.size() != 64)
    throw FaceSwapError::downloadFailed("no pinned download location for " + model.fileName);

  const fs::path destination = directory / model.fileName;
  std::string pattern = destination.string() + ".download-XXXXXX";
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) throwFileError("create", pattern);
  const fs::path partial = pattern;
  struct RemoveUnlessKept {
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{partial};

  auto report = [&](double fraction) {
    // Never backwards, whatever the server announces.
    double value = std::max(lastProgress, progressOffset + std::clamp(fraction, 0.0, 1.0) * progressScale);
    lastProgress = value;
    if (progress) progress(value);
  };

  std::optional<long> status;
  bool overran = false;
  std::uint64_t received = 0;
  SHA256Hasher hasher;
  HTTPTransferHandlers handlers;
  handlers.onResponse = [&](const HTTPResponse& head) {
    status = head.status;
    return head.status == 200;
  };
  handlers.onBody = [&](std::string_view chunk) {
    // More than the pin is already wrong: stop before the disk fills.
    if (chunk.size() > model.size - received) {
      overran = true;
      return false;
    }
    writeAll(file.get(), chunk, partial);
    hasher.update(chunk);
    received += chunk.size();
    // The pinned size stands in when the server announces none.
    report(static_cast<double>(received) / static_cast<double>(model.size));
    return true;
  };

  HTTPRequest request;
  request.url = model.url;
  request.stallTimeout = kStallTimeout;
  request.noCache = true;
  try {
    HTTPResponse response = client.perform(request, handlers);
    status = response.status;
  } catch (const HTTPError& error) {
    if (error.code() != HTTPError::Code::stopped) throw;
  }
  if (!status || *status != 200)
    throw FaceSwapError::downloadFailed("HTTP " + std::to_string(status.value_or(0)) + " for " + model.fileName);
  if (overran || received != model.size)
    throw FaceSwapError::downloadFailed("unexpected size for " + model.fileName + " (expected " +
                                        std::to_string(model.size) + " bytes)");
  auto digest = hasher.finish();
  if (hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) != model.sha256)
    throw FaceSwapError::downloadFailed("checksum mismatch for " + model.fileName);

  if (::fchmod(file.get(), 0644) != 0) throwFileError("chmod", partial);
  if (::fsync(file.get()) != 0) throwFileError("fsync", partial);
  // rename() replaces an existing file in one step: there is never a moment
  // without a model file once one was installed.
  if (::rename(partial.c_str(), destination.c_str()) != 0) throwFileError("rename", partial);
  cleanup.keep = true;
  (void)syncDirectory(directory);
  if (halcyteDebug()) logLine(kFaceSwapModelsTag, "saved " + model.fileName);
}

}  // namespace

ModelSource ModelSource::pinned() {
  return {
      {FaceSwapModels::kArcfaceFileName, HALCYTE_ARCFACE_MODEL_URL, HALCYTE_ARCFACE_MODEL_BYTES,
       HALCYTE_ARCFACE_MODEL_SHA256},
      {FaceSwapModels::kInswapperFileName, HALCYTE_INSWAPPER_MODEL_URL, HALCYTE_INSWAPPER_MODEL_BYTES,
       HALCYTE_INSWAPPER_MODEL_SHA256},
  };
}

namespace FaceSwapModels {

fs::path modelsDirectory() { return storageRoot() / "Models"; }

bool modelsExist(const fs::path& directory) {
  std::error_code error;
  return fs::exists(directory / kArcfaceFileName, error) && fs::exists(directory / kInswapperFileName, error);
}

bool hasDownloadLocations(const ModelSource& source) {
  auto located = [](const ModelFile& model) { return !model.url.empty() && model.size > 0 && model.sha256.size() == 64; };
  return located(source.arcface) && located(source.inswapper);
}

void downloadModels(const std::function<void(double)>& progress, HTTPClient& client, const ModelSource& source,
                    const fs::path& directory) {
  fs::create_directories(directory);
  double lastProgress = 0;
  downloadFile(source.arcface, directory, 0.0, 0.5, progress, lastProgress, client);
  downloadFile(source.inswapper, directory, 0.5, 0.5, progress, lastProgress, client);
  if (progress) progress(1.0);
}

}  // namespace FaceSwapModels
}  // namespace halcyte
