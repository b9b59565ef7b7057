#include "BrowserBridges/webcam/face_swap_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "BrowserBridges/webcam/face_swap_test_support.h"
#include "Platform/core/log.h"
#include "testing/fake_camera_source.h"

namespace halcyte {
namespace {

using testing::ScriptedLandmarker;
using testing::TestModels;

// A frame with its own painter, as the overlay renderer hands it over.
struct PaintedFrame {
  explicit PaintedFrame(BGRAFrame f) : frame(std::move(f)) {}
  bool swapWith(FaceSwapEngine& engine) {
    QImage image(frame.pixels.data(), frame.width, frame.height, static_cast<qsizetype>(frame.bytesPerRow),
                 QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    return engine.processFrame(painter, frame);
  }
  std::array<int, 3> bgr(int x, int y) const {
    const std::uint8_t* p = frame.pixels.data() + y * frame.bytesPerRow + 4 * x;
    return {p[0], p[1], p[2]};
  }
  BGRAFrame frame;
};

std::unique_ptr<FaceSwapEngine> engineWith(const TestModels& models, std::optional<FaceLandmarks> frameLandmarks,
                                           const std::string& photo = testing::encodedImage(300, 300)) {
  auto landmarker = std::make_shared<ScriptedLandmarker>(testing::photoLandmarks(), frameLandmarks);
  return std::make_unique<FaceSwapEngine>(photo, testing::engineSetup(models, landmarker));
}

// The embedding (3, 0, 4, 0) normalised, times the 4 × 3 matrix of the test
// swapper, normalised again.
TEST(FaceSwapEngine, BuildsTheSourceLatentFromTheEmbeddingAndTheModelsMatrix) {
  TestModels models;
  LogCapture log;
  auto engine = engineWith(models, std::nullopt);
  ASSERT_EQ(engine->sourceEmbedding().size(), 3u);
  EXPECT_NEAR(engine->sourceEmbedding()[0], 0.6f, 1e-6);
  EXPECT_NEAR(engine->sourceEmbedding()[1], 0.0f, 1e-6);
  EXPECT_NEAR(engine->sourceEmbedding()[2], 0.8f, 1e-6);
  EXPECT_TRUE(log.contains("[FaceSwap] source landmarks: (76,103) (147,103) (112,143) (83,184) (141,184)\n"))
      << log.text();
  EXPECT_TRUE(log.contains("[FaceSwap] emap: 4×3\n"));
  EXPECT_TRUE(log.contains("[FaceSwap] engine ready (3-dim latent)\n"));
}

// A session that answers with a scripted output, for models the runtime
// cannot express.
class ScriptedSession final : public InferenceSession {
 public:
  ScriptedSession(std::vector<std::string> inputs, std::vector<float> output)
      : inputs_(std::move(inputs)), output_(std::move(output)) {}
  const std::vector<std::string>& inputNames() const override { return inputs_; }
  std::vector<float> run(const std::vector<std::pair<std::string, InferenceTensor>>&) override { return output_; }

