/*
 * Paints the overlays straight into a camera frame and then converts the result to YUYV. The
 * constructor does the setup that can fail once: time zone, logo decoding and face swap engine.
 * Each frame then goes through renderOverlayAndConvert, where the swap runs first so that the
 * overlays lie on top of it, and its outcome decides both whether the banner is drawn and how high
 * the name badge sits. The drawing methods share the lengths f and m, and measure their texts
 * before they place them.
 */
#include "BrowserBridges/webcam/overlay_renderer.h"

#include <QDateTime>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <mutex>

#include "BrowserBridges/webcam/face_swap_error.h"
#include "BrowserBridges/webcam/yuyv_conversion.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace {

constexpr std::string_view kOverlayRendererTag = "Webcam";
// 72 dots per inch: a font's point size is then its size in frame pixels.
constexpr int kDotsPerMeter = 2835;
// The logo's shadow: offset one pixel right and one up, blurred by 3.
constexpr int kShadowBlur = 3;

const QColor kRed = QColor::fromRgbF(0.8f, 0.05f, 0.05f, 1);
const QColor kDark = QColor::fromRgbF(0.12f, 0.12f, 0.12f, 1);
const QColor kBannerRed = QColor::fromRgbF(0.85f, 0.05f, 0.05f, 1);

// The substitution table belongs to the whole process, so it is filled once, before the first font
// is made, however many renderers ask.
QFont overlayFont(double size) {
  static std::once_flag substituted;
  std::call_once(substituted, [] {
    // Where the family is missing, prefer a Helvetica-metric face over
    // fontconfig's general sans-serif default.
    QFont::insertSubstitutions(OverlayRenderer::kFontFamily,
                               {"Helvetica", "Nimbus Sans", "Nimbus Sans L", "Liberation Sans", "Arial"});
  });
  QFont font(OverlayRenderer::kFontFamily);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(size);
  return font;
}

struct Line {
  QString text;
  QFont font;
  double width = 0;
  double height = 0;
  double ascent = 0;
};

Line measure(const QString& text, double size, QPaintDevice* device) {
  Line line{text, overlayFont(size)};
  // The metrics are taken for the device that is painted on, because its dots per meter decide how
  // many pixels a point covers. Measured for another resolution, the box widths and the centring
  // would not match the drawn text.
  QFontMetricsF metrics(line.font, device);
  line.width = metrics.horizontalAdvance(text);
  line.ascent = metrics.ascent();
  line.height = metrics.ascent() + metrics.descent();
  return line;
}

// The baseline sits one ascent below the given top.
void drawLine(QPainter& painter, const Line& line, double x, double top, const QColor& color) {
  painter.setFont(line.font);
  painter.setPen(color);
  painter.drawText(QPointF(x, top + line.ascent), line.text);
}

}  // namespace

// Each pass averages along the rows and then along the columns, which together make a square box.
// `line` keeps the old values of the current row or column, since the results overwrite the image
// in place. Near an edge the window shrinks and the divisor with it: at radius 3, pixel 0 is the
// mean of pixels 0 to 3, divided by 4, so edges do not fade towards zero.
QImage blurredAlpha(const QImage& source, int radius) {
  QImage alpha = source.convertToFormat(QImage::Format_Alpha8);
  const int w = alpha.width(), h = alpha.height();
  // One buffer serves rows and columns, hence the longer side.
  std::vector<int> line(static_cast<std::size_t>(std::max(w, h)));
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = 0; y < h; ++y) {
      uchar* row = alpha.scanLine(y);
      for (int x = 0; x < w; ++x) line[x] = row[x];
      for (int x = 0; x < w; ++x) {
        int sum = 0, count = 0;
        for (int k = std::max(0, x - radius); k <= std::min(w - 1, x + radius); ++k, ++count) sum += line[k];
        // A negative radius gives an empty window; the floor of 1 then avoids a division by zero.
        row[x] = static_cast<uchar>(sum / std::max(count, 1));
      }
    }
    for (int x = 0; x < w; ++x) {
      for (int y = 0; y < h; ++y) line[y] = alpha.scanLine(y)[x];
      for (int y = 0; y < h; ++y) {
        int sum = 0, count = 0;
        for (int k = std::max(0, y - radius); k <= std::min(h - 1, y + radius); ++k, ++count) sum += line[k];
        alpha.scanLine(y)[x] = static_cast<uchar>(sum / std::max(count, 1));
      }
    }
  }
  return alpha;
}

