#pragma once

// Turns one camera frame into one stream frame: draws, into the frame's own
// BGRA memory, the optional face swap and the profile's overlays (a city
// and time box at the top left, a name badge at the bottom right, a logo at
// the top right, and a red banner across the bottom of frames whose face
// was swapped), then converts the frame to packed YUYV.
//
// All geometry follows the frame height H and the font size
// f = fontSizePercent × H / 100, with the margin m = 1.2 f; the origin is
// the top-left pixel. Texts use "Helvetica Neue", or the closest family
// fontconfig finds (the Helvetica-metric Nimbus Sans where installed).
//
// Immutable after construction: the bridge builds a new renderer when the
// effects change. Construction runs on any thread (it may build a face-swap
// engine, which is slow); rendering runs on one thread at a time.

#include <QImage>
#include <QTimeZone>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BrowserBridges/webcam/bgra_frame.h"
#include "BrowserBridges/webcam/face_swap_engine.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"

namespace halcyte {

// The alpha channel of `source` under a box blur of `radius` run twice
// (close to a Gaussian): the overlays' shadows, in the stream and in the
// settings' previews alike.
QImage blurredAlpha(const QImage& source, int radius);

class OverlayRenderer {
 public:
  // Builds an engine from the face photo; throws on failure.
  using EngineFactory = std::function<std::shared_ptr<FaceSwapEngine>(const std::string& photo)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr const char* kFontFamily = "Helvetica Neue";
  static constexpr const char* kBannerText = "User’s real face anonymized by halcyte.io";

  // Keeps `existingEngine` when face swap is active, else builds one with
  // `makeEngine` (the application's engine when empty); a failure is logged
  // and the renderer works without face swap. Never throws.
  OverlayRenderer(WebcamEffects effects, std::shared_ptr<FaceSwapEngine> existingEngine,
                  const EngineFactory& makeEngine = {}, Clock now = std::chrono::system_clock::now);

  // Draws into `frame` in place and returns its YUYV bytes
  // (frame.yuyvBytes() of them; zeros for a frame without pixels).
  std::string renderOverlayAndConvert(BGRAFrame& frame);

  const WebcamEffects& effects() const { return effects_; }
  const std::shared_ptr<FaceSwapEngine>& faceSwapEngine() const { return faceSwapEngine_; }
  // "H:mm" in the effects' time zone (the local zone when it is unknown).
  std::string timeText() const;

 private:
  void drawCityAndTime(QPainter& painter, double f, double m) const;
  void drawNameBadge(QPainter& painter, double width, double height, double f, double m, bool swapped) const;
  void drawLogo(QPainter& painter, double width, double f, double m) const;
  void drawBanner(QPainter& painter, double width, double height) const;

  WebcamEffects effects_;
  std::optional<QTimeZone> timeZone_;
  QImage logoImage_;
  std::shared_ptr<FaceSwapEngine> faceSwapEngine_;
  Clock now_;
};

}  // namespace halcyte
