/*
 * Paints a city name above its local time in a widget that sizes itself to its text. A new content
 * or a new minute drops the cached image, measures again through layout() and asks for a repaint;
 * paintEvent() then redraws the image only when it is gone or of the wrong size. The timer runs
 * from showEvent() to hideEvent(), so a hidden box keeps its last time until shown again.
 */
#include "halcyte/media/city_time_box.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTimeZone>
#include <cmath>

#include "halcyte/media/overlay_drawing.h"

namespace halcyte {
namespace {

constexpr double kShadowRadius = 3;

}  // namespace

CityTimeBox::CityTimeBox(MainExecutor& executor, WallClock now, QWidget* parent)
    : QWidget(parent), executor_(executor), now_(std::move(now)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  refit();
}

void CityTimeBox::setContent(const std::string& cityName, const std::string& timeZoneIdentifier, double fontSize,
                             const std::string& fontFamily) {
  const bool zoneChanged = timeZoneIdentifier != timeZoneIdentifier_;
  cityName_ = cityName;
  timeZoneIdentifier_ = timeZoneIdentifier;
  fontSize_ = fontSize;
  fontFamily_ = fontFamily;
  cache_ = QImage();
  // updateTime() reads the new zone, so the fields are set first. The refit below is still needed
  // when the time text stays the same, as the name or font may differ.
  if (zoneChanged && timer_.active()) updateTime();
  refit();
  update();
}

void CityTimeBox::setMirrored(bool mirrored) {
  mirrored_ = mirrored;
  cache_ = QImage();
  update();
}

std::string CityTimeBox::formatTime(std::chrono::system_clock::time_point time, const std::string& zoneID) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
  QDateTime shown = utc.toLocalTime();
  if (!zoneID.empty()) {
    QTimeZone zone(QByteArray::fromStdString(zoneID));
    // An unknown id leaves the local time in place. For 14:05 UTC, "Asia/Tokyo" gives "23:05";
    // hours below ten get no leading zero.
    if (zone.isValid()) shown = utc.toTimeZone(zone);
  }
  return shown.toString("H:mm").toStdString();
}

void CityTimeBox::updateTime() {
  std::string time = formatTime(now_(), timeZoneIdentifier_);
  // Most ticks find the same minute; leaving here keeps the cached image for them.
  if (time == currentTime_) return;
  currentTime_ = std::move(time);
  cache_ = QImage();
  refit();
  update();
}

void CityTimeBox::showEvent(QShowEvent*) {
  updateTime();
  timer_ = ScopedTimer(executor_, executor_.startRepeatingTimer(std::chrono::seconds(1), [this] { updateTime(); }));
}

void CityTimeBox::hideEvent(QHideEvent*) { timer_.cancel(); }

CityTimeBox::Layout CityTimeBox::layout() const {
  const double f = fontSize_;
  Layout out;
  const QString family = QString::fromStdString(fontFamily_);
  out.cityFont = overlay::font(family, 0.75 * f, QFont::ExtraBold, this);
  out.timeFont = overlay::font(family, 0.85 * f, QFont::Bold, this);
  out.cityText = QString::fromStdString(cityName_).toUpper();
  out.timeText = QString::fromStdString(currentTime_);
  QFontMetricsF city(out.cityFont, this), time(out.timeFont, this);
  // With f = 20 the padding is 10 a side and the floor 80: a name 100 wide needs 120, a time 50
  // wide gets 80, so both rows become 120 wide.
  const double cityWidth = std::max(city.horizontalAdvance(out.cityText) + 2 * 0.5 * f, 4 * f);
  const double timeWidth = std::max(time.horizontalAdvance(out.timeText) + 2 * 0.5 * f, 4 * f);
  out.width = std::max(cityWidth, timeWidth);
  out.cityHeight = city.height() + 2 * 0.2 * f;
  out.timeHeight = time.height() + 2 * 0.15 * f;
  return out;
}

QSizeF CityTimeBox::boxSize() const {
  Layout l = layout();
  return {l.width, l.cityHeight + l.timeHeight};
}

void CityTimeBox::refit() {
  // Room around the box for its shadow.
  const int pad = static_cast<int>(std::ceil(kShadowRadius)) + 2;
  QSizeF box = boxSize();
  setFixedSize(static_cast<int>(std::ceil(box.width())) + 2 * pad, static_cast<int>(std::ceil(box.height())) + 2 * pad);
  // The pad is 5, so a 120 × 47.3 box makes a 130 × 58 widget. draw() and the layer that places
  // this widget read the pad back from these margins.
  setContentsMargins(pad, pad, pad, pad);
}

// The drawing is kept until something it shows changes: the shadows' blur
// is the costly part of a frame.
void CityTimeBox::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  // The size test catches a change of pixel ratio, which does not clear the cache: 130 × 58 at
  // ratio 2 needs 260 × 116 pixels.
  if (cache_.isNull() || cache_.size() != size() * ratio) {
    cache_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    cache_.setDevicePixelRatio(ratio);
    cache_.fill(Qt::transparent);
    QPainter painter(&cache_);
    draw(painter);
  }
  QPainter(this).drawImage(0, 0, cache_);
}

void CityTimeBox::draw(QPainter& painter) {
  const Layout l = layout();
  const double pad = contentsMargins().left();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if (mirrored_) {
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  const QRectF box(pad, pad, l.width, l.cityHeight + l.timeHeight);
  QPainterPath shape;
  shape.addRoundedRect(box, 0.15 * fontSize_, 0.15 * fontSize_);

  // The box may have a fractional size; the extra pixel keeps its right and bottom edges when the
  // size is rounded down.
  QImage silhouette(box.size().toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
  silhouette.fill(Qt::transparent);
  {
    QPainter inner(&silhouette);
    inner.setRenderHint(QPainter::Antialiasing);
    inner.fillPath(shape.translated(-box.topLeft()), Qt::black);
  }
  overlay::drawShadow(painter, silhouette, QRectF(box.topLeft(), QSizeF(silhouette.size())), QColor(0, 0, 0, 102),
                      kShadowRadius, QPointF(1, 1));

  // The clip rounds the rows' outer corners. It is set after the shadow, which reaches outside the
  // shape and would be cut off.
  painter.setClipPath(shape);
  const QRectF cityRow(box.left(), box.top(), l.width, l.cityHeight);
  const QRectF timeRow(box.left(), cityRow.bottom(), l.width, l.timeHeight);
  painter.fillRect(cityRow, overlay::red());
  painter.fillRect(timeRow, overlay::darkGrey());
  painter.setPen(Qt::white);
  painter.setFont(l.cityFont);
  painter.drawText(cityRow, Qt::AlignCenter, l.cityText);
  painter.setFont(l.timeFont);
  painter.drawText(timeRow, Qt::AlignCenter, l.timeText);
}

}  // namespace halcyte
