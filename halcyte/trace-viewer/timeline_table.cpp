/*
 * Shows the filtered events as a painted table and keeps the list's selection in step with the
 * shared TraceViewModel. TimelineColumns::layout supplies the geometry to both the header and the
 * delegate, so a column is moved in one place. TimelineModel stores no rows but reads the current
 * snapshot on each call. A click travels through currentChanged to setSelectedEventID, and changes
 * come back through the observer. syncing_ is set while the table itself moves the selection, so
 * that such moves are not reported as clicks.
 */
#include "halcyte/trace-viewer/timeline_table.h"

#include <QEvent>
#include <QFrame>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/bar_geometry.h"
#include "halcyte/trace-viewer/trace_badges.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_formatting.h"
#include "halcyte/trace-viewer/trace_palette.h"

namespace halcyte {
namespace {

// Shortens the text to the cell's width before drawing, measured with the same font, so long
// values end in an ellipsis instead of running into the next column. The caller gives the
// horizontal alignment; the vertical one is always centred.
void drawText(QPainter& painter, const QRectF& cell, const QString& text, const QFont& font, const QColor& color,
              Qt::Alignment alignment, Qt::TextElideMode elide = Qt::ElideRight) {
  painter.setFont(font);
  painter.setPen(color);
  QString shown = QFontMetricsF(font).elidedText(text, elide, cell.width());
  painter.drawText(cell, alignment | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  painter.fillPath(path, color);
}

// The column header: nine labels on the window colour, laid out over the
// rows' width so that they stay above their columns when the list shows its
// scroll bar.
class TimelineHeader final : public QWidget {
 public:
  explicit TimelineHeader(QWidget* parent) : QWidget(parent) {
    setFixedHeight(QFontMetrics(traceFont(10, QFont::Medium)).height() + 10);
  }
  // Call this once the list exists. The header repaints when the viewport is resized, which also
  // happens when a scroll bar appears while the header's own width stays the same.
  void followRows(QWidget* viewport) {
    rows_ = viewport;
    rows_->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == rows_ && event->type() == QEvent::Resize) update();
    // The filter just watches: returning false lets the viewport handle its own resize.
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), withOpacity(palette().color(QPalette::Window), 0.6));
    const char* labels[] = {"Time", "Method", "Host", "URL", "Status", "Waterfall", "Duration", "Type", "Page"};
    const Qt::Alignment alignments[] = {Qt::AlignLeft, Qt::AlignLeft,    Qt::AlignLeft,  Qt::AlignLeft, Qt::AlignHCenter,
                                        Qt::AlignLeft, Qt::AlignRight, Qt::AlignHCenter, Qt::AlignLeft};
    // Until followRows is called, or after the viewport is destroyed and the QPointer has become
    // null, the header's own width serves instead.
    auto cells = TimelineColumns::layout(rows_ ? rows_->width() : width());
    QFont font = traceFont(10, QFont::Medium);
    QColor color = traceColor(NamedColor::secondary, palette());
    for (int i = 0; i < 9; ++i) {
      drawText(painter, QRectF(cells[i].x, 0, cells[i].width, height()), viewerText(labels[i]), font, color,
               alignments[i]);
    }
  }

 private:
  QPointer<QWidget> rows_;
};

}  // namespace

// The URL column takes whatever the others leave. They add up to 614, so a 900-point row gives it
// 900 - 20 - 614 = 266, from x = 244 to 510, and the page column ends at 890, just before the
// right padding. Below 754 points the URL stays at its minimum of 120, so the cells no longer
// depend on the width and run past the row's edge.
std::array<TimelineColumns::Cell, 9> TimelineColumns::layout(double width) {
  const double fixed = time + method + host + status + waterfall + duration + type + page;
  double url = std::max(minURL, width - 2 * padding - fixed);
  const double widths[9] = {time, method, host, url, status, waterfall, duration, type, page};
  std::array<Cell, 9> cells{};
  double x = padding;
  for (int i = 0; i < 9; ++i) {
    cells[i] = {x, widths[i]};
    x += widths[i];
  }
  return cells;
}

