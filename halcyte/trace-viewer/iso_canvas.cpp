/*
 * Paints the flow graph and turns mouse, wheel and pinch input into changes of the shared
 * IsoFlowState. Painting maps canvas units to the view once, then draws grid, connections and
 * buildings in that order, so later layers cover earlier ones. Input handlers alter the state and
 * then call changed(), which schedules a repaint and tells the owner. A press stays undecided
 * until the pointer passes the drag threshold or the button is released. Clicks are mapped back
 * through the same view transform that painting uses, so the two must stay in step.
 */
#include "halcyte/trace-viewer/iso_canvas.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <cmath>
#include <numbers>

#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

constexpr double kArrowLength = 8;
// Degrees of wheel rotation per notch.
constexpr double kDegreesPerNotch = 15;

QPointF qt(IsoPoint p) { return {p.x, p.y}; }

QPolygonF polygon(std::initializer_list<IsoPoint> points) {
  QPolygonF result;
  for (auto p : points) result << qt(p);
  return result;
}

// Qt's default square caps would lengthen every dash by the pen width, and its default bevel joins
// would cut off the corners of the outlines.
QPen pen(QColor color, double width) {
  QPen result(color, width);
  result.setCapStyle(Qt::FlatCap);
  result.setJoinStyle(Qt::MiterJoin);
  result.setMiterLimit(10);
  return result;
}

enum class Anchor { bottomCentre, leftCentre };

// QPainter places text by its baseline, so both anchors are converted to one. For bottomCentre the
// descent is taken off, which puts the lowest part of the text at `at`. For leftCentre with ascent
// 8 and descent 2 the baseline lies 3 below `at`, so the text spans 5 above to 5 below.
void drawText(QPainter& painter, const QString& text, const QFont& font, QColor color, QPointF at, Anchor anchor) {
  QFontMetricsF metrics(font);
  double width = metrics.horizontalAdvance(text);
  QPointF baseline = anchor == Anchor::bottomCentre
                         ? QPointF(at.x() - width / 2, at.y() - metrics.descent())
                         : QPointF(at.x(), at.y() + (metrics.ascent() - metrics.descent()) / 2);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(baseline, text);
}

bool containsIgnoringCase(const std::string& text, const QString& needle) {
  return QString::fromStdString(text).contains(needle, Qt::CaseInsensitive);
}

// Every tile outlined in white at 0.03: an edge between two tiles is
// stroked twice, so it is drawn once at the opacity of two strokes.
void drawGrid(QPainter& painter, const IsoFlowState& state, const IsoRect& visible) {
  // Two strokes at 0.03 let 0.97 * 0.97 of the background through, so `twice` is 0.0591.
  constexpr double opacity = 0.03, twice = 1 - (1 - opacity) * (1 - opacity);
  const QPen border = pen(withOpacity(Qt::white, opacity), 0.5), inner = pen(withOpacity(Qt::white, twice), 0.5);
  for (const auto& line : visibleGridLines(IsoGridRange::of(state.layout().buildings), IsoCanvas::kProjection, visible)) {
    painter.setPen(line.inner ? inner : border);
    painter.drawLine(qt(line.from), qt(line.to));
  }
}

// Tests the bounding box of the line, padded by the arrow length so that a head reaching into the
// view still counts. The test is coarse: a diagonal line that misses the view is still painted
// when its box overlaps it.
bool connectionMeets(const IsoConnection& connection, const IsoRect& visible) {
  const auto& iso = IsoCanvas::kProjection;
  IsoPoint a = iso.gridPoint(connection.fromX, connection.fromY), b = iso.gridPoint(connection.toX, connection.toY);
  IsoRect reach{std::min(a.x, b.x) - kArrowLength, std::min(a.y, b.y) - kArrowLength,
                std::max(a.x, b.x) + kArrowLength, std::max(a.y, b.y) + kArrowLength};
  return reach.intersects(visible);
}

// paint() sets `dimmed` just for buildings that fail a search, so it excludes `highlighted`;
// `selected` and `pinned` are independent of both.
struct BuildingFlags {
  bool selected = false, dimmed = false, highlighted = false, pinned = false;
};