OverlayRenderer::OverlayRenderer(WebcamEffects effects, std::shared_ptr<FaceSwapEngine> existingEngine,
                                 const EngineFactory& makeEngine, Clock now)
    : effects_(std::move(effects)), now_(std::move(now)) {
  if (!effects_.timeZoneIdentifier.empty()) {
    QTimeZone zone(QByteArray::fromStdString(effects_.timeZoneIdentifier));
    if (zone.isValid()) timeZone_ = zone;
  }
  if (effects_.logoPNGData) {
    // PNG only; anything else means no logo.
    logoImage_ = QImage::fromData(QByteArray::fromStdString(*effects_.logoPNGData), "PNG");
    if (!logoImage_.isNull()) logoImage_ = logoImage_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  if (effects_.faceSwapActive()) {
    // An engine handed in is taken as it is. Its photo is not compared with the one in effects_,
    // so the caller decides whether it still fits.
    if (existingEngine) {
      faceSwapEngine_ = std::move(existingEngine);
    } else {
      // Either catch leaves faceSwapEngine_ null, which renderOverlayAndConvert treats as no face
      // swap.
      try {
        faceSwapEngine_ = makeEngine ? makeEngine(*effects_.faceSwapImageData)
                                     : std::make_shared<FaceSwapEngine>(*effects_.faceSwapImageData);
        if (faceSwapEngine_ && halcyteDebug()) logLine(kOverlayRendererTag, "face swap engine initialized");
      } catch (const FaceSwapError& error) {
        logLine(kOverlayRendererTag, "failed to initialize face swap: " + error.description());
      } catch (const std::exception& error) {
        logLine(kOverlayRendererTag, std::string("failed to initialize face swap: ") + error.what());
      }
    }
  }
}

// The clock is asked on each call, so the time moves on from frame to frame. H has no leading
// zero: five past nine reads "9:05".
std::string OverlayRenderer::timeText() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  QDateTime moment = timeZone_ ? QDateTime::fromMSecsSinceEpoch(ms, *timeZone_) : QDateTime::fromMSecsSinceEpoch(ms);
  return moment.toString(QStringLiteral("H:mm")).toStdString();
}

std::string OverlayRenderer::renderOverlayAndConvert(BGRAFrame& frame) {
  if (!frame.hasPixels()) return bgraToYUYV(frame);
  // The image borrows the frame's buffer, so painting on it changes the frame itself, and
  // bytesPerRow lets the rows carry padding. A little-endian machine stores this format's 32-bit
  // pixels as B, G, R, A, which is the frame's order.
  QImage image(frame.pixels.data(), frame.width, frame.height, static_cast<qsizetype>(frame.bytesPerRow),
               QImage::Format_ARGB32_Premultiplied);
  image.setDotsPerMeterX(kDotsPerMeter);
  image.setDotsPerMeterY(kDotsPerMeter);
  {
    // The inner scope ends the painter before the conversion reads the pixels.
    QPainter painter(&image);
    if (painter.isActive()) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setRenderHint(QPainter::TextAntialiasing, true);
      const bool swapped = faceSwapEngine_ && faceSwapEngine_->processFrame(painter, frame);
      const double W = frame.width, H = frame.height;
      const double f = effects_.fontSizePercent * H / 100, m = 1.2 * f;
      if (!effects_.cityName.empty()) drawCityAndTime(painter, f, m);
      if (!effects_.displayName.empty() || !effects_.displayTitle.empty())
        drawNameBadge(painter, W, H, f, m, swapped);
      // A null image has height zero, and drawLogo divides by the height.
      if (!logoImage_.isNull()) drawLogo(painter, W, f, m);
      if (swapped) drawBanner(painter, W, H);
    }
  }
  return bgraToYUYV(frame);
}

// Two rows of equal width hang from a fixed top left corner, so a long text widens the box to the
// right. With f = 32.4, q is 6.48, r1 is 24.3 + 12.96 = 37.26 and r2 is 27.54 + 12.96 = 40.5; from
// y0 = 31.104 the rows meet at 68.364 and end at 108.864.
void OverlayRenderer::drawCityAndTime(QPainter& painter, double f, double m) const {
  QPaintDevice* device = painter.device();
  Line city = measure(QString::fromStdString(effects_.cityName).toUpper(), 0.75 * f, device);
  Line time = measure(QString::fromStdString(timeText()), 0.85 * f, device);
  const double p = 0.5 * f, q = 0.2 * f;
  const double r1 = 0.75 * f + 2 * q, r2 = 0.85 * f + 2 * q;  // from the font sizes, not the text
  const double b = std::max(2 * p + std::max(city.width, time.width), 4 * f);
  const double c = 0.15 * f;
  const double x = m, y0 = 0.8 * m, y1 = y0 + r1;

  painter.setPen(Qt::NoPen);
  QPainterPath cityRow;
  // The rectangle overlaps the rounded one. Under the default odd-even rule the overlap would be
  // left unfilled.
  cityRow.setFillRule(Qt::WindingFill);
  cityRow.addRoundedRect(QRectF(x, y0, b, r1), c, c);  // rounded top corners...
  cityRow.addRect(QRectF(x, y1 - c, b, c));            // ...square bottom ones
  painter.fillPath(cityRow, kRed);
  QPainterPath timeRow;
  timeRow.setFillRule(Qt::WindingFill);
  timeRow.addRoundedRect(QRectF(x, y1, b, r2), c, c);
  timeRow.addRect(QRectF(x, y1, b, c));
  painter.fillPath(timeRow, kDark);

  drawLine(painter, city, x + (b - city.width) / 2, y0 + q, Qt::white);
  drawLine(painter, time, x + (b - time.width) / 2, y1 + q, Qt::white);
}

