/*
 * Lays a preview's overlays over its picture, some as child widgets and some painted here. New
 * effects, mirroring and resizing all end in relayout(), which fills, places and shows or hides
 * the children and drops the cached logo. paintEvent() draws the logo and the face-swap badge
 * itself. Positions are worked out unmirrored: placeX() flips where a child stands while the child
 * flips its own drawing, and paintEvent() flips its painter.
 */
#include "halcyte/media/effect_overlay_layer.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "halcyte/media/face_swap_banner.h"
#include "halcyte/media/name_badge.h"
#include "halcyte/media/overlay_drawing.h"

namespace halcyte {
namespace {

struct Metrics {
  double H, f, m, t;
};

// A height of 400 at 4 percent gives f = 16, m = 19.2 and t = 15.36; at a height of 100 the 4
// percent would be 4, so the floor of 8 applies.
Metrics metricsFor(double height, double percent) {
  const double f = EffectOverlayLayer::fontSizeFor(height, percent);
  const double m = 1.2 * f;
  return {height, f, m, 0.8 * m};
}

// The "Face Swap Active" badge of the media preview: a mask symbol above
// the words, white on half-transparent black, padded 6, rounded by 6.
struct FaceSwapBadge {
  static constexpr double kSymbol = 20, kText = 11, kPadding = 6, kSpacing = 2;
  static QSizeF size(const QWidget* widget) {
    QFontMetricsF metrics(overlay::systemFont(kText, true, widget), widget);
    const double width = std::max(kSymbol, metrics.horizontalAdvance("Face Swap Active"));
    return {width + 2 * kPadding, kSymbol + kSpacing + metrics.height() + 2 * kPadding};
  }
};

}  // namespace

EffectOverlayLayer::EffectOverlayLayer(Rendition rendition, MainExecutor& executor, CityTimeBox::WallClock now,
                                       QWidget* parent)
    : QWidget(parent),
      rendition_(rendition),
      city_(new CityTimeBox(executor, now, this)),
      badge_(new NameBadge(this)),
      banner_(new FaceSwapBanner(executor, now, this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Explicitly hidden children stay hidden when the layer is shown, until relayout() has something
  // for them. The city box and the banner start their timers when shown, so none runs before that.
  city_->hide();
  badge_->hide();
  banner_->hide();
}

double EffectOverlayLayer::fontSizeFor(double height, double fontSizePercent) {
  return std::max(height * fontSizePercent / 100, 8.0);
}

void EffectOverlayLayer::setEffects(const WebcamEffects& effects) {
  effects_ = effects;
  // The logo is decoded only when its bytes change, as effects may be set often for other reasons.
  // Bytes that are no image give a null logo_, which logoRect() treats as no logo.
  if (effects_.logoPNGData != logoData_) {
    logoData_ = effects_.logoPNGData;
    logo_ = logoData_ ? QImage::fromData(QByteArray::fromStdString(*logoData_)) : QImage();
  }
  relayout();
}

void EffectOverlayLayer::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  city_->setMirrored(mirrored);
  badge_->setMirrored(mirrored);
  banner_->setMirrored(mirrored);
  relayout();
}

void EffectOverlayLayer::resizeEvent(QResizeEvent*) { relayout(); }

int EffectOverlayLayer::placeX(double x, double childWidth) const {
  // In a layer 600 wide, a child 130 wide at x = 14 moves to 600 - 14 - 130 = 456 when mirrored.
  return static_cast<int>(std::lround(mirrored_ ? width() - x - childWidth : x));
}

std::optional<QRectF> EffectOverlayLayer::logoRect() const {
  if (rendition_ != Rendition::editor || logo_.isNull() || logo_.height() == 0) return std::nullopt;
  const Metrics g = metricsFor(height(), effects_.fontSizePercent);
  const double h = 2.5 * g.f;
  // The width keeps the image's proportions: with f = 16 a 200 × 100 logo is drawn 80 × 40.
  const double w = h * logo_.width() / logo_.height();
  return QRectF(width() - g.m - w, g.t, w, h);
}

std::optional<QRectF> EffectOverlayLayer::faceSwapBadgeRect() const {
  if (rendition_ != Rendition::mediaPreview || !effects_.faceSwapActive()) return std::nullopt;
  const Metrics g = metricsFor(height(), effects_.fontSizePercent);
  return QRectF(QPointF(g.m, 0.8 * g.m), FaceSwapBadge::size(this));
}

void EffectOverlayLayer::relayout() {
  const Metrics g = metricsFor(height(), effects_.fontSizePercent);
  const bool faceSwap = effects_.faceSwapActive();

  const bool showCity = rendition_ == Rendition::editor && !effects_.cityName.empty();
  if (showCity) {
    city_->setContent(effects_.cityName, effects_.timeZoneIdentifier, g.f, overlay::kFontFamily);
    const int pad = city_->contentsMargins().left();
    // The pad is taken off so that the visible box, not its shadow room, stands at the margin.
    // setContent() comes first because it sets the width that placeX() needs.
    city_->move(placeX(g.m - pad, city_->width()), static_cast<int>(std::lround(g.t - pad)));
  }
  city_->setVisible(showCity);

  const bool showBadge = !effects_.displayName.empty() || !effects_.displayTitle.empty();
  if (showBadge) {
    badge_->setContent(effects_.displayName, effects_.displayTitle, g.f, overlay::kFontFamily);
    const int pad = badge_->shadowMargin();
    // With H = 400 and f = 16 this is 15.36, or 39.36 during face swap, the added 24 being the
    // banner's height.
    const double bottom = (rendition_ == Rendition::editor ? g.t : 0.8 * g.m) + (faceSwap ? 0.06 * g.H : 0);
    const double x = width() - g.m - badge_->badgeSize().width() - pad;
    const double y = height() - bottom - badge_->badgeSize().height() - pad;
    badge_->move(placeX(x, badge_->width()), static_cast<int>(std::lround(y)));
  }
  badge_->setVisible(showBadge);

  if (faceSwap) {
    banner_->setContent(0.06 * g.H, std::max(0.033 * g.H, 6.0), kDisclaimer);
    // The banner widget covers the whole layer and draws its ribbon at its own bottom edge, so its
    // height is passed separately above.
    banner_->setGeometry(0, 0, width(), height());
  }
  banner_->setVisible(faceSwap);
  banner_->raise();
  // The size or the image of the logo may have changed; the next paint that shows a logo builds
  // the cache again.
  logoCache_ = QImage();
  update();
}

void EffectOverlayLayer::paintEvent(QPaintEvent*) {
  const auto logo = logoRect();
  const auto badge = faceSwapBadgeRect();
  if (!logo && !badge) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (mirrored_) {
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  if (logo) {
    // The scaled logo with its shadow, kept until the layout changes: the
    // blur is the costly part of a frame.
    constexpr int kPad = 5;
    if (logoCache_.isNull()) {
      const qreal ratio = devicePixelRatioF();
      // The 5 units on each side hold the blur of 3 and the offset of 1, and one more covers
      // rounding: an 80 × 40 logo gets a 91 × 51 image, times the pixel ratio.
      logoCache_ = QImage((logo->size().toSize() + QSize(2 * kPad + 1, 2 * kPad + 1)) * ratio,
                          QImage::Format_ARGB32_Premultiplied);
      logoCache_.setDevicePixelRatio(ratio);
      logoCache_.fill(Qt::transparent);
      QPainter cache(&logoCache_);
      cache.setRenderHint(QPainter::SmoothPixmapTransform);
      const QRectF at(kPad, kPad, logo->width(), logo->height());
      overlay::drawShadow(cache, logo_, at, QColor(0, 0, 0, 128), 3, QPointF(1, 1));
      cache.drawImage(at, logo_);
    }
    // Shifted back by the padding, so that the logo itself lands on logoRect().
    painter.drawImage(logo->topLeft() - QPointF(kPad, kPad), logoCache_);
  }
  if (badge) {
    QPainterPath shape;
    shape.addRoundedRect(*badge, 6, 6);
    painter.fillPath(shape, QColor(0, 0, 0, 128));
    const double pad = FaceSwapBadge::kPadding;
    const QPointF symbolAt(badge->center().x() - FaceSwapBadge::kSymbol / 2, badge->top() + pad);
    painter.drawPixmap(symbolAt, overlay::symbol("theatermasks.fill", Qt::white, FaceSwapBadge::kSymbol));
    painter.setFont(overlay::systemFont(FaceSwapBadge::kText, true, this));
    painter.setPen(Qt::white);
    // The words start 6 + 20 + 2 = 28 below the badge's top, which leaves the one line of text
    // that size() allowed for.
    const QRectF text(badge->left(), badge->top() + pad + FaceSwapBadge::kSymbol + FaceSwapBadge::kSpacing,
                      badge->width(), badge->height() - 2 * pad - FaceSwapBadge::kSymbol - FaceSwapBadge::kSpacing);
    painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop, "Face Swap Active");
  }
}

}  // namespace halcyte