void drawBuilding(QPainter& painter, const IsoBuilding& building, const BuildingFlags& flags, const QPalette& palette) {
  const auto& iso = IsoCanvas::kProjection;
  auto shape = IsoBuildingShape::of(building, iso);
  // Multiplies the opacity of the body and its lines: a wall at 0.6 drops to 0.09 when dimmed.
  double d = flags.dimmed ? 0.15 : 1.0;
  QColor c = traceColor(building.color(), palette);
  QColor outline = withOpacity(Qt::black, 0.15 * d);

  painter.setPen(Qt::NoPen);
  painter.setBrush(withOpacity(Qt::black, 0.3 * d));
  // The shadow is the footprint moved right and down. It is drawn first so that the walls cover
  // the part beneath them.
  painter.drawPolygon(polygon({shape.front, shape.right, shape.back, shape.left}).translated(4, 3));
  auto face = [&](QPolygonF points, double fill, QColor stroke) {
    painter.setBrush(withOpacity(c, fill * d));
    painter.setPen(pen(stroke, 0.5));
    painter.drawPolygon(points);
  };
  // One colour at three opacities gives the shading: the right wall at 0.6, the left at 0.4 and
  // the roof strongest at 0.85.
  face(polygon({shape.front, shape.right, shape.rightTop, shape.frontTop}), 0.6, outline);
  face(polygon({shape.front, shape.left, shape.leftTop, shape.frontTop}), 0.4, outline);
  face(polygon({shape.frontTop, shape.rightTop, shape.backTop, shape.leftTop}), 0.85,
       withOpacity(Qt::white, 0.2 * d));

  if (!building.subRequests.empty()) {
    painter.setPen(pen(withOpacity(Qt::white, 0.15 * d), 0.5));
    // Starts at 1 and stops short of floors() because the walls' own outlines already mark the
    // ground and the roof: four floors give three lines.
    for (int k = 1; k < building.floors(); ++k) {
      double rise = k * iso.floorHeight;
      QPointF front(shape.front.x, shape.front.y - rise);
      painter.drawLine(front, QPointF(shape.right.x, shape.right.y - rise));
      painter.drawLine(front, QPointF(shape.left.x, shape.left.y - rise));
    }
  }

  QPolygonF silhouette = polygon({shape.frontTop, shape.rightTop, shape.right, shape.front, shape.left, shape.leftTop});
  // The brush still holds the roof's fill, which would otherwise be painted over the walls.
  painter.setBrush(Qt::NoBrush);
  if (flags.selected) {
    painter.setPen(pen(withOpacity(Qt::white, 0.8), 2));
    painter.drawPolygon(silhouette);
  }
  // Drawn after the selection and slightly wider, so yellow dominates when a selected building
  // also matches the search.
  if (flags.highlighted) {
    painter.setPen(pen(withOpacity(traceColor(NamedColor::yellow, palette), 0.9), 2.5));
    painter.drawPolygon(silhouette);
  }

  // Text is left out for dimmed buildings. The rest stacks upwards from the front top corner: the
  // count at 1, the label at 10 and the start mark at 20 units above it.
  if (!flags.dimmed) {
    double x = shape.front.x, top = shape.frontTop.y;
    drawText(painter, QString::fromStdString(building.displayLabel), traceFont(8, QFont::Medium, true), Qt::white,
             {x, top - 10}, Anchor::bottomCentre);
    if (!building.subRequests.empty()) {
      drawText(painter, QString::number(building.subRequests.size()), traceFont(7, QFont::Bold),
               withOpacity(Qt::white, 0.7), {x, top - 1}, Anchor::bottomCentre);
    }
    if (building.isPost()) {
      drawText(painter, QStringLiteral("POST"), traceFont(6, QFont::Black, true),
               traceColor(NamedColor::orange, palette), {shape.rightTop.x + 2, shape.rightTop.y}, Anchor::leftCentre);
    }
    if (building.isStart) {
      drawText(painter, QStringLiteral("▶ START"), traceFont(7, QFont::Bold), traceColor(NamedColor::green, palette),
               {x, top - 20}, Anchor::bottomCentre);
    }
  }
  // Outside the dimmed test and without the opacity factor, so pins stay in full colour during a
  // search.
  if (flags.pinned) {
    // A bundled pin: a colour emoji font is not certain to be installed.
    constexpr double size = 14;
    // The middle of the icon's lower edge; the square extends 14 units up from here.
    QPointF bottom(shape.rightTop.x + 8, shape.frontTop.y - shape.height - 6);
    Symbols::paint(painter, QStringLiteral("mappin"), QRectF(bottom.x() - size / 2, bottom.y() - size, size, size),
                   traceColor(NamedColor::red, palette));
  }
}