// ---- TimelineModel ----

TimelineModel::TimelineModel(TraceViewModel& model, QObject* parent) : QAbstractListModel(parent), model_(model) {}

int TimelineModel::rowCount(const QModelIndex& parent) const {
  // A list has no nested rows, so a valid parent must report none.
  return parent.isValid() ? 0 : static_cast<int>(model_.snapshot().filteredEvents.size());
}

const TraceEvent* TimelineModel::eventAt(int row) const {
  const auto& events = model_.snapshot().filteredEvents;
  // Null for a row outside the snapshot; data and paint both rely on this instead of checking
  // bounds themselves.
  return row >= 0 && static_cast<std::size_t>(row) < events.size() ? events[static_cast<std::size_t>(row)] : nullptr;
}

QVariant TimelineModel::data(const QModelIndex& index, int role) const {
  const TraceEvent* event = eventAt(index.row());
  if (!event) return {};
  if (role == eventIDRole) return qs(event->id);
  if (role == Qt::ToolTipRole) return qs(event->url);
  if (role == Qt::DisplayRole) return qs(event->url);
  return {};
}

// There is no row data to replace, since reads go straight to the snapshot; the reset just makes
// the views ask again. It also drops their current index and selection, which is why
// TimelineTable::refresh restores the selection afterwards.
void TimelineModel::refresh() {
  beginResetModel();
  endResetModel();
}

// ---- TimelineDelegate ----

QSize TimelineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {static_cast<int>(TimelineColumns::fullWidth()), rowHeight};
}

void TimelineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The cast holds only while the list is connected directly to a TimelineModel. With a proxy
  // model in between, index.model() would be another type.
  auto* model = static_cast<const TimelineModel*>(index.model());
  const TraceEvent* event = model->eventAt(index.row());
  if (!event) return;
  const TraceViewModel& view = model->viewModel();
  const TimeRange range = view.snapshot().timeRange;
  Brand::Scheme scheme = Brand::schemeOf(option.palette);
  auto color = [scheme](NamedColor named) { return traceColor(named, scheme); };

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QRectF row = option.rect;
  // Selection is read from the view model by id, not from option.state, so a change of the
  // selected id needs a repaint of the viewport to show.
  bool selected = view.selectedEventID() == event->id;
  // One tint at most: selection wins over the error tint, and that over the striping of odd rows.
  if (selected) {
    painter->fillRect(row, withOpacity(color(NamedColor::accent), 0.15));
  } else if (event->errorText) {
    painter->fillRect(row, withOpacity(color(NamedColor::red), 0.04));
  } else if (index.row() % 2 == 1) {
    painter->fillRect(row, withOpacity(color(NamedColor::primary), 0.02));
  }

  auto cells = TimelineColumns::layout(row.width());
  // Cells are inset by 4 points above and below, which leaves 16 of a 24-point row.
  auto cell = [&](int i) { return QRectF(row.left() + cells[i].x, row.top() + 4, cells[i].width, row.height() - 8); };

  drawText(*painter, cell(0), qs(relativeTimeText(event->timestamp - range.start)), traceFont(11, QFont::Normal, true),
           color(NamedColor::secondary), Qt::AlignLeft);
  paintMethodBadge(*painter, cell(1), Qt::AlignLeft, event->method, scheme);
  drawText(*painter, cell(2).adjusted(0, 0, -4, 0), qs(hostDisplay(*event)), traceFont(10),
           color(NamedColor::secondary), Qt::AlignLeft);
  drawText(*painter, cell(3).adjusted(0, 0, -6, 0), qs(pathDisplay(event->url)), traceFont(11),
           color(NamedColor::primary), Qt::AlignLeft, Qt::ElideMiddle);
  paintStatusBadge(*painter, cell(4), Qt::AlignHCenter, event->statusCode, event->errorText, scheme);

  QRectF bar = cell(5);
  // The track and the bar share the row's centre line. For a row starting at y = 0 the centre is
  // 12, so the 3-point track spans 10.5 to 13.5 and the 6-point bar over it 9 to 15.
  bar = QRectF(bar.left(), bar.center().y() - 7, bar.width(), 14);
  fillRounded(*painter, QRectF(bar.left(), bar.center().y() - 1.5, bar.width(), 3), 1,
              withOpacity(color(NamedColor::quaternary), 0.3));
  double total = range.end - range.start;
  BarPlacement placement =
      waterfallPlacement(event->timestamp - range.start, event->duration.value_or(0.01), total, bar.width());
  fillRounded(*painter, QRectF(bar.left() + placement.x, bar.center().y() - 3, placement.width, 6), 2,
              withOpacity(color(statusColor(event->statusCode, event->errorText)), 0.7));

  drawText(*painter, cell(6), qs(durationCellText(event->duration)), traceFont(10, QFont::Normal, true),
           color(NamedColor::secondary), Qt::AlignRight);
  paintMIMEBadge(*painter, cell(7), Qt::AlignHCenter, event->mimeType, scheme);
  drawText(*painter, cell(8).adjusted(4, 0, 0, 0), qs(pageDisplay(event->documentUrl)), traceFont(10),
           color(NamedColor::quaternary), Qt::AlignLeft, Qt::ElideMiddle);
  painter->restore();
}

