// The webcam stream's per-frame work against bare baselines measured in the
// same run:
//
//   Overlays: a 1280 × 720 frame with every overlay (city and time box, name
//   badge, logo, and the face-swap banner over a swapped face) drawn and
//   converted to YUYV, against a plain copy of the same frame. The goal is
//   30 frames a second on one core.
//   Face swap: FaceSwapEngine::processFrame with the tiny test models and
//   landmarks on the template, against the bare forward pass of the same
//   swapper model on the same tensors: the pipeline's own cost (crop,
//   conversions, colour transfer, mask, paste).
//
// The real face-swap models cannot be loaded or timed on the build
// machines, which reach no model host; with them the forward pass (and the
// landmark detection, left out here) dominates the frame.
//
//   overlay_bench [seconds per measurement, default 2]

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BrowserBridges/webcam/face_swap_test_support.h"
#include "BrowserBridges/webcam/overlay_renderer.h"
#include "testing/fake_camera_source.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

// Runs `work` repeatedly for about `seconds`; calls per second.
template <class F>
double rate(double seconds, F&& work) {
  auto start = Clock::now();
  long calls = 0;
  double elapsed = 0;
  do {
    work();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return calls / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

  testing::TestModels models("swapper_invert.onnx");
  auto landmarker = std::make_shared<testing::ScriptedLandmarker>(testing::photoLandmarks(),
                                                                  FaceSwapEngine::kTemplate128);
  auto engine = std::make_shared<FaceSwapEngine>(testing::encodedImage(300, 300),
                                                 testing::engineSetup(models, landmarker));

  WebcamEffects effects;
  effects.cityName = "Oslo";
  effects.timeZoneIdentifier = "Europe/Oslo";
  effects.displayName = "Ada Lovelace";
  effects.displayTitle = "Analytical Engines";
  effects.logoPNGData = testing::encodedImage(200, 100, "PNG", Qt::darkCyan);
  effects.faceSwapEnabled = true;
  effects.faceSwapImageData = "photo";
  OverlayRenderer renderer(effects, engine);

  const BGRAFrame pristine = testing::solidFrame(1280, 720, 90, 120, 150);
  BGRAFrame frame = pristine;
  std::size_t sink = 0;
  const double copies = rate(seconds, [&] {
    std::memcpy(frame.pixels.data(), pristine.pixels.data(), pristine.pixels.size());
    sink += frame.pixels[12345];
  });
  const double rendered = rate(seconds, [&] {
    std::memcpy(frame.pixels.data(), pristine.pixels.data(), pristine.pixels.size());
    sink += renderer.renderOverlayAndConvert(frame).size();
  });
  std::printf("overlays + YUYV of 1280x720 (all overlays, swapped face): %.1f frames/s, plain copy %.1f/s, "
              "ratio %.1f (goal: 30 frames/s on one core)\n",
              rendered, copies, copies / rendered);

  // The bare forward pass of the same swapper on the same tensors.
  auto swapper = openInferenceSession(models.directory() / FaceSwapModels::kInswapperFileName);
  std::vector<std::uint8_t> crop(128 * 128 * 4, 100);
  InferenceTensor target{{1, 3, 128, 128}, FaceSwapEngine::bgraToNCHW_RGB_01(crop, 128)};
  InferenceTensor latent{{1, 3}, engine->sourceEmbedding()};
  const double forwards = rate(seconds, [&] {
    sink += swapper->run({{swapper->inputNames()[0], target}, {swapper->inputNames()[1], latent}}).size();
  });
  const double swaps = rate(seconds, [&] {
    std::memcpy(frame.pixels.data(), pristine.pixels.data(), pristine.pixels.size());
    QImage image(frame.pixels.data(), frame.width, frame.height, static_cast<qsizetype>(frame.bytesPerRow),
                 QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    sink += engine->processFrame(painter, frame);
  });
  std::printf("processFrame with the test models: %.1f frames/s, bare swapper forward %.1f/s, ratio %.2f "
              "(the real models cannot be loaded or timed here: no model host is reachable)\n",
              swaps, forwards, forwards / swaps);
  return sink == 0 ? 1 : 0;
}
