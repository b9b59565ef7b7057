/*
 * Exercises MediaPreviewModel against a fake camera, meter, device backend and main executor, with
 * a real worker pool behind the frame processor. Posted tasks wait in the fake executor until
 * runPending, which lets a test act between a frame's arrival and its display. Tests with a
 * processor go through settle, because that work runs on another thread.
 */
#include "halcyte/media/media_preview_model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Platform/core/worker_pool.h"
#include "testing/fake_camera_source.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_media_device_backend.h"
#include "testing/fake_microphone_meter.h"

namespace halcyte {
namespace {

using Change = MediaPreviewModel::Change;
using Kind = MediaDeviceBackend::Kind;

// Member order matters: services() is evaluated while the model is being built, so everything it
// hands over is declared before the model. In reverse, the model is destroyed first, while its
// executor and workers still exist.
class MediaPreviewModelTest : public ::testing::Test {
 protected:
  MediaPreviewModelTest() {
    backend->lists[Kind::audioInput] = {{"mic.usb", "USB Microphone", 1}};
    camera->setFormats(std::vector<CameraFormat>{{640, 480, 30}, {1280, 720, 30}, {1920, 1080, 30}});
  }

  MediaPreviewServices services() { return {&main, camera, devices, meter, &workers, {}}; }

  // Waits until every delivered frame was processed or dropped, then runs
  // what the processing queue posted to the main sequence.
  void settle() {
    // Gives up after 2000 rounds of at least 1 ms, about two seconds, so a lost frame fails the
    // expectations instead of hanging the test. The test must set delivered to its running total
    // beforehand.
    for (int i = 0; i < 2000 && model.counters().processed + model.counters().dropped < delivered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The model counts a frame as processed before it posts the snapshot, so reaching the total
    // does not mean the post has happened; the pause leaves time for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    main.runPending();
  }

  testing::FakeMainExecutor main;
  WorkerPool workers{1};
  std::shared_ptr<testing::FakeCameraSource> camera = std::make_shared<testing::FakeCameraSource>();
  std::shared_ptr<testing::FakeMediaDeviceBackend> backend = std::make_shared<testing::FakeMediaDeviceBackend>();
  std::shared_ptr<HostMediaDevices> devices = std::make_shared<HostMediaDevices>(backend);
  std::shared_ptr<testing::FakeMicrophoneMeter> meter = std::make_shared<testing::FakeMicrophoneMeter>();
  MediaPreviewModel model{services()};
  std::uint64_t delivered = 0;
};

TEST_F(MediaPreviewModelTest, CameraRunsInTheQualitysFormatAndShowsItsNewestFrame) {
  std::vector<Change> changes;
  model.addObserver([&](Change change) { changes.push_back(change); });
  model.startCamera(std::nullopt, WebcamQuality::low);
  EXPECT_TRUE(model.cameraActive());
  ASSERT_TRUE(camera->deliver(testing::solidFrame(640, 480, 0, 0, 255)));
  main.runPending();
  ASSERT_FALSE(model.cameraFrame().isNull());
  // The frame was made with 0, 0, 255 in blue, green, red order, so it must show as pure red.
  EXPECT_EQ(model.cameraFrame().pixelColor(10, 10), QColor(255, 0, 0));

  // No quality: the preset stays; a new quality restarts the capture in its format.
  model.startCamera("cam-2", std::nullopt);
  model.setQuality(WebcamQuality::medium);
  // Three starts: low picks 640x480, "cam-2" without a quality keeps low, and medium picks
  // 1280x720.
  EXPECT_EQ(camera->started(),
            (std::vector<CameraFormat>{{640, 480, 30}, {640, 480, 30}, {1280, 720, 30}}));

  model.stopCamera();
  EXPECT_FALSE(model.cameraActive());
  EXPECT_TRUE(model.cameraFrame().isNull());
  EXPECT_FALSE(camera->capturing());
  // One change for the first start and one for the stop. The two restarts leave the camera active
  // throughout, so they report nothing.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Change::cameraActive), 2);
}

TEST_F(MediaPreviewModelTest, NoCameraOrARefusedOneLeavesThePreviewInactive) {
  camera->setFormats(std::nullopt);
  model.startCamera(std::nullopt, std::nullopt);
  EXPECT_FALSE(model.cameraActive());

  camera->setFormats(std::vector<CameraFormat>{{640, 480, 30}});
  model.startCamera(std::nullopt, std::nullopt);
  EXPECT_TRUE(model.cameraActive());
  // Formats are still listed here, so the model gets as far as the start call. It has stopped the
  // running capture by then, which is why the refusal leaves it inactive.
  camera->failStarts(CameraSource::StartFailure::inputRefused);
  model.startCamera("broken", std::nullopt);
  EXPECT_FALSE(model.cameraActive());
}

TEST_F(MediaPreviewModelTest, AFrameOfAStoppedCaptureNeverShows) {
  model.startCamera(std::nullopt, std::nullopt);
  // The frame is posted but not run before the stop. When runPending reaches it, the stop has
  // raised the capture generation and the task discards the picture.
  camera->deliver(testing::solidFrame(64, 48, 0, 255, 0));
  model.stopCamera();
  main.runPending();
  EXPECT_TRUE(model.cameraFrame().isNull());
}

TEST_F(MediaPreviewModelTest, ProcessorDrawsInPlaceAndFramesArrivingMeanwhileAreDropped) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  model.setFrameProcessor([&](QPainter& painter, BGRAFrame& frame) {
    std::unique_lock lock(mutex);
    ++calls;
    // Holds the first frame on the queue until the test lets go. As release stays true, later
    // calls pass straight through.
    cv.wait(lock, [&] { return release; });
    painter.fillRect(0, 0, frame.width / 2, frame.height, Qt::blue);
  });
  model.startCamera(std::nullopt, std::nullopt);
  ASSERT_TRUE(camera->deliver(testing::solidFrame(64, 48, 0, 0, 255)));
  // The model marks the processor busy before it queues the first frame, so these five are dropped
  // whether or not the worker has begun.
  for (int i = 0; i < 5; ++i) camera->deliver(testing::solidFrame(64, 48, 0, 255, 0));  // camera faster than processor
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // One frame processed and five dropped make the six that settle waits for.
  delivered = 6;
  settle();