// ---- TimelineTable ----

TimelineTable::TimelineTable(TraceViewModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new TimelineHeader(this);
  column->addWidget(header);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
  column->addWidget(divider);

  listModel_ = new TimelineModel(model_, this);
  list_ = new QListView(this);
  list_->setModel(listModel_);
  list_->setItemDelegate(new TimelineDelegate(list_));
  // Lets the list reuse one size for all rows, which is valid because the delegate's sizeHint
  // ignores the index.
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setAttribute(Qt::WA_MacShowFocusRect, false);
  list_->viewport()->setAutoFillBackground(false);
  list_->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  column->addWidget(list_, 1);
  header->followRows(list_->viewport());
  setMinimumWidth(520);

  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    // Skips changes made by the table itself and the loss of a current row, so neither alters the
    // model's selected id.
    if (syncing_ || !current.isValid()) return;
    model_.setSelectedEventID(current.data(TimelineModel::eventIDRole).toString().toStdString());
  });
  model_.addObserver([this](TraceViewModel::Change change) {
    // New filters change the rows and need a full reset; a new selection leaves the rows alone, so
    // moving the current index and repainting is enough.
    if (change == TraceViewModel::Change::filters) {
      refresh();
    } else if (change == TraceViewModel::Change::selection) {
      followSelection();
      list_->viewport()->update();
    }
  });
}

// The list is a child widget, deleted by the QWidget base after this class's own members are gone.
// The handler uses those members, so it has to be disconnected here.
TimelineTable::~TimelineTable() {
  // Tearing the list down must not select anything.
  list_->selectionModel()->disconnect(this);
}

void TimelineTable::refresh() {
  syncing_ = true;
  listModel_->refresh();
  // Cleared before followSelection, which sets and clears the flag itself; it is a plain bool and
  // does not nest.
  syncing_ = false;
  followSelection();
}

// Selects the first row whose id matches the model's. When nothing is selected or the filter hides
// the event, the list's selection is cleared but the model keeps its id, so the row is selected
// again once a later filter shows it.
void TimelineTable::followSelection() {
  syncing_ = true;
  const auto& id = model_.selectedEventID();
  const auto& events = model_.snapshot().filteredEvents;
  QModelIndex target;
  if (id) {
    for (std::size_t row = 0; row < events.size(); ++row) {
      if (events[row]->id == *id) {
        target = listModel_->index(static_cast<int>(row));
        break;
      }
    }
  }
  if (target.isValid()) {
    list_->selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
  } else {
    list_->selectionModel()->clear();
  }
  syncing_ = false;
}

}  // namespace halcyte
