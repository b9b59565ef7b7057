/*
 * Sets the application-wide style, palette and font, and draws widgets into images or PNG files.
 * applyShotLook sets the style, passes through applyAppearance and then sets the font;
 * applyAppearance also works alone to change the scheme. The settings live in QApplication and
 * Brand, so they reach beyond a single widget. renderToPNG builds on renderToImage and adds the
 * file handling.
 */
#include "halcyte/window-kit/shot_look.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QSaveFile>
#include <QStyleFactory>

#include "halcyte/window-kit/indicator_style.h"

namespace halcyte {
namespace {

// setColor without a colour group covers active, inactive and disabled alike, so disabled text
// gets the same colour as enabled text.
QPalette lightPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0xEC, 0xEC, 0xEC));
  palette.setColor(QPalette::WindowText, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::AlternateBase, QColor(0xF4, 0xF5, 0xF5));
  palette.setColor(QPalette::Text, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::PlaceholderText, QColor(0x6E, 0x6E, 0x73));
  palette.setColor(QPalette::Button, QColor(0xF6, 0xF6, 0xF6));
  palette.setColor(QPalette::ButtonText, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::Highlight, Brand::blue());
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, Qt::white);
  palette.setColor(QPalette::ToolTipText, QColor(0x1D, 0x1D, 0x1F));
  palette.setColor(QPalette::Link, Brand::blue());
  return palette;
}

// Selected text is dark here, where the light palette has it white.
QPalette darkPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0x28, 0x28, 0x2B));
  palette.setColor(QPalette::WindowText, QColor(0xF2, 0xF2, 0xF7));
  palette.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x20));
  palette.setColor(QPalette::AlternateBase, QColor(0x2C, 0x2C, 0x2E));
  palette.setColor(QPalette::Text, QColor(0xF2, 0xF2, 0xF7));
  palette.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9F));
  palette.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
  palette.setColor(QPalette::ButtonText, QColor(0xF2, 0xF2, 0xF7));
  palette.setColor(QPalette::Highlight, Brand::sky());
  palette.setColor(QPalette::HighlightedText, QColor(0x1C, 0x27, 0x4C));
  palette.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3A, 0x3C));
  palette.setColor(QPalette::ToolTipText, QColor(0xF2, 0xF2, 0xF7));
  palette.setColor(QPalette::Link, Brand::sky());
  return palette;
}

}  // namespace

void applyAppearance(Brand::Scheme scheme) {
  IndicatorStyle::install();
  QApplication::setPalette(scheme == Brand::Scheme::dark ? darkPalette() : lightPalette());
  Brand::setAppearance(scheme);
}

bool applyShotLook(Brand::Scheme scheme) {
  // The style goes first because changing it can reset the application palette that
  // applyAppearance sets.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  applyAppearance(scheme);
  bool loaded = true;
  for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"}) {
    // The load stands left of the && so that each file is tried even after an earlier one failed.
    // addApplicationFont returns -1 on failure.
    loaded = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/") + file) >= 0 &&
             loaded;
  }
  QFont font(QStringLiteral("DejaVu Sans"));
  // A size in pixels does not vary with the screen's DPI, as one in points would.
  font.setPixelSize(13);
  font.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(font);
  return loaded;
}

QImage renderToImage(QWidget& widget, qreal scale) {
  // A 100 by 40 widget at scale 1.5 gives 150 by 60 pixels.
  QImage image((QSizeF(widget.size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  // A new QImage holds uninitialised pixels; clearing it leaves whatever the widget does not paint
  // transparent.
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  return image;
}

bool renderToPNG(QWidget& widget, const QString& path, qreal scale) {
  QImage image = renderToImage(widget, scale);
  // A widget of empty size gives a null image, and this returns before the file is touched.
  if (image.isNull()) return false;
  // QSaveFile writes to a temporary file and replaces `path` only on commit, so an existing
  // picture survives a failed write.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // PNG stores straight alpha, so the premultiplied image is converted first.
  if (!image.convertToFormat(QImage::Format_ARGB32).save(&file, "PNG")) {
    file.cancelWriting();
    return false;
  }
  // The final replacement can fail too, so its result is the answer.
  return file.commit();
}

}  // namespace halcyte