// The badge is anchored at its bottom right, so longer texts push its left edge out and a second
// part pushes its top up. A missing part has height zero, which lets the other one take its place
// without a special case.
void OverlayRenderer::drawNameBadge(QPainter& painter, double width, double height, double f, double m,
                                    bool swapped) const {
  QPaintDevice* device = painter.device();
  const double p = 0.6 * f, q = 0.25 * f;
  std::optional<Line> name, title;
  if (!effects_.displayName.empty()) name = measure(QString::fromStdString(effects_.displayName), f, device);
  if (!effects_.displayTitle.empty())
    title = measure(QString::fromStdString(effects_.displayTitle), 0.7 * f, device);
  const double hn = name ? name->height + 2 * q : 0, ht = title ? title->height + 2 * q : 0;
  const double b = std::max(std::max(name ? name->width : 0, title ? title->width : 0) + 2 * p, 4 * f);
  // The same 0.06 sets the banner's height in drawBanner; change both together to keep the gap
  // between badge and banner.
  const double s = swapped ? 0.06 * height : 0;  // above the banner
  const double x = width - b - m, y = height - (hn + ht) - 0.8 * m - s;
  if (name) {
    painter.fillRect(QRectF(x, y, b, hn), kRed);
    drawLine(painter, *name, x + p, y + q, Qt::white);
  }
  if (title) {
    painter.fillRect(QRectF(x, y + hn, b, ht), Qt::white);
    drawLine(painter, *title, x + p, y + hn + q, Qt::black);
  }
}

void OverlayRenderer::drawLogo(QPainter& painter, double width, double f, double m) const {
  const double g = 2.5 * f;
  // The width follows the logo's own proportions: 20 × 10 pixels at f = 32.4 become 162 × 81.
  const double e = g * logoImage_.width() / logoImage_.height();
  const QRectF rect(width - e - m, 0.8 * m, e, g);
  // The shadow of this drawing only: the logo's silhouette scaled to the
  // rectangle, blurred, black at 40 %, one pixel right and one up.
  QImage scaled = logoImage_.scaled(std::max(1, qRound(e)), std::max(1, qRound(g)), Qt::IgnoreAspectRatio,
                                    Qt::SmoothTransformation);
  // Two blur passes of radius 3 spread the silhouette by up to 6 pixels, and this leaves 6 on each
  // side, so the soft edge is not cut off.
  QImage padded(scaled.width() + 4 * kShadowBlur, scaled.height() + 4 * kShadowBlur,
                QImage::Format_ARGB32_Premultiplied);
  padded.fill(Qt::transparent);
  {
    QPainter p(&padded);
    p.drawImage(2 * kShadowBlur, 2 * kShadowBlur, scaled);
  }
  QImage alpha = blurredAlpha(padded, kShadowBlur);
  QImage shadow(alpha.size(), QImage::Format_ARGB32_Premultiplied);
  shadow.fill(QColor(0, 0, 0, 102));  // black at alpha 0.4
  {
    QPainter p(&shadow);
    // DestinationIn scales the black fill by the blurred alpha: 102 stays where the mask is full,
    // and nothing where it is empty.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, alpha);
  }
  // Subtracting the 6 pixels of padding lines the silhouette up with the logo before the one-pixel
  // offset. The logo is drawn afterwards so that it covers its own shadow.
  painter.drawImage(QPointF(rect.x() + 1 - 2 * kShadowBlur, rect.y() - 1 - 2 * kShadowBlur), shadow);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(rect, logoImage_);
}

// At height 720 the strip is 43.2 pixels high and starts at 676.8, with the text at 23.76. A text
// wider than the frame gets a negative x and loses the same amount at both ends.
void OverlayRenderer::drawBanner(QPainter& painter, double width, double height) const {
  const double k = 0.06 * height;
  painter.fillRect(QRectF(0, height - k, width, k), kBannerRed);
  Line text = measure(QString::fromUtf8(kBannerText), 0.55 * k, painter.device());
  drawLine(painter, text, (width - text.width) / 2, height - k + (k - text.height) / 2, Qt::white);
}

}  // namespace halcyte
