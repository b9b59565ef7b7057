/*
 * Checks the renderer by painting onto solid blue frames and reading pixels back, which needs no
 * reference images, and checks bgraToYUYV on small frames with known results. Fixed clocks make
 * the time text repeatable, and a scripted landmarker decides whether a frame's face is found. The
 * probe positions are worked out from the renderer's geometry, so a change to its factors means
 * new coordinates here.
 */
#include "BrowserBridges/webcam/overlay_renderer.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "BrowserBridges/webcam/face_swap_test_support.h"
#include "BrowserBridges/webcam/yuyv_conversion.h"
#include "Platform/core/log.h"
#include "testing/fake_camera_source.h"

namespace halcyte {
namespace {

using Colour = std::array<int, 3>;  // B, G, R
constexpr Colour kBlue{255, 0, 0};
// The bytes are the renderer's colour fractions times 255, rounded: 0.8 gives 204, 0.05 gives
// 12.75 and so 13. In the same way 0.12 becomes 31 and 0.85 becomes 217.
constexpr Colour kRed{13, 13, 204};
constexpr Colour kDark{31, 31, 31};
constexpr Colour kWhite{255, 255, 255};
constexpr Colour kBannerRed{13, 13, 217};
constexpr Colour kGreen{0, 255, 0};

// Steps by bytesPerRow, so padded rows work too, and leaves out the fourth byte. The coordinates
// are not checked; they must lie inside the frame.
Colour at(const BGRAFrame& frame, int x, int y) {
  const std::uint8_t* p = frame.pixels.data() + y * frame.bytesPerRow + 4 * x;
  return {p[0], p[1], p[2]};
}

std::chrono::system_clock::time_point utc(int hour, int minute) {
  // 2026-01-01T00:00:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + hour * 3600 + minute * 60));
}

OverlayRenderer::Clock fixedClock(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}

// Probes at the geometry of a 1280 × 720 frame with the font at 4.5 %:
// f = 32.4, m = 38.88. The box and badge widths are their 4 f minimum for
// these short texts, so the probes do not depend on glyph widths.
TEST(OverlayRenderer, DrawsTheOverlaysAtTheirPlaces) {
  WebcamEffects effects;
  effects.cityName = "Oslo";
  effects.displayName = "Ada";
  effects.logoPNGData = testing::encodedImage(20, 10, "PNG", Qt::green);
  OverlayRenderer renderer(effects, nullptr, {}, fixedClock(utc(9, 5)));
  BGRAFrame frame = testing::solidFrame(1280, 720, 255, 0, 0);
  std::string yuyv = renderer.renderOverlayAndConvert(frame);
  // YUYV packs two pixels into four bytes: 1280 * 720 * 2.
  EXPECT_EQ(yuyv.size(), 1843200u);

  // The probes beside the box and the badge stand 2 to 4 pixels off the edges, clear of
  // antialiasing. Those beside the logo keep about 9 and 11 pixels away, because its blurred
  // shadow reaches several pixels past the edges at 112.104 and 1079.12.
  struct Probe {
    const char* where;
    int x, y;
    Colour colour;
  } probes[] = {
      // City and time box: x 38.88...168.48; rows 31.104...68.364...108.864.
      {"left of the box", 36, 50, kBlue},
      {"above the box", 45, 29, kBlue},
      {"city row, left", 45, 50, kRed},
      {"city row, right", 165, 50, kRed},
      {"city row, bottom (square corners)", 40, 67, kRed},
      {"right of the box", 171, 50, kBlue},
      {"time row", 45, 90, kDark},
      {"time row, top (square corners)", 40, 70, kDark},
      {"below the box", 60, 111, kBlue},
      // Logo: 162 × 81 at (1079.12, 31.104).
      {"logo", 1160, 70, kGreen},
      {"below the logo", 1160, 121, kBlue},
      {"left of the logo", 1068, 70, kBlue},
      // Name badge: x 1111.52...1241.12, bottom at 688.896.
      {"name part", 1115, 685, kRed},
      {"left of the badge", 1108, 685, kBlue},
      {"right of the badge", 1244, 685, kBlue},
      {"below the badge", 1115, 691, kBlue},
      {"no banner", 10, 710, kBlue},
  };
  for (const auto& p : probes) EXPECT_EQ(at(frame, p.x, p.y), p.colour) << p.where;
}

// A title alone is one white part; name and title stack red over white.
TEST(OverlayRenderer, BadgePartsExistOnlyForTheirTexts) {
  struct Case {
    const char* name;
    std::string displayName, displayTitle;
    Colour bottom, higher;  // at 4 and at 75 pixels above the bottom
  } cases[] = {
      {"title only", "", "Engineer", kWhite, kBlue},
      {"name and title", "Ada", "Engineer", kWhite, kRed},
  };
  for (const auto& c : cases) {
    WebcamEffects effects;
    effects.displayName = c.displayName;
    effects.displayTitle = c.displayTitle;
    OverlayRenderer renderer(effects, nullptr);
    BGRAFrame frame = testing::solidFrame(1280, 720, 255, 0, 0);
    (void)renderer.renderOverlayAndConvert(frame);
    // Column 1115 falls in the badge's left padding of 0.6 f = 19.44 pixels, so no letter can
    // cover the probe.
    EXPECT_EQ(at(frame, 1115, 685), c.bottom) << c.name;
    // A title part alone is too low to reach this row, so the frame's blue shows; with a name
    // stacked on top, the row falls in the red part.
    EXPECT_EQ(at(frame, 1115, 614), c.higher) << c.name;
  }
}

// On a swapped frame the banner runs across the bottom and the badge sits
// 0.06 H (43.2 pixels) higher; a frame whose swap fails gets neither.
TEST(OverlayRenderer, SwappedFramesGetTheBannerAndARaisedBadge) {
  testing::TestModels models("swapper_invert.onnx");
  for (bool faceFound : {true, false}) {
    // The second argument stands for the frame's face. With nullopt the engine is still built from
    // the photo, as the assertion below confirms, but the frame's swap fails.
    auto landmarker = std::make_shared<testing::ScriptedLandmarker>(
        testing::photoLandmarks(), faceFound ? std::optional(FaceSwapEngine::kTemplate128) : std::nullopt);
    WebcamEffects effects;
    effects.displayTitle = "Engineer";
    effects.faceSwapEnabled = true;
    effects.faceSwapImageData = testing::encodedImage(300, 300);
    OverlayRenderer renderer(effects, nullptr, [&](const std::string& photo) {
      return std::make_shared<FaceSwapEngine>(photo, testing::engineSetup(models, landmarker));
    });
    ASSERT_TRUE(renderer.faceSwapEngine());
    BGRAFrame frame = testing::solidFrame(1280, 720, 255, 0, 0);
    (void)renderer.renderOverlayAndConvert(frame);
    // The banner starts at 720 - 43.2 = 676.8, and the raised badge ends at 688.896 - 43.2 =
    // 645.696. Row 685 is therefore banner, row 650 is the blue gap between the two, and row 610
    // is the title. Without a swap, rows 685 and 650 both lie in the title and row 610 is above
    // it.
    EXPECT_EQ(at(frame, 10, 710), faceFound ? kBannerRed : kBlue) << faceFound;
    EXPECT_EQ(at(frame, 1115, 685), faceFound ? kBannerRed : kWhite) << faceFound;
    EXPECT_EQ(at(frame, 1115, 610), faceFound ? kWhite : kBlue) << faceFound;
    EXPECT_EQ(at(frame, 1115, 650), faceFound ? kBlue : kWhite) << faceFound;
  }
}

TEST(OverlayRenderer, KeepsAnEngineOnlyWhileFaceSwapIsActiveAndSurvivesAFailedOne) {
  testing::TestModels models;
  auto landmarker = std::make_shared<testing::ScriptedLandmarker>(testing::photoLandmarks(), std::nullopt);
  auto engine = std::make_shared<FaceSwapEngine>(testing::encodedImage(300, 300),
                                                 testing::engineSetup(models, landmarker));
  WebcamEffects effects;
  effects.faceSwapEnabled = true;
  effects.faceSwapImageData = "";  // present, if empty
  // Comparing pointers shows that the very engine passed in is kept, though it was built from a
  // different photo.
  EXPECT_EQ(OverlayRenderer(effects, engine).faceSwapEngine(), engine);
  effects.faceSwapEnabled = false;
  // Switched off, the effects drop even an engine that was handed in.
  EXPECT_EQ(OverlayRenderer(effects, engine).faceSwapEngine(), nullptr);

  effects.faceSwapEnabled = true;
  // The capture has to exist before the renderer is built, since the constructor does the logging.
  LogCapture log;
  OverlayRenderer failed(effects, nullptr, [](const std::string& photo) {
    return std::make_shared<FaceSwapEngine>(photo, FaceSwapEngine::Setup{"/nonexistent", nullptr, {}});
  });
  EXPECT_EQ(failed.faceSwapEngine(), nullptr);
  // Matching the whole text also shows that the failure is logged once and that no success line
  // goes with it.
  EXPECT_EQ(log.text(), "[Webcam] failed to initialize face swap: Model not found: Models not downloaded\n");
}

TEST(OverlayRenderer, ClockShowsTheChosenZone) {
  WebcamEffects effects;
  effects.cityName = "Tokyo";
  effects.timeZoneIdentifier = "Asia/Tokyo";
  // Tokyo is nine hours ahead of UTC all year, so 00:05 becomes 9:05, which also shows that the
  // hour has no leading zero.
  EXPECT_EQ(OverlayRenderer(effects, nullptr, {}, fixedClock(utc(0, 5))).timeText(), "9:05");
  EXPECT_EQ(OverlayRenderer(effects, nullptr, {}, fixedClock(utc(8, 30))).timeText(), "17:30");
  effects.timeZoneIdentifier = "Mars/Olympus_Mons";
  // The expected text is formed in the machine's own local zone, so the test passes wherever it
  // runs.
  EXPECT_EQ(OverlayRenderer(effects, nullptr, {}, fixedClock(utc(8, 30))).timeText(),
            QDateTime::fromSecsSinceEpoch(1767225600 + 8 * 3600 + 30 * 60).toString("H:mm").toStdString())
      << "an unknown zone shows local time";
}

TEST(OverlayRenderer, LogoDataThatIsNotPNGDrawsNothing) {
  WebcamEffects effects;
  // The data is a valid image in another format, so it is the renderer's insistence on PNG that
  // turns it away, not a decoding error.
  effects.logoPNGData = testing::encodedImage(20, 10, "JPG", Qt::green);
  OverlayRenderer renderer(effects, nullptr);
  BGRAFrame frame = testing::solidFrame(640, 480, 255, 0, 0);
  const auto before = frame.pixels;
  (void)renderer.renderOverlayAndConvert(frame);
  // Comparing the whole buffer catches a change to any byte, the fourth of each pixel included.
  EXPECT_EQ(frame.pixels, before);
}

// The third case pairs blue with green: each pixel keeps its own luma, 41 and 144, while one U
// (147) and one V (72) serve both. The output order is Y, U, Y, V.
TEST(YUYVConversion, FollowsTheIntegerFormulas) {
  struct Case {
    Colour first, second;  // B, G, R
    std::array<int, 4> yuyv;
  } cases[] = {
      {{255, 255, 255}, {0, 0, 0}, {235, 128, 16, 128}},
      {{0, 0, 255}, {0, 0, 255}, {82, 90, 82, 240}},
      {{255, 0, 0}, {0, 255, 0}, {41, 147, 144, 72}},
  };
  for (const auto& c : cases) {
    BGRAFrame frame = testing::solidFrame(2, 1, 0, 0, 0, 8);  // padded rows
    for (int i = 0; i < 3; ++i) {
      frame.pixels[i] = static_cast<std::uint8_t>(c.first[i]);
      frame.pixels[4 + i] = static_cast<std::uint8_t>(c.second[i]);
    }
    std::string out = bgraToYUYV(frame);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ((std::array<int, 4>{static_cast<std::uint8_t>(out[0]), static_cast<std::uint8_t>(out[1]),
                                  static_cast<std::uint8_t>(out[2]), static_cast<std::uint8_t>(out[3])}),
              c.yuyv);
  }
}

// Rows are read with the bytes per row; an odd last column is cropped so
// that nothing falls outside the output; a frame without pixels is zeros.
TEST(YUYVConversion, HandlesPaddingOddWidthsAndMissingPixels) {
  BGRAFrame odd = testing::solidFrame(5, 3, 255, 255, 255, 12);
  // The rest of the frame is white, so this one zeroed blue byte in the last row would lower a
  // luma value if the fifth column were read.
  odd.pixels[odd.bytesPerRow * 2 + 4 * 4] = 0;  // the cropped column
  std::string out = bgraToYUYV(odd);
  // Five columns crop to two pairs of four bytes, over three rows: 24 bytes.
  ASSERT_EQ(out.size(), 4u * 2 * 3);
  // Every second byte is a luma value. White's 235 throughout means that neither padding nor the
  // changed column got in.
  for (std::size_t i = 0; i < out.size(); i += 2) EXPECT_EQ(static_cast<std::uint8_t>(out[i]), 235) << i;

  // The size is declared but the pixel buffer is empty, and the output must still have its full
  // length.
  BGRAFrame empty{1280, 720, 5120, {}};
  EXPECT_EQ(bgraToYUYV(empty), std::string(1843200, '\0'));
  // A city name gives the renderer something to draw, so this also covers its early return for
  // frames without pixels.
  OverlayRenderer renderer(WebcamEffects{.cityName = "Oslo"}, nullptr);
  EXPECT_EQ(renderer.renderOverlayAndConvert(empty), std::string(1843200, '\0'));
}

}  // namespace
}  // namespace halcyte
