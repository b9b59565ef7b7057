/*
 * Measures and paints the method, status and content badges. For each kind a helper turns the
 * input into text and a font, a size function measures that, and a paint function builds the same
 * description again, places it in the cell and draws it, so the measured and drawn sizes agree.
 * The widgets hold only the badge's inputs and pass sizeHint and paintEvent on to these same
 * functions, so a badge in a row and one in the detail pane look alike.
 */
#include "halcyte/trace-viewer/trace_badges.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "SandboxEngine/matching/unicode_text.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Starts from the left edge and lets a centre or right flag replace x; vertical flags are ignored.
// In a cell from 0 to 100, a badge 40 wide lands at 0, 30 or 60. A badge larger than the cell is
// neither shrunk nor clipped here.
QRectF placed(const QRectF& cell, QSizeF size, Qt::Alignment alignment) {
  double x = cell.left();
  if (alignment & Qt::AlignHCenter) x = cell.center().x() - size.width() / 2;
  if (alignment & Qt::AlignRight) x = cell.right() - size.width();
  return QRectF(QPointF(x, cell.center().y() - size.height() / 2), size);
}

void traceBadgesFillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}

// The pill of a method or content badge: text on its colour.
struct Pill {
  QString text;
  QFont font;
  // Padding is per side, so pillSize adds it twice: a method text 20 wide gives a pill of 20 + 2 *
  // 5 = 30.
  double padX, padY, radius;
};

QSizeF pillSize(const Pill& pill) {
  QFontMetricsF metrics(pill.font);
  return {metrics.horizontalAdvance(pill.text) + 2 * pill.padX, metrics.height() + 2 * pill.padY};
}

void paintPill(QPainter& painter, const QRectF& rect, const Pill& pill, const QColor& background, const QColor& ink) {
  traceBadgesFillRounded(painter, rect, pill.radius, background);
  painter.setFont(pill.font);
  painter.setPen(ink);
  painter.drawText(rect, Qt::AlignCenter, pill.text);
}

// Upper-cased just as methodColor does before it compares, so "get" shows as GET and still gets
// the colour of GET.
Pill methodPill(std::string_view method) {
  return {q(unicode::uppercased(method)), traceFont(9, QFont::Bold, true), 5, 2, 3};
}

Pill mimePill(const std::optional<std::string>& mimeType) {
  return {q(MIMECategory::from(mimeType).label()), traceFont(8, QFont::Medium, true), 3, 1, 2};
}

// The status badge's content: a code, the error mark, or a dash.
struct StatusLook {
  QString text;
  QFont font = traceFont(10, QFont::Medium, true);
  bool symbol = false;
  // Makes paintStatusBadge use the fainter quaternary colour instead of asking statusColor.
  bool dash = false;
};

// The code wins over the error: code 200 with an error text shows "200" and no symbol. The error
// text itself is not shown, only that there is one.
StatusLook statusLook(const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText) {
  StatusLook look;
  if (code) {
    look.text = QString::number(*code);
  } else if (errorText) {
    look.text = QStringLiteral("ERR");
    look.symbol = true;
  } else {
    look.text = QStringLiteral("—");
    look.font = traceFont(10, QFont::Normal, true);
    look.dash = true;
  }
  return look;
}

// Used for both measuring and painting. The gap of 2 after the symbol is written out in both
// places and has to stay equal there.
constexpr double kStatusSymbolSize = 9;

}  // namespace

QSizeF methodBadgeSize(std::string_view method) { return pillSize(methodPill(method)); }

QSizeF mimeBadgeSize(const std::optional<std::string>& mimeType) { return pillSize(mimePill(mimeType)); }

QSizeF statusBadgeSize(const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText) {
  StatusLook look = statusLook(code, errorText);
  QFontMetricsF metrics(look.font);
  // An error text 18 wide gives 18 + 9 + 2 = 29; a code or the dash takes its text width alone.
  double width = metrics.horizontalAdvance(look.text) + (look.symbol ? kStatusSymbolSize + 2 : 0);
  return {width, metrics.height()};
}

void paintMethodBadge(QPainter& painter, const QRectF& cell, Qt::Alignment alignment, std::string_view method,
                      Brand::Scheme scheme) {
  Pill pill = methodPill(method);
  QColor color = traceColor(methodColor(method), scheme);
  paintPill(painter, placed(cell, pillSize(pill), alignment), pill, withOpacity(color, 0.85), Qt::white);
}

void paintMIMEBadge(QPainter& painter, const QRectF& cell, Qt::Alignment alignment,
                    const std::optional<std::string>& mimeType, Brand::Scheme scheme) {
  Pill pill = mimePill(mimeType);
  QColor color = traceColor(MIMECategory::from(mimeType).color(), scheme);
  // The category colour serves twice, as a faint fill and as the ink, whereas the method pill has
  // a strong fill under white text.
  paintPill(painter, placed(cell, pillSize(pill), alignment), pill, withOpacity(color, 0.1), color);
}

void paintStatusBadge(QPainter& painter, const QRectF& cell, Qt::Alignment alignment,
                      const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText,
                      Brand::Scheme scheme) {
  StatusLook look = statusLook(code, errorText);
  QRectF rect = placed(cell, statusBadgeSize(code, errorText), alignment);
  QColor color = traceColor(look.dash ? NamedColor::quaternary : statusColor(code, errorText), scheme);
  if (look.symbol) {
    QRectF symbol(rect.left(), rect.center().y() - kStatusSymbolSize / 2, kStatusSymbolSize, kStatusSymbolSize);
    Symbols::paint(painter, QStringLiteral("exclamationmark.triangle.fill"), symbol, color);
    // Moves the left edge past the symbol and its gap, which leaves just the text width that
    // statusBadgeSize counted.
    rect.setLeft(symbol.right() + 2);
  }
  painter.setFont(look.font);
  painter.setPen(color);
  painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, look.text);
}

MethodBadge::MethodBadge(std::string method, QWidget* parent) : QWidget(parent), method_(std::move(method)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// toSize rounds to the nearest integer and may round down, so one more pixel keeps the text from
// being cut: 12.4 becomes 12, then 13.
QSize MethodBadge::sizeHint() const { return methodBadgeSize(method_).toSize() + QSize(1, 1); }

void MethodBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The scheme is read from the palette on each paint, so a repaint after a switch between light
  // and dark uses the new colours.
  paintMethodBadge(painter, rect(), Qt::AlignLeft, method_, Brand::schemeOf(palette()));
}

StatusBadge::StatusBadge(std::optional<std::int64_t> code, std::optional<std::string> errorText, QWidget* parent)
    : QWidget(parent), code_(code), errorText_(std::move(errorText)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize StatusBadge::sizeHint() const { return statusBadgeSize(code_, errorText_).toSize() + QSize(1, 1); }

void StatusBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintStatusBadge(painter, rect(), Qt::AlignLeft, code_, errorText_, Brand::schemeOf(palette()));
}

MIMEBadge::MIMEBadge(std::optional<std::string> mimeType, QWidget* parent)
    : QWidget(parent), mimeType_(std::move(mimeType)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The badge shows only the category's short label, so the tooltip carries the full type. Without
  // a type the label reads "Other" while the tooltip reads "Unknown".
  setToolTip(mimeType_ ? q(*mimeType_) : viewerText("Unknown"));
}

QSize MIMEBadge::sizeHint() const { return mimeBadgeSize(mimeType_).toSize() + QSize(1, 1); }

void MIMEBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintMIMEBadge(painter, rect(), Qt::AlignLeft, mimeType_, Brand::schemeOf(palette()));
}

}  // namespace halcyte
