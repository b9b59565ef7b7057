/*
 * Paints a tab pill's small parts: the icon, the media dot and the close button. FaviconGroup
 * takes a tab's state in setTab and hands the bytes to FaviconView and the two flags to
 * MediaIndicatorDot. Both compare the input with what they hold, and repaint only on a change.
 * Icon bytes pass size and format checks before any pixels are decoded.
 */
#include "halcyte/chrome/views/pill_indicators.h"

#include <QBuffer>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <set>

#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/chrome_shortcuts.h"
#include "halcyte/chrome/views/chrome_symbols.h"

namespace halcyte {

// MARK: FaviconView

FaviconView::FaviconView(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

QImage FaviconView::decode(const std::string& bytes) {
  if (bytes.empty() || static_cast<qsizetype>(bytes.size()) > kMaxBytes) return {};
  // fromRawData does not copy, so `bytes` must stay alive while the reader is in use; the returned
  // image holds its own pixels.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Caps the memory for a decoded image. A 1024 × 1024 image at four bytes a pixel needs 4 MB,
  // which fits.
  reader.setAllocationLimit(kAllocationLimitMB);
  // Bitmaps only: nothing that draws from instructions (SVG, PDF).
  static const std::set<QByteArray> bitmaps = {"png", "ico", "bmp", "gif", "jpeg", "jpg", "webp", "cur"};
  if (bitmaps.count(reader.format().toLower()) == 0) return {};
  // The size from the header, before any pixel is decoded.
  QSize size = reader.size();
  // A reader that cannot tell the size from the header gives an invalid one, and the image is
  // refused. Exactly 1024 on a side still passes.
  if (!size.isValid() || size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide) return {};
  QImage image = reader.read();
  // Measured again, since the first check relied on what the header declared.
  return image.isNull() || image.width() > kMaxSide || image.height() > kMaxSide ? QImage() : image;
}

void FaviconView::setData(const std::optional<std::string>& data) {
  if (data == data_) return;
  // The raw bytes are kept even if decoding fails, so the same bad icon is not decoded again on
  // the next update.
  data_ = data;
  image_ = data ? decode(*data) : QImage();
  update();
}

void FaviconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!image_.isNull()) {
    painter.drawImage(QRectF(rect()), image_);
  } else {
    ChromeSymbols::paint(painter, "globe", QRectF(rect()), ChromePalette::secondary(palette()));
  }
}

// MARK: MediaIndicatorDot

MediaIndicatorDot::MediaIndicatorDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(6, 6);
  setAttribute(Qt::WA_TransparentForMouseEvents);  // the favicon under it keeps its clicks
  // Matches both flags starting as false: setState returns early when nothing changes and so would
  // not hide the dot itself.
  hide();
}

void MediaIndicatorDot::setState(bool camera, bool microphone) {
  if (camera == camera_ && microphone == microphone_) return;
  camera_ = camera;
  microphone_ = microphone;
  setVisible(camera || microphone);
  if (camera && microphone) {
    setToolTip(tr("This tab is using the camera and microphone"));
  } else if (camera) {
    setToolTip(tr("This tab is using the camera"));
  } else if (microphone) {
    setToolTip(tr("This tab is using the microphone"));
  } else {
    setToolTip({});
  }
  update();
}

void MediaIndicatorDot::paintEvent(QPaintEvent*) {
  if (!camera_ && !microphone_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::white, 0.75));
  painter.setBrush(QColor(255, 59, 48));
  // Insetting by half the pen width keeps the outline inside the widget: 5.25 across plus a 0.75
  // stroke makes 6.
  painter.drawEllipse(QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375));
}

// MARK: FaviconGroup

FaviconGroup::FaviconGroup(QWidget* parent) : QWidget(parent) {
  setFixedSize(14, 14);
  favicon_ = new FaviconView(this);
  // Lets presses fall through to the group, which decides what a click does.
  favicon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  dot_ = new MediaIndicatorDot(parent);
}

void FaviconGroup::setTab(const std::optional<std::string>& favicon, bool camera, bool microphone) {
  favicon_->setData(favicon);
  dot_->setState(camera, microphone);
  // The dot and the group are siblings, so stacking order decides whether the dot shows above the
  // icon.
  dot_->raise();
}

// Keeps the dot attached, in the parent's coordinates. right() is x + width - 1, hence the + 1: a
// group at x = 10 ends at 24, and the dot goes to 20 and covers up to 26.
void FaviconGroup::moveEvent(QMoveEvent*) { dot_->move(geometry().right() + 1 - 6 + 2, geometry().bottom() + 1 - 6 + 2); }

void FaviconGroup::mousePressEvent(QMouseEvent* event) {
  if (!onClick || event->button() != Qt::LeftButton) {
    // An ignored press goes on to the parent widget; a handled one stops here.
    event->ignore();
    return;
  }
  onClick();
}

// MARK: CloseDot

CloseDot::CloseDot(QWidget* parent) : QAbstractButton(parent) {
  setFixedSize(14, 14);
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::NoFocus);
  setToolTip(ChromeShortcuts::tooltip(tr("Close tab"), ChromeShortcuts::closeTab));
  setAccessibleName(tr("Close tab"));
}

void CloseDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawEllipse(QRectF(rect()));
  ChromeSymbols::paint(painter, "xmark", QRectF(rect()).adjusted(4, 4, -4, -4), Qt::white);
}

}  // namespace halcyte
