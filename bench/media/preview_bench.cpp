// The webcam preview at 1280 × 720, offscreen:
//   1. frames per second from a delivered camera frame to the painted
//      picture, mirrored with every overlay (city and time, logo, name
//      badge, face-swap banner), against the same frames painted unmirrored
//      without overlays in the same run; prints both and the ratio (goal at
//      least 0.8);
//   2. a frame processor three times slower than a 60 fps camera: frames
//      processed and dropped, and the deepest backlog of the processing
//      queue (it must stay at one frame).
//
//   preview_bench [--frames N]   (default 300)

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/core/worker_pool.h"
#include "halcyte/media/preview_picture.h"
#include "testing/fake_camera_source.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

// The main sequence of the benchmark: tasks run when it drains them.
class DrainedExecutor final : public MainExecutor {
 public:
  void post(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  TimerId startTimer(Duration, Task) override { return ++timers_; }
  TimerId startRepeatingTimer(Duration, Task) override { return ++timers_; }
  void cancelTimer(TimerId) override {}
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override { return true; }
  void drain() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
  TimerId timers_ = 0;
};

std::string logoPNG() {
  QImage logo(200, 100, QImage::Format_ARGB32);
  logo.fill(QColor(20, 160, 60));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  logo.save(&buffer, "PNG");
  return bytes.toStdString();
}

double paintedFramesPerSecond(MediaPreviewServices services, testing::FakeCameraSource& camera,
                              DrainedExecutor& main, bool full, int frames) {
  MediaPreviewModel model(services);
  PreviewPicture picture(model, EffectOverlayLayer::Rendition::editor,
                         {.video = full, .placeholder = full, .overlays = full});
  picture.resize(1280, 720);
  if (full) {
    WebcamEffects effects;
    effects.cityName = "Tokyo";
    effects.timeZoneIdentifier = "Asia/Tokyo";
    effects.displayName = "Ada Lovelace";
    effects.displayTitle = "Analyst";
    effects.logoPNGData = logoPNG();
    effects.faceSwapEnabled = true;
    effects.faceSwapImageData = "photo";
    picture.setEffects(effects);
  }
  picture.setOverlaysShown(full);
  picture.show();
  model.startCamera(std::nullopt, WebcamQuality::medium);
  QImage target(picture.size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<BGRAFrame> source = {testing::solidFrame(1280, 720, 200, 80, 40),
                                   testing::solidFrame(1280, 720, 40, 80, 200)};
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    camera.deliver(source[i % 2]);
    main.drain();
    picture.render(&target);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  model.stopCamera();
  return frames / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(10, std::atoi(argv[i + 1]));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  DrainedExecutor main;
  WorkerPool workers(1);
  auto camera = std::make_shared<testing::FakeCameraSource>();
  camera->setFormats(std::vector<CameraFormat>{{1280, 720, 60}});
  MediaPreviewServices services{&main, camera, nullptr, nullptr, &workers, {}};

  paintedFramesPerSecond(services, *camera, main, true, 10);  // warm-up: fonts, symbols
  // Interleaved rounds, the best of each kept: the machine is shared.
  double baseline = 0, full = 0;
  for (int round = 0; round < 3; ++round) {
    baseline = std::max(baseline, paintedFramesPerSecond(services, *camera, main, false, frames));
    full = std::max(full, paintedFramesPerSecond(services, *camera, main, true, frames));
  }
  std::printf("%-48s %8.1f fps\n", "baseline: unmirrored, no overlays", baseline);
  std::printf("%-48s %8.1f fps\n", "mirrored, every overlay", full);
  std::printf("%-48s %8.2f  (goal >= 0.80)\n", "ratio", full / baseline);

  // A processor taking 50 ms behind a camera delivering every 16.7 ms.
  MediaPreviewModel model(services);
  model.setFrameProcessor([](QPainter&, BGRAFrame&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  model.startCamera(std::nullopt, WebcamQuality::medium);
  const BGRAFrame frame = testing::solidFrame(1280, 720, 10, 20, 30);
  const int delivered = 120;
  for (int i = 0; i < delivered; ++i) {
    camera->deliver(frame);
    main.drain();
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  main.drain();
  const auto counters = model.counters();
  std::printf("%-48s %d delivered, %llu processed, %llu dropped\n", "slow processor (50 ms, camera 60 fps)", delivered,
              static_cast<unsigned long long>(counters.processed), static_cast<unsigned long long>(counters.dropped));
  std::printf("%-48s %d frame(s)\n", "deepest processing backlog", counters.maxFramesInProcessing);
  model.setFrameProcessor({});
  model.stopCamera();
  return 0;
}
