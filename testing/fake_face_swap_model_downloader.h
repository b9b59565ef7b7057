#pragma once

// FaceSwapModelDownloader for tests: the models exist when the test says
// so; a started download waits until the test reports progress and ends
// it, on the calling (main) thread.

#include "halcyte/media/face_swap_model_downloader.h"

namespace halcyte::testing {

class FakeFaceSwapModelDownloader final : public FaceSwapModelDownloader {
 public:
  bool modelsExist() override { return present; }
  bool isDownloading() override { return static_cast<bool>(done_); }
  bool hasDownloadLocations() override { return located; }
  bool start(Progress progress, Completion done) override {
    ++starts;
    if (done_) return false;
    progress_ = std::move(progress);
    done_ = std::move(done);
    return true;
  }

  void progress(double fraction) {
    if (progress_) progress_(fraction);
  }
  // Ends the running download: success puts the models in place.
  void finish(std::optional<std::string> error = std::nullopt) {
    auto done = std::move(done_);
    done_ = nullptr;
    progress_ = nullptr;
    if (!error) present = true;
    if (done) done(error);
  }

  bool present = false;
  bool located = true;  // the build set the models' download locations
  int starts = 0;

 private:
  Progress progress_;
  Completion done_;
};

}  // namespace halcyte::testing
