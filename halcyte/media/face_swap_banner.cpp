/*
 * Scrolls a line of text leftwards through a ribbon at the widget's bottom edge. The timer, which
 * runs only while the widget is shown, just asks for repaints; the position comes from the wall
 * clock at each paint, so late or missed ticks do not slow the text down.
 */
#include "halcyte/media/face_swap_banner.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "halcyte/media/overlay_drawing.h"

namespace halcyte {
namespace {

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double kReferenceDate = 978307200;

}  // namespace

FaceSwapBanner::FaceSwapBanner(MainExecutor& executor, WallClock now, QWidget* parent)
    : QWidget(parent), executor_(executor), now_(std::move(now)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FaceSwapBanner::setContent(double height, double fontSize, const std::string& text) {
  height_ = height;
  fontSize_ = fontSize;
  text_ = QString::fromStdString(text);
  update();
}

void FaceSwapBanner::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  update();
}

double FaceSwapBanner::textOffset(double seconds, double copyWidth) {
  if (copyWidth <= 0) return 0;
  const double period = copyWidth / kPixelsPerSecond;
  double phase = std::fmod(seconds, period);
  // std::fmod keeps the sign of its first argument, so times before the reference date are brought
  // into the period here. For a copy 300 wide, a quarter period before the date becomes three
  // quarters, an offset of -225. The last fmod turns a product rounded up to the full width into
  // 0.
  if (phase < 0) phase += period;
  return -std::fmod(phase * kPixelsPerSecond, copyWidth);
}

void FaceSwapBanner::showEvent(QShowEvent*) {
  timer_ = ScopedTimer(executor_, executor_.startRepeatingTimer(kRedrawInterval, [this] {
                         ++redraws_;
                         update();
                       }));
}

void FaceSwapBanner::hideEvent(QHideEvent*) { timer_.cancel(); }

void FaceSwapBanner::paintEvent(QPaintEvent*) {
  if (height_ <= 0) return;
  QPainter painter(this);
  if (mirrored_) {
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  const QRectF ribbon(0, height() - height_, width(), height_);
  painter.setClipRect(ribbon);  // no anti-aliasing at the ribbon's edges
  painter.fillRect(ribbon, overlay::red());
  painter.setRenderHint(QPainter::TextAntialiasing);

  // With two copies in a row, a shift by one copy's width looks the same as no shift, which hides
  // the jump back to 0.
  const QString doubled = text_ + text_;
  const QFont font = overlay::systemFont(fontSize_, true, this);
  // Measured again only when the text, font or resolution changes, not on every redraw.
  if (!measured_ || measured_->text != doubled || measured_->font != font || measured_->dpi != logicalDpiY()) {
    measured_ = Measured{doubled, font, logicalDpiY(), QFontMetricsF(font, this).horizontalAdvance(doubled)};
  }
  const double w = measured_->width;
  const auto sinceEpoch = std::chrono::duration<double>(now_().time_since_epoch()).count();
  const double x = textOffset(sinceEpoch - kReferenceDate, w / 2);
  painter.setFont(font);
  painter.setPen(Qt::white);
  // Centred in the ribbon: the text's top stands (height - fontSize) / 2 below the ribbon's.
  const QRectF line(x, ribbon.top(), w, height_);
  painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, doubled);
}

}  // namespace halcyte
