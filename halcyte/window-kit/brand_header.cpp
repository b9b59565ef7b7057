#include "halcyte/window-kit/brand_header.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/brand_clock.h"
#include "halcyte/window-kit/ellipse_stroke.h"
#include "halcyte/window-kit/halcyte_mark.h"

namespace halcyte {
namespace {

constexpr double ringLineWidth = 1.2;
constexpr double shadowBlur = 8;
constexpr double shadowOffsetY = 3;

// Three box-blur passes approximate a Gaussian blur of `radius` on the alpha channel.
void blurAlpha(QImage& image, int radius) {
  if (radius < 1) return;
  const int width = image.width(), height = image.height();
  std::vector<int> line(std::max(width, height));
  auto pass = [&](bool horizontal) {
    int outer = horizontal ? height : width, inner = horizontal ? width : height;
    for (int o = 0; o < outer; ++o) {
      auto at = [&](int i) -> QRgb& {
        return reinterpret_cast<QRgb*>(image.scanLine(horizontal ? o : i))[horizontal ? i : o];
      };
      for (int i = 0; i < inner; ++i) line[i] = qAlpha(at(i));
      int sum = 0;
      for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < inner) ? line[i] : 0;
      for (int i = 0; i < inner; ++i) {
        at(i) = qRgba(0, 0, 0, sum / (2 * radius + 1));
        int add = i + radius + 1, drop = i - radius;
        sum += (add < inner ? line[add] : 0) - (drop >= 0 ? line[drop] : 0);
      }
    }
  };
  for (int k = 0; k < 3; ++k) {
    pass(true);
    pass(false);
  }
}

}  // namespace

BrandHeader::BrandHeader(double height, double markWidth, QWidget* parent) : QWidget(parent), markWidth_(markWidth) {
  setFixedHeight(static_cast<int>(std::lround(height)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Every frame replaces each of its pixels: nothing needs painting beneath it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

QSize BrandHeader::sizeHint() const { return {static_cast<int>(markWidth_ * 4), height()}; }

std::array<BrandHeader::Ring, 4> BrandHeader::rings(double t, QSizeF size, double markWidth) {
  std::array<Ring, 4> result;
  QPointF centre(size.width() / 2, size.height() / 2);
  for (int i = 0; i < 4; ++i) {
    double phase = t / 3.6 + i * 0.25;
    phase -= std::floor(phase);
    double width = markWidth * 1.67 + size.width() * phase * 1.05;
    double height = width * 0.62;
    result[i] = {QRectF(centre.x() - width / 2, centre.y() - height / 2, width, height), (1 - phase) * 0.32,
                 i % 2 == 1};
  }
  return result;
}

QRectF BrandHeader::markRect() const {
  double markHeight = markWidth_ / HalcyteMark::aspectRatio;
  return {(width() - markWidth_) / 2, (height() - markHeight) / 2, markWidth_, markHeight};
}

// The mark over its blurred shadow, drawn once per size and pixel ratio into
// an image aligned to the device pixel grid, so that it blits without
// resampling while the mark itself keeps its fractional position.
const QImage& BrandHeader::cachedMarkLayer(qreal devicePixelRatio) {
  QRectF mark = markRect();
  QPoint origin(static_cast<int>(std::floor((mark.x() - 2 * shadowBlur) * devicePixelRatio)),
                static_cast<int>(std::floor((mark.y() - 2 * shadowBlur) * devicePixelRatio)));
  QSize pixels = (QSizeF(mark.width() + 4 * shadowBlur + 1, mark.height() + 4 * shadowBlur + shadowOffsetY + 1) *
                  devicePixelRatio)
                     .toSize();
  if (markLayer_.size() == pixels && markLayer_.devicePixelRatio() == devicePixelRatio &&
      markLayerOrigin_ == origin) {
    return markLayer_;
  }
  markLayerOrigin_ = origin;
  QPointF offset = QPointF(origin) / devicePixelRatio;  // the layer's top left, in points

  QImage shadow((QSizeF(mark.width() + 4 * shadowBlur, mark.height() + 4 * shadowBlur) * devicePixelRatio).toSize(),
                QImage::Format_ARGB32_Premultiplied);
  shadow.setDevicePixelRatio(devicePixelRatio);
  shadow.fill(Qt::transparent);
  {
    QPainter painter(&shadow);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(HalcyteMark::path(QRectF(2 * shadowBlur, 2 * shadowBlur, mark.width(), mark.height())),
                     QColor(0, 0, 0, static_cast<int>(std::lround(0.18 * 255))));
  }
  blurAlpha(shadow, static_cast<int>(std::lround(shadowBlur / 3 * devicePixelRatio)));

  markLayer_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  markLayer_.setDevicePixelRatio(devicePixelRatio);
  markLayer_.fill(Qt::transparent);
  QPainter painter(&markLayer_);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawImage(QPointF(mark.x() - 2 * shadowBlur, mark.y() - 2 * shadowBlur + shadowOffsetY) - offset, shadow);
  // The mark stays a path so that it is sharp at any resolution.
  painter.fillPath(HalcyteMark::path(mark.translated(-offset)), Qt::white);
  return markLayer_;
}

// The backdrop for the current size, scheme and pixel ratio: it does not move.
const QImage& BrandHeader::cachedBackdrop(qreal devicePixelRatio) {
  auto scheme = Brand::schemeOf(palette());
  QSize pixels = (QSizeF(size()) * devicePixelRatio).toSize();
  if (backdrop_.size() == pixels && backdrop_.devicePixelRatio() == devicePixelRatio && backdropScheme_ == scheme) {
    return backdrop_;
  }
  backdropScheme_ = scheme;
  QRectF bounds = rect();
  backdrop_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  backdrop_.setDevicePixelRatio(devicePixelRatio);
  {
    QPainter painter(&backdrop_);
    painter.fillRect(bounds, Brand::backdrop(scheme, bounds));
  }
  return backdrop_;
}

void BrandHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The scale to device pixels: a child rendered into a high-density image
  // gets it from the painter's transform, not from its paint device.
  qreal devicePixelRatio = std::max<qreal>(1, painter.deviceTransform().m11());
  const QImage& backdrop = cachedBackdrop(devicePixelRatio);
  if (frame_.size() != backdrop.size()) frame_ = QImage(backdrop.size(), QImage::Format_ARGB32_Premultiplied);
  frame_.setDevicePixelRatio(devicePixelRatio);
  std::memcpy(frame_.bits(), backdrop.constBits(), static_cast<size_t>(backdrop.sizeInBytes()));

  QRectF bounds = rect();
  for (const auto& ring : rings(BrandClock::now(), bounds.size(), markWidth_)) {
    QRectF pixels(ring.rect.topLeft() * devicePixelRatio, ring.rect.size() * devicePixelRatio);
    std::optional<EllipseDash> dash;
    if (ring.dashed) dash = EllipseDash{3 * devicePixelRatio, 4 * devicePixelRatio};
    strokeEllipse(frame_, pixels, ringLineWidth * devicePixelRatio,
                  QColor::fromRgbF(1, 1, 1, static_cast<float>(ring.opacity)), dash);
  }
  {
    const QImage& markLayer = cachedMarkLayer(devicePixelRatio);
    QPainter framePainter(&frame_);
    framePainter.drawImage(QPointF(markLayerOrigin_) / devicePixelRatio, markLayer);
  }
  // The frame is opaque: copying it is the same as blending it, and cheaper.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(bounds, frame_);
}

void BrandHeader::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void BrandHeader::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace halcyte
