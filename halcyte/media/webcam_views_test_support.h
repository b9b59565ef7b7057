#pragma once

// The webcam views' tests: fakes for every service of the views, a camera
// feeding test frames, and PNG output of rendered views for looking at.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <memory>

#include "Platform/core/worker_pool.h"
#include "halcyte/media/webcam_effects_view.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_camera_source.h"
#include "testing/fake_face_swap_model_downloader.h"
#include "testing/fake_image_file_picker.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_media_device_backend.h"
#include "testing/fake_microphone_meter.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// 2026-03-10 09:05 in Tokyo.
inline const std::chrono::system_clock::time_point kShotTime = std::chrono::system_clock::from_time_t(1773101100);

// A camera frame: left half red, right half blue, a white square top left,
// so that mirroring shows.
inline BGRAFrame testFrame(int width = 640, int height = 480) {
  BGRAFrame frame = solidFrame(width, height, 255, 0, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width / 2; ++x) {
      std::uint8_t* p = frame.pixels.data() + y * frame.bytesPerRow + 4 * x;
      const bool square = x > width / 16 && x < width / 4 && y > height / 3 && y < height * 2 / 3;
      p[0] = square ? 255 : 0, p[1] = square ? 255 : 0, p[2] = 255;
    }
  return frame;
}

struct WebcamViewFakes {
  WebcamViewFakes() {
    backend->lists[MediaDeviceBackend::Kind::camera] = {{"cam-usb", "USB Camera", 0}};
    backend->lists[MediaDeviceBackend::Kind::audioInput] = {{"mic.headset", "Headset Microphone", 1}};
    backend->lists[MediaDeviceBackend::Kind::audioOutput] = {{"out.headset", "Headset", 2}, {"out.hdmi", "HDMI", 2}};
    camera->setFormats(std::vector<CameraFormat>{{640, 480, 30}, {1280, 720, 30}});
  }

  MediaPreviewServices previewServices() {
    return {&main, camera, devices, meter, &workers, [this] { return kShotTime; }};
  }
  WebcamEffectsEnvironment environment() {
    WebcamEffectsEnvironment environment;
    environment.preview = previewServices();
    environment.alerts = &alerts;
    environment.filePicker = picker;
    environment.downloader = downloader;
    environment.makeEngine = makeEngine;
    return environment;
  }
  // Runs the main sequence until `condition` holds (work of the worker
  // threads included).
  bool runUntil(const std::function<bool()>& condition) {
    return waitUntil([&] {
      main.runPending();
      return condition();
    });
  }

  FakeMainExecutor main;
  WorkerPool workers{1};
  std::shared_ptr<FakeCameraSource> camera = std::make_shared<FakeCameraSource>();
  std::shared_ptr<FakeMediaDeviceBackend> backend = std::make_shared<FakeMediaDeviceBackend>();
  std::shared_ptr<HostMediaDevices> devices = std::make_shared<HostMediaDevices>(backend);
  std::shared_ptr<FakeMicrophoneMeter> meter = std::make_shared<FakeMicrophoneMeter>();
  FakeAlertPresenter alerts;
  std::shared_ptr<FakeImageFilePicker> picker = std::make_shared<FakeImageFilePicker>();
  std::shared_ptr<FakeFaceSwapModelDownloader> downloader = std::make_shared<FakeFaceSwapModelDownloader>();
  std::function<std::shared_ptr<FaceSwapEngine>(const std::string&)> makeEngine;
};

// Lays the widget out, renders it and keeps a PNG of it in the build tree
// ("webcam-views/<name>.png") for a person to look at.
inline QImage renderShot(QWidget& widget, const QString& name) {
  QApplication::processEvents();
  QImage image = widget.grab().toImage();
  const QString folder = qEnvironmentVariable("HALCYTE_BINARY_DIR", QDir::tempPath()) + "/webcam-views";
  QDir().mkpath(folder);
  image.save(folder + "/" + name + ".png");
  return image;
}

}  // namespace halcyte::testing