void drawSubRequestParticles(QPainter& painter, const IsoBuilding& building, const QPalette& palette) {
  IsoPoint base = IsoCanvas::kProjection.gridPoint(building.gridX, building.gridY);
  painter.setPen(Qt::NoPen);
  // The minimum is taken before narrowing to int, so a huge list cannot overflow. The number on
  // the building still gives the full count.
  int count = static_cast<int>(std::min<std::size_t>(building.subRequests.size(), kMaxParticles));
  for (int i = 0; i < count; ++i) {
    const auto& request = *building.subRequests[static_cast<std::size_t>(i)];
    QString method = QString::fromStdString(request.method).toUpper();
    // Writes are larger and orange whatever their MIME type; other methods take the colour of
    // their type.
    bool write = method == "POST" || method == "PUT";
    double diameter = write ? 3.5 : 2;
    QColor color = traceColor(write ? NamedColor::orange : isoMimeColor(request.mimeType), palette);
    painter.setBrush(withOpacity(color, 0.5));
    IsoPoint centre = particleCentre(base, i);
    painter.drawEllipse(QPointF(centre.x, centre.y), diameter / 2, diameter / 2);
  }
}

}  // namespace

void drawIsoConnection(QPainter& painter, const IsoConnection& connection, const QPalette& palette) {
  const auto& iso = IsoCanvas::kProjection;
  IsoPoint a = iso.gridPoint(connection.fromX, connection.fromY), b = iso.gridPoint(connection.toX, connection.toY);
  QColor color = traceColor(connection.isRedirect ? NamedColor::purple : NamedColor::cyan, palette);
  QPen line = pen(withOpacity(color, 0.4), 2);
  // Qt counts a dash pattern in pen widths: 6 on and 4 off at width 2.
  if (connection.isRedirect) line.setDashPattern({3, 2});
  painter.setPen(line);
  painter.drawLine(qt(a), qt(b));
  double angle = std::atan2(b.y - a.y, b.x - a.x);
  // A fresh solid pen, so a redirect's dash pattern does not carry over to the short strokes of
  // the head.
  painter.setPen(pen(withOpacity(color, 0.6), 1.5));
  for (double side : {-std::numbers::pi / 6, std::numbers::pi / 6}) {
    // Steps back from the target along the line's direction turned by 30 degrees to either side.
    // For a line pointing right the strokes end about 6.9 to the left of the target and 4 above
    // and below it.
    painter.drawLine(qt(b), QPointF(b.x - kArrowLength * std::cos(angle + side), b.y - kArrowLength * std::sin(angle + side)));
  }
}

// The first match wins, so the order matters: "image/svg+xml" is green as an image and does not
// reach the xml test. Matching is case-sensitive, and a missing type falls through to secondary.
NamedColor isoMimeColor(const std::optional<std::string>& mimeType) {
  // The conditional yields a temporary string in both cases; binding it to a const reference keeps
  // it alive until the function returns.
  const std::string& mime = mimeType ? *mimeType : std::string();
  auto has = [&](const char* part) { return mime.find(part) != std::string::npos; };
  if (has("javascript")) return NamedColor::yellow;
  if (has("css")) return NamedColor::cyan;
  if (has("image")) return NamedColor::green;
  if (has("font")) return NamedColor::gray;
  if (has("json") || has("xml")) return NamedColor::mint;
  return NamedColor::secondary;
}

IsoCanvas::IsoCanvas(IsoFlowState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setAttribute(Qt::WA_AcceptTouchEvents, false);
  // Without tracking, move events arrive only while a button is held, which is all that dragging
  // needs.
  setMouseTracking(false);
}