  EXPECT_EQ(model.counters().processed, 1u);
  EXPECT_EQ(model.counters().dropped, 5u);
  EXPECT_EQ(model.counters().maxFramesInProcessing, 1);
  ASSERT_FALSE(model.processedFrame().isNull());
  // The processor fills the left half of 64 pixels, x 0 to 31: x 5 is blue, while x 60 keeps the
  // red of the first frame.
  EXPECT_EQ(model.processedFrame().pixelColor(5, 5), QColor(Qt::blue));
  EXPECT_EQ(model.processedFrame().pixelColor(60, 5), QColor(255, 0, 0));  // the first frame, not a later one
  EXPECT_TRUE(model.cameraFrame().isNull());  // processed frames replace the live picture

  // The next frame after the busy one is processed again.
  camera->deliver(testing::solidFrame(64, 48, 0, 255, 0));
  // The total runs on: two processed and five dropped.
  delivered = 7;
  settle();
  EXPECT_EQ(calls, 2);

  model.setFrameProcessor({});
  EXPECT_FALSE(model.hasFrameProcessor());
  EXPECT_TRUE(model.processedFrame().isNull());
}

TEST_F(MediaPreviewModelTest, MicrophoneIsMeteredDirectlyAndRecordedAsTheChoice) {
  model.startMicrophone("mic.usb");
  EXPECT_EQ(devices->audioInput(), "mic.usb");
  EXPECT_EQ(meter->started.back(), "mic.usb");
  std::vector<float> samples(1024, 0.15f);
  meter->deliver(std::as_bytes(std::span(samples)));
  // A constant 0.15 reads as 0.6, four times the amplitude.
  EXPECT_NEAR(model.micLevel(), 0.6f, 1e-5);

  // "Default" meters the default input and leaves the recorded choice alone.
  model.startMicrophone(std::nullopt);
  EXPECT_EQ(meter->started.back(), std::nullopt);
  // Starting again stops the old metering first, which resets the level before new samples arrive.
  EXPECT_EQ(model.micLevel(), 0);
  EXPECT_EQ(devices->audioInput(), "mic.usb");

  // A vanished id: no choice recorded.
  model.startMicrophone("mic.gone");
  // The model passes the id on unchecked; the device lists keep the earlier choice because they
  // hold no such microphone.
  EXPECT_EQ(devices->audioInput(), "mic.usb");

  model.stopMicrophone();
  EXPECT_FALSE(meter->running());
  EXPECT_EQ(model.micLevel(), 0);

  // A format without channels: nothing metered, no level.
  meter->format.channelCount = 0;
  model.startMicrophone(std::nullopt);
  EXPECT_FALSE(meter->running());
  EXPECT_EQ(model.micLevel(), 0);
}

TEST_F(MediaPreviewModelTest, DestroyingTheModelStopsEverythingItStarted) {
  // A second model on the same fakes. The fixture's own model has started nothing, so the states
  // checked below come from this one alone.
  auto other = std::make_unique<MediaPreviewModel>(services());
  other->startCamera(std::nullopt, std::nullopt);
  other->startMicrophone(std::nullopt);
  other->setFrameProcessor([](QPainter&, BGRAFrame&) {});
  other.reset();
  EXPECT_FALSE(camera->capturing());
  EXPECT_FALSE(meter->running());
  // Runs whatever is still queued with the model already gone.
  main.runPending();
}

}  // namespace
}  // namespace halcyte