 private:
  std::vector<std::string> inputs_;
  std::vector<float> output_;
};

TEST(FaceSwapEngine, ConstructionFailsWithTheCauseAndNeverDecodesAnOversizedPhoto) {
  const auto identical = FaceLandmarks{QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), QPointF(5, 5)};
  FaceLandmarks vast = testing::photoLandmarks();
  for (auto& p : vast) p *= 1e12;  // the inverse maps the crop beyond any integer
  struct Case {
    const char* name;
    std::string swapper = "swapper.onnx";
    std::string photo = testing::encodedImage(300, 300);
    std::optional<FaceLandmarks> landmarks = testing::photoLandmarks();
    bool models = true;
    std::function<std::unique_ptr<InferenceSession>(const std::filesystem::path&)> openSession;
    std::string description;
    bool landmarkerAsked = true;
  } cases[] = {
      {.name = "no models", .models = false, .description = "Model not found: Models not downloaded",
       .landmarkerAsked = false},
      {.name = "no matrix", .swapper = "swapper_no_matrix.onnx",
       .description = "Model not found: Could not extract emap (buff2fs) from inswapper model"},
      {.name = "matrix of the wrong size", .swapper = "swapper_bad_matrix.onnx",
       .description = "Model not found: emap size 5 not divisible by embedding dim 4"},
      {.name = "swapper without inputs",
       .openSession = [](const std::filesystem::path&) { return std::make_unique<ScriptedSession>(
                                                             std::vector<std::string>{}, std::vector<float>{}); },
       .description = "Model not found: inswapper model declares no inputs", .landmarkerAsked = false},
      {.name = "empty embedding",
       .openSession = [](const std::filesystem::path&) { return std::make_unique<ScriptedSession>(
                                                             std::vector<std::string>{"input.1"},
                                                             std::vector<float>{}); },
       .description = "No face detected in the source image"},
      {.name = "undecodable photo", .photo = "not an image", .description = "Could not decode the source face image",
       .landmarkerAsked = false},
      {.name = "empty photo", .photo = "", .description = "Could not decode the source face image", .landmarkerAsked = false},
      {.name = "photo over 50 MiB", .photo = std::string(52428801, 'x'),
       .description = "Could not decode the source face image", .landmarkerAsked = false},
      {.name = "photo of 5000 × 3000 pixels", .photo = testing::encodedImage(5000, 3000),
       .description = "Could not decode the source face image", .landmarkerAsked = false},
      {.name = "photo without a face", .landmarks = std::nullopt, .description = "No face detected in the source image"},
      {.name = "identical landmarks", .landmarks = identical, .description = "No face detected in the source image"},
      {.name = "vanishing scale", .landmarks = vast, .description = "No face detected in the source image"},
  };
  for (auto& c : cases) {
    TestModels models(c.swapper);
    if (!c.models) std::filesystem::remove(models.directory() / FaceSwapModels::kInswapperFileName);
    auto landmarker = std::make_shared<ScriptedLandmarker>(c.landmarks, std::nullopt);
    LogCapture log;
    try {
      FaceSwapEngine engine(c.photo, {models.directory(), landmarker, c.openSession});
      ADD_FAILURE() << c.name << ": built";
    } catch (const FaceSwapError& error) {
      EXPECT_EQ(error.description(), c.description) << c.name;
    }
    EXPECT_EQ(landmarker->calls() > 0, c.landmarkerAsked) << c.name;
  }
}

// dlib's detector, as the application uses it, finds no face in a plain
// picture.
TEST(FaceSwapEngine, APhotoWithoutAFaceIsRefusedByTheDlibLandmarker) {
  TestModels models;
  try {
    FaceSwapEngine engine(testing::encodedImage(320, 240), {models.directory(), nullptr, {}});
    ADD_FAILURE() << "built";
  } catch (const FaceSwapError& error) {
    EXPECT_EQ(error.code(), FaceSwapError::Code::noFaceDetected);
  }
}

TEST(FaceSwapEngine, PhotoLimitsAreLogged) {
  LogCapture log;
  EXPECT_FALSE(FaceSwapEngine::decodePhoto(testing::encodedImage(4097, 10)));
  EXPECT_FALSE(FaceSwapEngine::decodePhoto(""));
  EXPECT_FALSE(FaceSwapEngine::decodePhoto("GIF89a garbage"));
  EXPECT_EQ(log.text(),
            "[FaceSwap] cgImageFromData: rejected dimensions 4097×10 (limit 4096)\n"
            "[FaceSwap] cgImageFromData: rejected (0 bytes, limit 52428800)\n"
            "[FaceSwap] cgImageFromData: CGImageSourceCreate failed (14 bytes)\n");
  auto reduced = FaceSwapEngine::decodePhoto(testing::encodedImage(2048, 1000, "JPG"));
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->size(), QSize(1024, 500));
}

TEST(FaceSwapEngine, AModelTheRuntimeCannotLoadFailsWithItsText) {
  TestModels models;
  std::ofstream(models.directory() / FaceSwapModels::kArcfaceFileName, std::ios::trunc) << "\x3a\x02xx";
  try {
    engineWith(models, std::nullopt);
    ADD_FAILURE() << "built";
  } catch (const InferenceError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
  }
}

// With the frame's landmarks on the template the crop is the frame's top
// left 128 × 128 pixels. The inverting swapper turns (200, 100, 50) into
// (55, 155, 205); colour transfer at 0.6 pulls it back to
// 0.4 × 55 + 0.6 × 200 = 142 and so on; the mask keeps the centre whole
// and leaves the crop's corners transparent.
TEST(FaceSwapEngine, SwapsAFrameAndLeavesTheCropCornersTransparent) {
  TestModels models("swapper_invert.onnx");
  auto engine = engineWith(models, FaceSwapEngine::kTemplate128);
  PaintedFrame painted(testing::solidFrame(200, 160, 200, 100, 50));
  ASSERT_TRUE(painted.swapWith(*engine));
  EXPECT_EQ(engine->swapCount(), 1);
  auto centre = painted.bgr(64, 64);
  EXPECT_NEAR(centre[0], 142, 1);  // 0.4 × 55 + 0.6 × 200
  EXPECT_NEAR(centre[1], 122, 1);  // 0.4 × 155 + 0.6 × 100
  EXPECT_NEAR(centre[2], 112, 1);  // 0.4 × 205 + 0.6 × 50
  EXPECT_EQ(painted.bgr(1, 1), (std::array<int, 3>{200, 100, 50})) << "a crop corner covers nothing";
  EXPECT_EQ(painted.bgr(126, 2), (std::array<int, 3>{200, 100, 50}));
  EXPECT_EQ(painted.bgr(180, 150), (std::array<int, 3>{200, 100, 50})) << "outside the crop";
}

// A swapper whose output reaches below -0.5 switches both conversions to
// -1...1 on the first frame, for good.
TEST(FaceSwapEngine, SwitchesToTheMinusOneToOneRangeOnTheFirstFrame) {
  TestModels models("swapper_neg1to1.onnx");
  auto engine = engineWith(models, FaceSwapEngine::kTemplate128);
  LogCapture log;
  PaintedFrame first(testing::solidFrame(160, 160, 200, 100, 50));
  ASSERT_TRUE(first.swapWith(*engine));
  EXPECT_TRUE(engine->usesNeg1to1());
  EXPECT_TRUE(log.contains("[FaceSwap] output range: min=-0.607843 max=0.568627 mean=")) << log.text();
  EXPECT_TRUE(log.contains("[FaceSwap] detected [-1,1] range — switching input+output normalization\n"));
  // Read back in the new range the first frame's output is the crop itself.
  auto centre = first.bgr(64, 64);
  EXPECT_NEAR(centre[0], 200, 1);
  EXPECT_NEAR(centre[1], 100, 1);
  EXPECT_NEAR(centre[2], 50, 1);
  PaintedFrame second(testing::solidFrame(160, 160, 200, 100, 50));
  ASSERT_TRUE(second.swapWith(*engine));
  EXPECT_TRUE(engine->usesNeg1to1());
  EXPECT_EQ(engine->swapCount(), 2);
  EXPECT_NE(log.text().find("output range"), std::string::npos);
  EXPECT_EQ(log.text().find("output range"), log.text().rfind("output range")) << "measured on the first swap only";
}

TEST(FaceSwapEngine, LeavesTheFrameUntouchedWithoutAUsableFace) {
  TestModels models;
  const auto identical = FaceLandmarks{QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), QPointF(5, 5)};
  for (std::optional<FaceLandmarks> landmarks : {std::optional<FaceLandmarks>(), std::optional(identical)}) {
    auto engine = engineWith(models, landmarks);
    PaintedFrame painted(testing::solidFrame(160, 160, 10, 20, 30));
    const auto before = painted.frame.pixels;
    EXPECT_FALSE(painted.swapWith(*engine));
    EXPECT_EQ(painted.frame.pixels, before);
    EXPECT_EQ(engine->swapCount(), 0);
  }
}

