#pragma once

// The overlays a preview lays over its camera picture, sized from the
// picture's height H: text size f = max(H × fontSizePercent / 100, 8),
// margin m = 1.2 f, top inset 0.8 m. Two renditions:
//   - the effects editor's: the city and time box top left, the logo
//     (2.5 f high, shadowed) top right, the name badge bottom right, and
//     the face-swap banner across the bottom;
//   - the media preview's: a "Face Swap Active" badge top left, the name
//     badge and the banner (no city box, no logo).
// The name badge rises by 0.06 H while face swap is active, above the
// banner that fills the bottom 6 %. Both text overlays use "Helvetica Neue"
// whatever the effects' font family. Mirrored, the whole layer is flipped
// about its vertical centre line, text included. Main thread.

#include <QImage>
#include <QWidget>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
#include "halcyte/media/city_time_box.h"

namespace halcyte {

class FaceSwapBanner;
class NameBadge;

class EffectOverlayLayer final : public QWidget {
 public:
  enum class Rendition { editor, mediaPreview };

  static constexpr const char* kDisclaimer =
      "DISCLAIMER — User’s real face has been anonymized by halcyte.io    •    ";

  EffectOverlayLayer(Rendition rendition, MainExecutor& executor, CityTimeBox::WallClock now,
                     QWidget* parent = nullptr);

  void setEffects(const WebcamEffects& effects);
  void setMirrored(bool mirrored);

  // The text size f for a picture `height` high.
  static double fontSizeFor(double height, double fontSizePercent);

  CityTimeBox* cityTimeBox() const { return city_; }
  NameBadge* nameBadge() const { return badge_; }
  FaceSwapBanner* banner() const { return banner_; }
  // Where the logo is drawn, in unmirrored layer coordinates; none without one.
  std::optional<QRectF> logoRect() const;
  std::optional<QRectF> faceSwapBadgeRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  // `x` of a child `width` wide, mirrored when the layer is.
  int placeX(double x, double width) const;

  Rendition rendition_;
  WebcamEffects effects_;
  bool mirrored_ = false;
  QImage logo_;
  QImage logoCache_;  // the logo at its size, with its shadow
  std::optional<std::string> logoData_;
  CityTimeBox* city_;
  NameBadge* badge_;
  FaceSwapBanner* banner_;
};

}  // namespace halcyte