// Static and taking the state as const, so it can paint onto any painter without a widget.
// Translating before scaling puts a canvas point p at origin + zoom * p, and pen widths and text
// grow with the zoom as well.
void IsoCanvas::paint(QPainter& painter, const IsoFlowState& state, QSizeF size, const QPalette& palette) {
  IsoViewTransform view{size.width(), size.height(), state.offsetX(), state.offsetY(), state.zoom()};
  IsoRect visible = view.visibleCanvas();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  IsoPoint origin = view.origin();
  painter.translate(origin.x, origin.y);
  painter.scale(state.zoom(), state.zoom());

  const auto& layout = state.layout();
  drawGrid(painter, state, visible);
  for (const auto& connection : layout.connections)
    if (connectionMeets(connection, visible)) drawIsoConnection(painter, connection, palette);

  QString search = QString::fromStdString(state.searchText());
  // Buildings overlap on screen, so they are visited in painter's order instead of layout order.
  for (std::size_t index : paintersOrder(layout.buildings)) {
    const auto& building = layout.buildings[index];
    if (!IsoBuildingShape::of(building, kProjection).bounds().intersects(visible)) continue;
    BuildingFlags flags;
    // Compares ids, so buildings sharing an id are outlined together.
    flags.selected = state.selectedBuilding() == building.id;
    // The empty check comes first because every string contains the empty string, which would
    // highlight the whole graph.
    flags.highlighted = !search.isEmpty() && (containsIgnoringCase(building.url, search) ||
                                              containsIgnoringCase(building.hostname, search));
    flags.dimmed = !search.isEmpty() && !flags.highlighted;
    flags.pinned = state.pinnedBuildings().count(building.id) > 0;
    drawBuilding(painter, building, flags, palette);
    if (!flags.dimmed) drawSubRequestParticles(painter, building, palette);
  }
  painter.restore();
}

void IsoCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, state_, size(), palette());
}

// update() only queues a repaint, so several changes in quick succession can share one paint.
void IsoCanvas::changed() {
  update();
  if (onStateChanged) onStateChanged();
}

void IsoCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressedAt_ = event->position();
  dragging_ = false;
}

void IsoCanvas::mouseMoveEvent(QMouseEvent* event) {
  if (!pressedAt_) return QWidget::mouseMoveEvent(event);
  QPointF translation = event->position() - *pressedAt_;
  if (!dragging_) {
    // Movement below the threshold is ignored, so a slightly shaky click still selects.
    if (std::hypot(translation.x(), translation.y()) < kDragThreshold) return;
    dragging_ = true;
    // Records the starting offset that dragChanged adds to, so it must come before the first
    // update.
    state_.beginDrag();
  }
  // The translation is measured from the press, not from where the threshold was crossed. A first
  // move of (6, 8) has length 10 and pans by the full (6, 8), keeping the grabbed point under the
  // pointer.
  state_.dragChanged(translation.x(), translation.y());
  changed();
}

void IsoCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressedAt_) return QWidget::mouseReleaseEvent(event);
  // Kept before the reset below. Once a drag has begun, its release does not select, even if the
  // pointer came back to where it started.
  bool wasDrag = dragging_;
  pressedAt_.reset();
  dragging_ = false;
  if (wasDrag) return;
  IsoViewTransform view{static_cast<double>(width()), static_cast<double>(height()), state_.offsetX(),
                        state_.offsetY(), state_.zoom()};
  IsoPoint at = view.toCanvas({event->position().x(), event->position().y()});
  auto hit = hitTest(state_.layout().buildings, kProjection, at);
  // A click on empty ground clears the selection.
  state_.setSelectedBuilding(hit ? std::optional(state_.layout().buildings[*hit].id) : std::nullopt);
  changed();
}

void IsoCanvas::wheelEvent(QWheelEvent* event) {
  // Touchpads deliver pinches as native gestures where the platform can;
  // elsewhere Ctrl+wheel zooms.
  if (!(event->modifiers() & Qt::ControlModifier)) return QWidget::wheelEvent(event);
  // Qt reports the wheel in eighths of a degree: a delta of 120 is 15 degrees, or one notch, and a
  // fine wheel sending 30 gives 0.25.
  double notches = event->angleDelta().y() / 8.0 / kDegreesPerNotch;
  if (notches == 0) return;
  state_.wheelZoom(notches);
  event->accept();
  changed();
}

bool IsoCanvas::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
      case Qt::BeginNativeGesture:
        state_.beginPinch();
        // The running product must restart at 1 with each pinch, as the state measures from the
        // zoom saved by beginPinch.
        pinchMagnification_ = 1;
        return true;
      case Qt::ZoomNativeGesture:
        // Each event carries the change since the previous one; the total
        // since the start is their product.
        pinchMagnification_ *= 1 + gesture->value();
        // Two events of 0.1 pass 1.1 and then 1.21, not 1.2.
        state_.pinchChanged(pinchMagnification_);
        changed();
        return true;
      case Qt::EndNativeGesture:
        // Nothing is left to do, since each zoom event was applied as it arrived.
        return true;
      default:
        break;
    }
  }
  return QWidget::event(event);
}

}  // namespace halcyte