// Non-finite swapper output must not crash the conversion.
TEST(FaceSwapEngine, NonFiniteSwapperOutputIsDrawnAsZeros) {
  TestModels models;
  std::vector<float> output(3 * 128 * 128, std::nanf(""));
  output[0] = INFINITY;
  output[1] = -INFINITY;
  auto landmarker = std::make_shared<ScriptedLandmarker>(testing::photoLandmarks(), FaceSwapEngine::kTemplate128);
  bool first = true;
  FaceSwapEngine engine(testing::encodedImage(300, 300),
                        {models.directory(), landmarker, [&](const std::filesystem::path& path) {
                           if (std::exchange(first, false)) return openInferenceSession(path);
                           return std::unique_ptr<InferenceSession>(
                               new ScriptedSession({"target", "source"}, output));
                         }});
  PaintedFrame painted(testing::solidFrame(160, 160, 10, 20, 30));
  EXPECT_TRUE(painted.swapWith(engine));
}

TEST(FaceSwapEngine, SimilarityTransform) {
  const std::vector<QPointF> templ(FaceSwapEngine::kTemplate128.begin(), FaceSwapEngine::kTemplate128.end());
  // Rotated by 90°, scaled by 2 and moved by (10, -4).
  std::vector<QPointF> moved;
  for (const auto& p : templ) moved.emplace_back(-2 * p.y() + 10, 2 * p.x() - 4);
  struct Case {
    const char* name;
    std::vector<QPointF> from, to;
    std::optional<std::array<double, 4>> abt;  // a, b, tx, ty
  } cases[] = {
      {"template onto itself", templ, templ, std::array<double, 4>{1, 0, 0, 0}},
      {"rotation, scale and move", templ, moved, std::array<double, 4>{0, 2, 10, -4}},
      {"lists of different length", templ, {templ.begin(), templ.end() - 1}, std::nullopt},
      {"a single point", {QPointF(1, 1)}, {QPointF(2, 2)}, std::nullopt},
      {"identical points", std::vector<QPointF>(5, QPointF(3, 3)), templ, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = FaceSwapEngine::estimateSimilarityTransform(c.from, c.to);
    ASSERT_EQ(t.has_value(), c.abt.has_value()) << c.name;
    if (!t) continue;
    EXPECT_NEAR(t->m11(), (*c.abt)[0], 1e-9) << c.name;
    EXPECT_NEAR(t->m12(), (*c.abt)[1], 1e-9) << c.name;
    EXPECT_NEAR(t->m21(), -(*c.abt)[1], 1e-9) << c.name;
    EXPECT_NEAR(t->dx(), (*c.abt)[2], 1e-9) << c.name;
    EXPECT_NEAR(t->dy(), (*c.abt)[3], 1e-9) << c.name;
  }
}

TEST(FaceSwapEngine, TensorConversions) {
  // One pixel: B 0, G 128, R 255.
  const std::vector<std::uint8_t> pixel{0, 128, 255, 255};
  EXPECT_EQ(FaceSwapEngine::bgraToNCHW_RGB_neg1to1(pixel, 1), (std::vector<float>{1.0f, 128 / 127.5f - 1, -1.0f}));
  EXPECT_EQ(FaceSwapEngine::bgraToNCHW_RGB_01(pixel, 1), (std::vector<float>{1.0f, 128 / 255.0f, 0.0f}));
  struct Case {
    std::vector<float> rgb;
    std::vector<std::uint8_t> neg1to1, unit;  // B, G, R, A
  } cases[] = {
      {{-1, 0, 1}, {255, 127, 0, 255}, {255, 0, 0, 255}},
      {{0.5f, 2, -3}, {0, 255, 191, 255}, {0, 255, 127, 255}},
      {{NAN, INFINITY, -INFINITY}, {0, 255, 0, 255}, {0, 255, 0, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FaceSwapEngine::nchwRGB_neg1to1_toBGRA(c.rgb, 1), c.neg1to1);
    EXPECT_EQ(FaceSwapEngine::nchwRGB01_toBGRA(c.rgb, 1), c.unit);
  }
}

TEST(FaceSwapEngine, ColourTransferAndMask) {
  // 2 × 2 pixels, two of the source's all zero (outside the frame): its
  // channel 0 has the mean 10; the face's is all 100, deviation 0 taken as 1.
  std::vector<std::uint8_t> source{10, 0, 0, 255, 30, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> face{100, 7, 7, 255, 100, 7, 7, 255, 100, 7, 7, 255, 100, 7, 7, 255};
  FaceSwapEngine::transferColor(source, face, 2, 0.6f);
  // 0.4 × 100 + 0.6 × (10 + σ × 0), truncated from float32 arithmetic
  EXPECT_NEAR(face[0], 46, 1);
  EXPECT_EQ(face[3], 255) << "alpha stays";

  std::vector<std::uint8_t> mask(128 * 128 * 4, 200);
  FaceSwapEngine::applyAlphaMask(mask, 128);
  auto at = [&](int x, int y) { return std::vector<int>(mask.begin() + (y * 128 + x) * 4, mask.begin() + (y * 128 + x) * 4 + 4); };
  EXPECT_EQ(at(64, 64), (std::vector<int>{200, 200, 200, 255})) << "full strength at the centre";
  for (auto [x, y] : {std::pair{0, 0}, {127, 0}, {0, 127}, {127, 127}})
    EXPECT_EQ(at(x, y), (std::vector<int>{0, 0, 0, 0})) << "a corner";
  EXPECT_EQ(at(10, 64), at(117, 64)) << "symmetric";
  EXPECT_GT(at(20, 64)[3], 0);
  EXPECT_LT(at(20, 64)[3], 255);
}

}  // namespace
}  // namespace halcyte
