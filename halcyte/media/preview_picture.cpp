#include "halcyte/media/preview_picture.h"

#include <QPainter>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QColorSpace>
#include <algorithm>
#include <cmath>

#include "halcyte/media/overlay_drawing.h"

namespace halcyte {
namespace {

constexpr double kCornerRadius = 8;

// `image` scaled to cover `area` (aspect fill) or to fit inside it.
QRectF placed(const QSize& image, const QRectF& area, bool fill) {
  if (image.isEmpty()) return area;
  const double scale = fill ? std::max(area.width() / image.width(), area.height() / image.height())
                            : std::min(area.width() / image.width(), area.height() / image.height());
  const QSizeF size(image.width() * scale, image.height() * scale);
  return QRectF(area.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

// Columns [first, end) of `frame` flipped left to right into `out`, whose
// pixels are reused while the size and format stay: a new image per frame
// would cost a fresh allocation of its pixels, zeroed by the kernel, and
// their release. The other columns of `out` are left as they were.
void mirrorInto(QImage& out, const QImage& frame, std::pair<int, int> columns) {
  if (frame.depth() != 32) {
    out = frame.mirrored(true, false);
    return;
  }
  if (out.size() != frame.size() || out.format() != frame.format()) {
    out = QImage(frame.size(), frame.format());
    out.fill(Qt::transparent);
  }
  out.setDevicePixelRatio(frame.devicePixelRatio());
  out.setColorSpace(frame.colorSpace());
  const int width = frame.width();
  const auto [first, end] = columns;
  for (int y = 0; y < frame.height(); ++y) {
    const auto* in = reinterpret_cast<const quint32*>(frame.constScanLine(y));
    // Column c of the mirror image is column width - 1 - c of the frame.
    std::reverse_copy(in + width - end, in + width - first, reinterpret_cast<quint32*>(out.scanLine(y)) + first);
  }
}

// The columns of an image drawn into `target` that fall inside `area`, with
// a margin on each side for the smooth scaler's neighbours: two pixels of
// the picture and two of the image.
std::pair<int, int> visibleColumns(int width, const QRectF& target, const QRectF& area) {
  if (width <= 0 || target.width() <= 0) return {0, 0};
  const double scale = target.width() / width;
  const int margin = 2 + static_cast<int>(std::ceil(2 / scale));
  const int first = static_cast<int>(std::floor((area.left() - target.left()) / scale)) - margin;
  const int end = static_cast<int>(std::ceil((area.right() - target.left()) / scale)) + margin;
  return {std::clamp(first, 0, width), std::clamp(end, 0, width)};
}

}  // namespace

PreviewPicture::PreviewPicture(MediaPreviewModel& model, EffectOverlayLayer::Rendition rendition,
                               Mirroring mirroring, QWidget* parent)
    : QWidget(parent),
      model_(model),
      mirroring_(mirroring),
      overlays_(new EffectOverlayLayer(rendition, *model.services().main,
                                       model.services().wallClock ? model.services().wallClock
                                                                  : CityTimeBox::WallClock(std::chrono::system_clock::now),
                                       this)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  overlays_->setMirrored(mirroring_.overlays);
  observer_ = model_.addObserver([this](MediaPreviewModel::Change change) {
    if (change != MediaPreviewModel::Change::micLevel) update();
  });
}

PreviewPicture::~PreviewPicture() { model_.removeObserver(observer_); }

void PreviewPicture::setEffects(const WebcamEffects& effects) { overlays_->setEffects(effects); }

void PreviewPicture::setOverlaysShown(bool shown) { overlays_->setVisible(shown); }

QRect PreviewPicture::pictureRect() const {
  QRectF fitted = placed(QSize(4, 3), QRectF(rect()), false);
  return fitted.toAlignedRect().intersected(rect());
}

void PreviewPicture::resizeEvent(QResizeEvent*) { overlays_->setGeometry(pictureRect()); }

void PreviewPicture::paintEvent(QPaintEvent*) {
  const QRectF area = pictureRect();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);

  // A processed frame is shown whole (fitted, on black); the live camera
  // fills the area. Without a frame the area stays clear.
  const QImage& processed = model_.processedFrame();
  const QImage& frame = processed.isNull() ? model_.cameraFrame() : processed;
  if (!frame.isNull()) {
    painter.save();
    painter.setClipPath(clip);
    painter.fillRect(area, Qt::black);
    QRectF target = placed(frame.size(), area, processed.isNull());
    if (mirroring_.video) {
      // The mirror image about the area's centre, flipped once per frame
      // (an untransformed blit is far cheaper than a flipping one).
      // Only the columns inside the area are flipped: the clip hides the rest.
      target.moveLeft(2 * area.center().x() - target.right());
      const auto columns = visibleColumns(frame.width(), target, area);
      if (mirroredKey_ != frame.cacheKey() || mirroredColumns_ != columns) {
        mirrorInto(mirroredFrame_, frame, columns);
        mirroredKey_ = frame.cacheKey();
        mirroredColumns_ = columns;
      }
      painter.drawImage(target, mirroredFrame_);
    } else {
      painter.drawImage(target, frame);
    }
    painter.restore();
  }

  QPen outline(overlay::secondary(this, 0.3), 1);
  painter.setPen(outline);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(clip);

  if (!model_.cameraActive()) {
    painter.save();
    if (mirroring_.placeholder) {
      painter.translate(area.center().x() * 2, 0);
      painter.scale(-1, 1);
    }
    const QColor color = overlay::secondary(this);
    const double symbolSize = 22;
    const QFont caption = overlay::systemFont(10 * 96.0 / 72.0, false, this);
    QFontMetricsF metrics(caption, this);
    const double total = symbolSize + 4 + metrics.height();
    const double top = area.center().y() - total / 2;
    painter.drawPixmap(QPointF(area.center().x() - symbolSize / 2, top),
                       overlay::symbol("video.slash", color, symbolSize));
    painter.setFont(caption);
    painter.setPen(color);
    painter.drawText(QRectF(area.left(), top + symbolSize + 4, area.width(), metrics.height()), Qt::AlignHCenter,
                     "No camera");
    painter.restore();
  }
}

}  // namespace halcyte
