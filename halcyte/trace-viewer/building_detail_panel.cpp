/*
 * Shows one page of the flow graph as a strip of fixed height, with its summary on the left and
 * its requests on the right. The constructor builds the widgets once, and each setBuilding call
 * refills or hides them. The request list is not copied: the model keeps a pointer to the
 * building's vector, and the row delegate reads events through the model while painting. That
 * vector must therefore stay alive and unchanged until the next setBuilding call. The text getters
 * read back what the labels currently show.
 */
#include "halcyte/trace-viewer/building_detail_panel.h"

#include <QAbstractListModel>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <unordered_map>

#include "halcyte/trace-viewer/trace_formatting.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {

// The building's sub-requests, read in place: the rows are painted by the
// delegate below, so the model only counts them.
class SubRequestListModel final : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // Dereferences requests at once, so it must not be null. The begin and end calls make the
  // attached view drop what it knew of the old rows.
  void reset(const std::vector<const TraceEvent*>* requests) {
    beginResetModel();
    requests_ = requests;
    // A row is shaded by the position of the first sub-request with its id.
    shaded_.assign(requests->size(), false);
    // The keys are views of the events' ids, which is enough because the map lives only for this
    // call.
    std::unordered_map<std::string_view, std::size_t> first;
    // try_emplace keeps the index already stored for a repeated id, so rows sharing an id share a
    // shade. Ids a, b, a, c give first positions 0, 1, 0, 3, and so plain, shaded, plain, shaded.
    for (std::size_t i = 0; i < requests->size(); ++i)
      shaded_[i] = first.try_emplace((*requests)[i]->id, i).first->second % 2 == 1;
    endResetModel();
  }
  // Gives null before the first reset and for a row out of range, including the -1 of an invalid
  // index; callers test for it.
  const TraceEvent* at(int row) const {
    return requests_ && row >= 0 && static_cast<std::size_t>(row) < requests_->size() ? (*requests_)[row] : nullptr;
  }
  // The at() check also guards the index into shaded_, which reset() keeps as long as the list.
  bool shaded(int row) const { return at(row) && shaded_[static_cast<std::size_t>(row)]; }

  // A valid parent means the children of a row, and a flat list has none.
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() || !requests_ ? 0 : static_cast<int>(requests_->size());
  }
  // Supplies text for assistive tools only, since painted rows expose no text of their own. The
  // delegate takes the event from at() instead.
  QVariant data(const QModelIndex& index, int role) const override {
    const TraceEvent* request = at(index.row());
    if (!request || role != Qt::AccessibleTextRole) return {};
    return QString::fromStdString(request->method + " " + request->url);
  }

 private:
  // Borrowed from the building, and null until the first reset.
  const std::vector<const TraceEvent*>* requests_ = nullptr;
  // Worked out once per reset, so painting a row needs no search through earlier ids.
  std::vector<bool> shaded_;
};

namespace {

constexpr int kRowHeight = 18;

// Without a question mark, find returns npos and substr keeps the whole text. "/a?b=1" becomes
// "/a".
QString untilQuery(const std::string& url) {
  return QString::fromStdString(url.substr(0, url.find('?')));
}

class SubRequestRowDelegate final : public QStyledItemDelegate {
 public:
  explicit SubRequestRowDelegate(const SubRequestListModel& model, QObject* parent)
      : QStyledItemDelegate(parent), model_(model) {}

  // The same for each row, which the list's uniform item sizes rely on.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, kRowHeight}; }

  // Method and status take fixed columns from the left, the duration is measured from the right,
  // and the URL gets what remains. In a row 400 wide starting at 0, the method spans 8 to 40 and
  // the status 46 to 70. A duration 30 wide starts at 362 and moves the right limit to 356,
  // leaving the URL 76 to 356.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const TraceEvent* request = model_.at(index.row());
    if (!request) return;
    const QPalette& palette = option.palette;
    QRectF row = QRectF(option.rect).adjusted(8, 3, -8, -3);
    // The view uses this painter for other rows too, so font and pen changes are undone by the
    // restore at the end. The early return above comes before the save, keeping the two paired.
    painter->save();
    // Fills the full item rectangle, not the inset one, so neighbouring shaded rows join without a
    // gap.
    if (model_.shaded(index.row())) painter->fillRect(option.rect, withOpacity(traceColor(NamedColor::primary, palette), 0.03));
    QFont mono = traceFont(9, QFont::DemiBold, true);
    painter->setFont(mono);
    painter->setPen(traceColor(isoMethodColor(request->method), palette));
    QRectF method(row.left(), row.top(), 32, row.height());
    painter->drawText(method, Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(request->method));
    // A request without a status is drawn as 0.
    std::int64_t code = request->statusCode.value_or(0);
    painter->setFont(traceFont(9, QFont::Normal, true));
    painter->setPen(traceColor(isoStatusColor(code), palette));
    QRectF status(method.right() + 6, row.top(), 24, row.height());
    painter->drawText(status, Qt::AlignCenter, QString::number(code));

