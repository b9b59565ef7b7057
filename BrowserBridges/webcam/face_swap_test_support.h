#pragma once

// Shared by the webcam tests: the tiny test models in a models folder, a
// landmarker with scripted answers, and photos made on the spot.

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "BrowserBridges/webcam/face_swap_engine.h"
#include "BrowserBridges/webcam/face_swap_models.h"
#include "testing/built_paths.h"
#include "testing/test_support.h"

namespace halcyte::testing {

// A models folder holding the test embedding model and the swapper named.
class TestModels {
 public:
  explicit TestModels(const std::string& swapper = "swapper.onnx") {
    namespace fs = std::filesystem;
    const fs::path source = built::kWebcamTestModels;
    fs::copy_file(source / "embedding.onnx", directory() / FaceSwapModels::kArcfaceFileName);
    fs::copy_file(source / swapper, directory() / FaceSwapModels::kInswapperFileName);
  }
  std::filesystem::path directory() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Answers the first call (the photo) with `photo` and every later one (the
// frames) with `frame`.
class ScriptedLandmarker final : public FaceLandmarker {
 public:
  ScriptedLandmarker(std::optional<FaceLandmarks> photo, std::optional<FaceLandmarks> frame)
      : photo_(photo), frame_(frame) {}
  std::optional<FaceLandmarks> landmarks(const QImage&) override {
    return calls_.fetch_add(1) == 0 ? photo_ : frame_;
  }
  int calls() const { return calls_.load(); }

 private:
  std::optional<FaceLandmarks> photo_, frame_;
  std::atomic<int> calls_{0};
};

// A photo's landmarks: the 112-pixel template scaled by two.
inline FaceLandmarks photoLandmarks() {
  FaceLandmarks points = FaceSwapEngine::kTemplate112;
  for (auto& p : points) p *= 2;
  return points;
}

inline std::string encodedImage(int width, int height, const char* format = "PNG", QColor color = Qt::gray) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

inline FaceSwapEngine::Setup engineSetup(const TestModels& models, std::shared_ptr<FaceLandmarker> landmarker) {
  return {models.directory(), std::move(landmarker), {}};
}

}  // namespace halcyte::testing
