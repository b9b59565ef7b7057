/*
 * Runs the model download on the shared worker pool and posts both progress and the outcome back
 * through the main executor. One atomic flag covers the time from an accepted start until the
 * outcome runs on that executor, so a second start in between is refused.
 */
#include "halcyte/media/face_swap_model_downloader.h"

#include <asio/post.hpp>
#include <atomic>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "BrowserBridges/webcam/face_swap_models.h"
#include "Platform/core/worker_pool.h"
#include "Platform/http/http_client.h"

namespace halcyte {
namespace {

class WorkerModelDownloader final : public FaceSwapModelDownloader {
 public:
  explicit WorkerModelDownloader(MainExecutor& main) : main_(main) {}

  bool modelsExist() override { return FaceSwapModels::modelsExist(); }
  bool isDownloading() override { return running_; }
  bool hasDownloadLocations() override { return FaceSwapModels::hasDownloadLocations(ModelSource::pinned()); }

  bool start(Progress progress, Completion done) override {
    // exchange tests and sets in one step, so of two simultaneous callers just one gets past it.
    if (running_.exchange(true)) return false;
    asio::post(WorkerPool::shared().context(), [this, progress = std::move(progress), done = std::move(done)] {
      std::optional<std::string> error;
      try {
        FaceSwapModels::downloadModels(
            [this, progress](double fraction) { main_.post([progress, fraction] { progress(fraction); }); },
            HTTPClient::shared());
      } catch (const FaceSwapError& failure) {
        error = failure.description();
      } catch (const HTTPError& failure) {
        error = failure.description();
      } catch (const std::exception& failure) {
        error = failure.what();
      }
      // The flag is cleared before `done` runs, so the callback may itself call start again, for
      // instance to retry.
      main_.post([this, done, error] {
        running_ = false;
        done(error);
      });
    });
    return true;
  }

 private:
  MainExecutor& main_;
  std::atomic<bool> running_{false};
};

}  // namespace

std::shared_ptr<FaceSwapModelDownloader> FaceSwapModelDownloader::shared(MainExecutor& main) {
  // The first call's executor is the one kept; later calls get the same downloader whatever they
  // pass.
  static const auto downloader = std::make_shared<WorkerModelDownloader>(main);
  return downloader;
}

}  // namespace halcyte