    double right = row.right();
    if (request->duration) {
      QFont small = traceFont(8, QFont::Normal, true);
      // Seconds become whole milliseconds: 0.0456 is shown as "46ms".
      QString text = QString::asprintf("%.0fms", *request->duration * 1000);
      double width = QFontMetricsF(small).horizontalAdvance(text);
      painter->setFont(small);
      painter->setPen(traceColor(NamedColor::quaternary, palette));
      painter->drawText(QRectF(right - width, row.top(), width, row.height()), Qt::AlignRight | Qt::AlignVCenter, text);
      right -= width + 6;
    }
    QFont urlFont = traceFont(9, QFont::Normal, true);
    // The width is held at zero when a narrow row has no room left between status and duration.
    QRectF url(status.right() + 6, row.top(), std::max(0.0, right - status.right() - 6), row.height());
    painter->setFont(urlFont);
    painter->setPen(withOpacity(traceColor(NamedColor::primary, palette), 0.8));
    // Eliding in the middle keeps both the host and the end of the path readable.
    painter->drawText(url, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetricsF(urlFont).elidedText(untilQuery(request->url), Qt::ElideMiddle, url.width()));
    painter->restore();
  }

 private:
  // A reference, so the model must outlive any painting by this delegate.
  const SubRequestListModel& model_;
};

// A rounded square of the page's colour.
class ColourChip final : public QWidget {
 public:
  explicit ColourChip(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }
  void setColour(QColor colour) {
    colour_ = colour;
    // Schedules the repaint that makes the new colour appear.
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawRoundedRect(QRectF(rect()), 2, 2);
  }

 private:
  QColor colour_;
};

// QLabel draws its text in the WindowText role, so only that role of the palette is changed.
QLabel* label(QWidget* parent, const QFont& font, QColor colour) {
  auto* result = new QLabel(parent);
  result->setFont(font);
  QPalette palette = result->palette();
  palette.setColor(QPalette::WindowText, colour);
  result->setPalette(palette);
  return result;
}

QString badgeStyle(QColor background, QColor text, int horizontalPadding) {
  // HexArgb keeps the alpha, which the faint background of the navigation badge needs. The first
  // arg call fills %1 and %2 together, leaving %3 for the padding.
  return QString("QLabel { background: %1; color: %2; border-radius: 3px; padding: 2px %3px; }")
      .arg(background.name(QColor::HexArgb), text.name(QColor::HexArgb))
      .arg(horizontalPadding);
}

}  // namespace

