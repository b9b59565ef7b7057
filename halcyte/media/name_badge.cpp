/*
 * Measures the two text rows from the font size, fixes the widget's size to fit them, and paints
 * them through a cached image. The setters store their values, drop the cache and ask for a
 * repaint; the next paint event redraws the cache through draw(). Measuring and drawing both go
 * through nameRow() and titleRow(), so the fixed size and the drawn rows agree.
 */
#include "halcyte/media/name_badge.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "halcyte/media/overlay_drawing.h"

namespace halcyte {
namespace {

constexpr double kBadgeShadowRadius = 2;
// Room for the shadow on each side: drawShadow() pads a radius of 2 by 3 pixels, and the offset of
// 1 makes 4.
constexpr int kPad = 4;

}  // namespace

NameBadge::NameBadge(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setContentsMargins(kPad, kPad, kPad, kPad);
}

void NameBadge::setContent(const std::string& name, const std::string& title, double fontSize,
                           const std::string& fontFamily) {
  name_ = name;
  title_ = title;
  fontSize_ = fontSize;
  fontFamily_ = fontFamily;
  // Dropped explicitly, since new text can leave the widget the same size and paintEvent() would
  // then keep the old drawing.
  cache_ = QImage();
  QSizeF size = badgeSize();
  setFixedSize(static_cast<int>(std::ceil(size.width())) + 2 * kPad,
               static_cast<int>(std::ceil(size.height())) + 2 * kPad);
  update();
}

void NameBadge::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  cache_ = QImage();
  update();
}

NameBadge::Row NameBadge::nameRow() const {
  const double f = fontSize_;
  Row row{overlay::font(QString::fromStdString(fontFamily_), f, QFont::ExtraBold, this),
          QString::fromStdString(name_), QSizeF(0, 0)};
  // Returns before the 4 f minimum applies; otherwise an empty name would still take up a row.
  if (name_.empty()) return row;
  QFontMetricsF metrics(row.font, this);
  // At f = 20 the text gets 12 pixels on each side and 5 above and below, and the row is at least
  // 80 wide.
  row.size = {std::max(metrics.horizontalAdvance(row.text) + 2 * 0.6 * f, 4 * f), metrics.height() + 2 * 0.25 * f};
  return row;
}

NameBadge::Row NameBadge::titleRow() const {
  const double f = fontSize_;
  Row row{overlay::font(QString::fromStdString(fontFamily_), 0.7 * f, QFont::Normal, this),
          QString::fromStdString(title_), QSizeF(0, 0)};
  if (title_.empty()) return row;
  QFontMetricsF metrics(row.font, this);
  row.size = {std::max(metrics.horizontalAdvance(row.text) + 2 * 0.6 * f, 4 * f), metrics.height() + 2 * 0.2 * f};
  return row;
}

QSizeF NameBadge::badgeSize() const {
  Row name = nameRow(), title = titleRow();
  return {std::max(name.size.width(), title.size.width()), name.size.height() + title.size.height()};
}

// The drawing is kept until something it shows changes: the shadows' blur
// is the costly part of a frame.
void NameBadge::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  // The cache is measured in device pixels, so a change of screen scale rebuilds it as well as a
  // resize.
  if (cache_.isNull() || cache_.size() != size() * ratio) {
    cache_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    // Must be set before the painter opens, so that draw() can work in the widget's logical
    // coordinates.
    cache_.setDevicePixelRatio(ratio);
    cache_.fill(Qt::transparent);
    QPainter painter(&cache_);
    draw(painter);
  }
  QPainter(this).drawImage(0, 0, cache_);
}

void NameBadge::draw(QPainter& painter) {
  const Row name = nameRow(), title = titleRow();
  if (name.size.isEmpty() && title.size.isEmpty()) return;
  const double f = fontSize_;
  painter.setRenderHint(QPainter::Antialiasing);
  if (mirrored_) {
    // Maps x to width - x for all that follows, so the text and the shadow's offset are mirrored
    // too.
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  const QRectF nameRect(kPad, kPad, name.size.width(), name.size.height());
  const QRectF titleRect(kPad, kPad + name.size.height(), title.size.width(), title.size.height());
  // The stack is clipped as one: its rounded frame spans the wider row.
  const QRectF stack(kPad, kPad, std::max(name.size.width(), title.size.width()),
                     name.size.height() + title.size.height());
  QPainterPath rows;
  if (!name.size.isEmpty()) rows.addRect(nameRect);
  if (!title.size.isEmpty()) rows.addRect(titleRect);
  QPainterPath frame;
  frame.addRoundedRect(stack, 0.1 * f, 0.1 * f);
  // Where one row is narrower than the other, the empty corner beside it is left out and casts no
  // shadow.
  QPainterPath shape = rows.intersected(frame);

  QImage silhouette(QSize(width(), height()), QImage::Format_ARGB32_Premultiplied);
  silhouette.fill(Qt::transparent);
  {
    QPainter inner(&silhouette);
    inner.setRenderHint(QPainter::Antialiasing);
    inner.fillPath(shape, Qt::black);
  }
  // Drawn before the clip is set, which would cut off the part of the shadow outside the frame.
  overlay::drawShadow(painter, silhouette, QRectF(0, 0, width(), height()), QColor(0, 0, 0, 102), kBadgeShadowRadius,
                      QPointF(1, 1));

  painter.setClipPath(frame);
  if (!name.size.isEmpty()) {
    painter.fillRect(nameRect, overlay::red());
    painter.setPen(Qt::white);
    painter.setFont(name.font);
    // Only the left edge is inset; the matching space on the right is already part of the row's
    // width.
    painter.drawText(nameRect.adjusted(0.6 * f, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, name.text);
  }
  if (!title.size.isEmpty()) {
    painter.fillRect(titleRect, Qt::white);
    painter.setPen(Qt::black);
    painter.setFont(title.font);
    painter.drawText(titleRect.adjusted(0.6 * f, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title.text);
  }
}

}  // namespace halcyte
