#pragma once

// The one-time download of the two face-swap models, as the effects editor
// starts it: at most one download in the process at a time (two must never
// write the same model files), progress and the outcome on the main
// sequence. The application's runs FaceSwapModels::downloadModels on a
// worker thread over the shared HTTP client.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"

namespace halcyte {

class FaceSwapModelDownloader {
 public:
  using Progress = std::function<void(double fraction)>;
  // None on success, else the error's description.
  using Completion = std::function<void(std::optional<std::string> error)>;

  virtual ~FaceSwapModelDownloader() = default;

  virtual bool modelsExist() = 0;
  virtual bool isDownloading() = 0;
  // This build knows where to fetch both models (their locations, sizes and
  // checksums were set when it was built); without them no download can start.
  virtual bool hasDownloadLocations() = 0;
  // Starts the download; false (and nothing called) while one runs.
  virtual bool start(Progress progress, Completion done) = 0;

  // The process's downloader.
  static std::shared_ptr<FaceSwapModelDownloader> shared(MainExecutor& main);
};

}  // namespace halcyte