BuildingDetailPanel::BuildingDetailPanel(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setAutoFillBackground(true);
  const QPalette& colours = palette();
  QColor secondary = traceColor(NamedColor::secondary, colours), quaternary = traceColor(NamedColor::quaternary, colours);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* left = new QWidget(this);
  left->setFixedWidth(350);
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* chip = new ColourChip(left);
  // Held as a plain QWidget because ColourChip is local to this source file; setBuilding casts it
  // back.
  colourChip_ = chip;
  header->addWidget(chip);
  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  label_ = label(left, traceFont(12, QFont::DemiBold, true), traceColor(NamedColor::primary, colours));
  host_ = label(left, traceFont(10), secondary);
  names->addWidget(label_);
  names->addWidget(host_);
  header->addLayout(names);
  // Pushes the status and badges to the right edge.
  header->addStretch(1);
  status_ = label(left, traceFont(14, QFont::Bold, true), secondary);
  header->addWidget(status_);
  postBadge_ = label(left, traceFont(9, QFont::Black, true), Qt::white);
  postBadge_->setText(QStringLiteral("POST"));
  postBadge_->setStyleSheet(badgeStyle(traceColor(NamedColor::orange, colours), Qt::white, 5));
  header->addWidget(postBadge_);
  navTypeBadge_ = label(left, traceFont(9, QFont::Medium, true), traceColor(NamedColor::primary, colours));
  navTypeBadge_->setStyleSheet(
      badgeStyle(withOpacity(secondary, 0.1), traceColor(NamedColor::primary, colours), 4));
  header->addWidget(navTypeBadge_);
  column->addLayout(header);

  auto* urlRow = new QHBoxLayout;
  url_ = label(left, traceFont(9, QFont::Normal, true), secondary);
  url_->setWordWrap(true);
  url_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Caps the wrapped URL at two lines of its own font; further lines are cut off.
  url_->setMaximumHeight(2 * QFontMetrics(url_->font()).lineSpacing());
  url_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  urlRow->addWidget(url_, 1);
  pin_ = new QToolButton(left);
  pin_->setAutoRaise(true);
  pin_->setIconSize(QSize(12, 12));
  // The callback is looked up at each click, so it may be set after construction or left empty.
  // The click does not change the icon itself; that follows when setBuilding is called with the
  // new pinned value.
  connect(pin_, &QToolButton::clicked, this, [this] {
    if (onTogglePin) onTogglePin();
  });
  urlRow->addWidget(pin_, 0, Qt::AlignTop);
  column->addLayout(urlRow);
  // Takes the spare height, keeping the counts at the bottom.
  column->addStretch(1);

  auto* counts = new QHBoxLayout;
  counts->setSpacing(4);
  subRequestCount_ = label(left, traceFont(10, QFont::Medium), secondary);
  floors_ = label(left, traceFont(10), quaternary);
  entry_ = label(left, traceFont(10, QFont::Medium), traceColor(NamedColor::green, colours));
  //: Marks the tab's first page in the flow graph's page details.
  entry_->setText(tr("▶ Entry point"));
  counts->addWidget(subRequestCount_);
  counts->addWidget(floors_);
  counts->addWidget(entry_);
  counts->addStretch(1);
  column->addLayout(counts);
  row->addWidget(left);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  row->addWidget(divider);

  auto* right = new QWidget(this);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(0);
  auto* heading = label(right, traceFont(10, QFont::Medium), secondary);
  //: Heading of the list of a page's requests in the flow graph.
  heading->setText(tr("Sub-requests"));
  heading->setContentsMargins(8, 4, 8, 4);
  rightColumn->addWidget(heading);
  auto* holder = new QWidget(right);
  // The order of adding fixes the indexes setBuilding uses: 0 is the list, 1 the placeholder.
  requests_ = new QStackedLayout(holder);
  model_ = new SubRequestListModel(this);
  list_ = new QListView(holder);
  list_->setModel(model_);
  list_->setItemDelegate(new SubRequestRowDelegate(*model_, list_));
  // Lets the view measure one row instead of asking for the size of each.
  list_->setUniformItemSizes(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  // An always present scroll bar keeps the row width the same for short and long lists.
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->viewport()->setAutoFillBackground(false);
  requests_->addWidget(list_);
  auto* none = label(holder, traceFont(10), quaternary);
  //: Shown in the flow graph's page details when the page made no requests.
  none->setText(tr("No sub-requests"));
  none->setAlignment(Qt::AlignCenter);
  requests_->addWidget(none);
  rightColumn->addWidget(holder, 1);
  row->addWidget(right, 1);
}

BuildingDetailPanel::~BuildingDetailPanel() = default;

// Each optional widget is shown or hidden anew on every call, so nothing of the previous page
// stays visible.
void BuildingDetailPanel::setBuilding(const IsoBuilding& building, bool pinned) {
  const QPalette& colours = palette();
  // The cast holds because the constructor stores nothing but a ColourChip here.
  static_cast<ColourChip*>(colourChip_)->setColour(traceColor(building.color(), colours));
  label_->setText(QString::fromStdString(building.displayLabel));
  host_->setText(QString::fromStdString(building.hostname));
  // A missing status and one below 1 are both treated as no status.
  bool hasStatus = building.statusCode && *building.statusCode >= 1;
  status_->setVisible(hasStatus);
  if (hasStatus) {
    status_->setText(QString::number(*building.statusCode));
    QPalette p = status_->palette();
    p.setColor(QPalette::WindowText, traceColor(isoStatusColor(*building.statusCode), colours));
    status_->setPalette(p);
  }
  // At most one badge shows: "form_submit" gives POST, another type gives its own name, and no
  // type hides both.
  postBadge_->setVisible(building.navType == "form_submit");
  navTypeBadge_->setVisible(building.navType && *building.navType != "form_submit");
  if (building.navType) navTypeBadge_->setText(QString::fromStdString(*building.navType));
  url_->setText(QString::fromStdString(building.url));

  pin_->setIcon(QIcon(Symbols::pixmap(pinned ? "pin.fill" : "pin",
                                      traceColor(pinned ? NamedColor::red : NamedColor::secondary, colours), 12,
                                      devicePixelRatioF())));
  //: Tooltips of the pin toggle in the flow graph's page details.
  pin_->setToolTip(pinned ? tr("Unpin this page") : tr("Pin — find in trace viewer"));

  //: The number of a page's requests; the text has no singular form.
  subRequestCount_->setText(QString::number(building.subRequests.size()) + tr(" sub-requests"));
  //: The number of floors of a page's building; the text has no singular form.
  floors_->setText("• " + QString::number(building.floors()) + tr(" floors"));
  entry_->setVisible(building.isStart);

  // Passes the address of the building's own vector, so the building must not be a temporary.
  model_->reset(&building.subRequests);
  requests_->setCurrentIndex(building.subRequests.empty() ? 1 : 0);
}

// isVisibleTo asks whether the label would show if the panel did, so the answer is right even
// while the panel itself is hidden. An entry page might read "12 sub-requests • 3 floors ▶ Entry
// point".
QString BuildingDetailPanel::countText() const {
  return subRequestCount_->text() + " " + floors_->text() + (entry_->isVisibleTo(this) ? " " + entry_->text() : "");
}

QString BuildingDetailPanel::headerText() const {
  QStringList parts{label_->text(), host_->text()};
  // Hidden labels keep the text of an earlier page, so visibility decides what is included, not
  // whether the text is empty.
  if (status_->isVisibleTo(this)) parts << status_->text();
  if (postBadge_->isVisibleTo(this)) parts << postBadge_->text();
  if (navTypeBadge_->isVisibleTo(this)) parts << navTypeBadge_->text();
  return parts.join(" | ");
}

}  // namespace halcyte
