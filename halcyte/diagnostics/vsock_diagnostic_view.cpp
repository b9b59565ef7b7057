/*
 * Shows the model's sessions as a scrolling column of cards with a row per service, or a short
 * text when there are none. Showing the view starts the model and hiding it stops it; in between,
 * each refresh leads to rebuild(), which updates the cards, and they update their rows. Both are
 * matched by id and reused, so widgets survive from one refresh to the next. Layouts are held back
 * during the changes and run once afterwards, from the column inwards. Whether a card is expanded
 * is kept in the model, not in the card.
 */
#include "halcyte/diagnostics/vsock_diagnostic_view.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>

#include "halcyte/settings/settings_rows.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

using SettingsRows::TextStyle;
using State = VsockServiceStatus::State;

QString viewText(const char* english) { return QCoreApplication::translate("VsockDiagnosticView", english); }

const char* symbolName(State state) {
  switch (state) {
    case State::listening: return "circle.dotted";
    case State::connected: return "checkmark.circle.fill";
    case State::disabled: return "minus.circle";
  }
  // Reached only for a value that is none of the enumerators, since each case returns.
  return "minus.circle";
}

QColor stateColor(State state, const QPalette& palette) {
  bool dark = Brand::schemeOf(palette) == Brand::Scheme::dark;
  switch (state) {
    case State::listening: return dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xFF, 0x95, 0x00);
    case State::connected: return SetupStyle::systemGreen(dark ? Brand::Scheme::dark : Brand::Scheme::light);
    case State::disabled: return SetupStyle::secondary(palette);
  }
  return SetupStyle::secondary(palette);
}

// The state's symbol in `color`, drawn once: rows change state every few
// refreshes, and each drawing renders the symbol's SVG.
QPixmap statePixmap(State state, const QColor& color) {
  static std::map<std::pair<State, QRgb>, QPixmap> drawn;
  // A new key gets a null pixmap here, which the next line takes as the sign to draw. The colour
  // is part of the key, so light and dark variants are kept side by side.
  QPixmap& pixmap = drawn[{state, color.rgba()}];
  if (pixmap.isNull()) pixmap = Symbols::pixmap(symbolName(state), color, 14, 2);
  return pixmap;
}

// Holds layouts back while cards and rows move. Showing a widget in a
// visible window lays out its ancestors' layouts at once, so moving rows one
// by one would lay the whole column out once per row; the view lays
// everything out once afterwards.
class LayoutsHeld {
 public:
  explicit LayoutsHeld(std::initializer_list<QLayout*> layouts) : layouts_(layouts) {
    for (auto* layout : layouts_) layout->setEnabled(false);
  }
  ~LayoutsHeld() {
    // Enabling a layout does not run it; whoever held the layouts has to activate them afterwards.
    for (auto* layout : layouts_) layout->setEnabled(true);
  }
  LayoutsHeld(const LayoutsHeld&) = delete;
  LayoutsHeld& operator=(const LayoutsHeld&) = delete;

 private:
  std::vector<QLayout*> layouts_;
};

}  // namespace

// ---- ServiceRow ----

VsockServiceRow::VsockServiceRow(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  symbol_ = new QLabel(this);
  symbol_->setFixedWidth(16);
  symbol_->setAlignment(Qt::AlignCenter);
  name_ = SettingsRows::label(QString(), TextStyle::body, this);
  port_ = new QLabel(this);
  port_->setTextFormat(Qt::PlainText);
  port_->setFont(SetupStyle::monospacedFont(SetupStyle::captionPoints));
  SetupStyle::setTextColor(port_, SetupStyle::secondary(port_->palette()));
  state_ = SettingsRows::label(QString(), TextStyle::caption, this);
  state_->setFixedWidth(70);
  state_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(symbol_, 0, Qt::AlignVCenter);
  layout->addWidget(name_, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(port_, 0, Qt::AlignVCenter);
  layout->addWidget(state_, 0, Qt::AlignVCenter);
}

void VsockServiceRow::update(const VsockServiceStatus& service) {
  // Before the first update `shown_` is empty and equals no service, so each part below is filled
  // in once; later only the parts that differ are touched.
  if (shown_ == service) return;
  if (!shown_ || shown_->name != service.name) name_->setText(QString::fromStdString(service.name));
  if (!shown_ || shown_->port != service.port) port_->setText(QStringLiteral(":") + QString::number(service.port));
  if (!shown_ || shown_->state != service.state) {
    QColor color = stateColor(service.state, palette());
    symbol_->setPixmap(statePixmap(service.state, color));
    state_->setText(QString::fromLatin1(VsockServiceStatus::stateName(service.state)));
    SetupStyle::setTextColor(state_, color);
  }
  shown_ = service;
}

QString VsockServiceRow::nameText() const { return name_->text(); }
QString VsockServiceRow::portText() const { return port_->text(); }
QString VsockServiceRow::stateText() const { return state_->text(); }

// ---- SessionCard ----

VsockSessionCard::VsockSessionCard(VsockDiagnosticModel& model, UUID sessionID, QWidget* parent)
    : QWidget(parent), model_(model), sessionID_(sessionID) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->setSpacing(8);
  title_ = SettingsRows::label(QString(), TextStyle::headline, this);
  layout->addWidget(title_);
  activeGroup_ = new QWidget(this);
  activeLayout_ = new QVBoxLayout(activeGroup_);
  activeLayout_->setContentsMargins(0, 0, 0, 0);
  activeLayout_->setSizeConstraint(QLayout::SetNoConstraint);
  activeLayout_->setSpacing(8);
  layout->addWidget(activeGroup_);
  disclosure_ = new QToolButton(this);
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setAutoRaise(true);
  disclosure_->setArrowType(Qt::RightArrow);
  disclosure_->setFont(SettingsRows::font(TextStyle::caption));
  QPalette secondary = disclosure_->palette();
  secondary.setColor(QPalette::ButtonText, SetupStyle::secondary(secondary));
  disclosure_->setPalette(secondary);
  layout->addWidget(disclosure_, 0, Qt::AlignLeft);
  disabledGroup_ = new QWidget(this);
  disabledLayout_ = new QVBoxLayout(disabledGroup_);
  disabledLayout_->setContentsMargins(0, 0, 0, 0);
  disabledLayout_->setSizeConstraint(QLayout::SetNoConstraint);
  disabledLayout_->setSpacing(8);
  layout->addWidget(disabledGroup_);
  disabledGroup_->hide();
  connect(disclosure_, &QToolButton::clicked, this, [this] { toggleDisclosure(); });
}

// Moves only what changed: rows that left the group are taken out, and a
// row is inserted where the layout does not already hold it, so that a
// refresh that changes nothing, or one row, relays out little or nothing.
void VsockSessionCard::placeRows(QVBoxLayout* layout, const std::vector<VsockServiceRow*>& rows,
                                 std::vector<VsockServiceRow*>& placed) {
  // `placed` is the order this layout was last given, so equal lists mean that there is nothing to
  // move.
  if (rows == placed) return;
  QWidget* group = layout->parentWidget();
  for (auto* row : placed) {
    // A row that has already gone to the other group has another parent by now and is not this
    // layout's to remove. A row about to go there still has this parent: it is taken out here and
    // gets its new parent when the other group is placed.
    if (row->parentWidget() == group && std::find(rows.begin(), rows.end(), row) == rows.end())
      layout->removeWidget(row);
  }
  // Positions before i are already right. Going from A, B to B, A, the row B is taken out and put
  // in at 0; A is then found at 1 and stays untouched.
  for (int i = 0; i < int(rows.size()); ++i) {
    VsockServiceRow* row = rows[std::size_t(i)];
    QLayoutItem* item = layout->itemAt(i);
    if (item && item->widget() == row) continue;
    if (row->parentWidget() == group) {
      layout->removeWidget(row);
    } else {
      // New rows come this way too, as they are created with the card as their parent.
      row->setParent(group);  // leaves the other group's layout
    }
    layout->insertWidget(i, row);
    // Qt hides a widget when its parent changes, so a moved row would stay invisible without this.
    row->show();
  }
  placed = rows;
  // The group's and the card's sizes change: their layouts learn it now, so
  // that the view lays them out outermost first, not each one twice.
  group->updateGeometry();
  updateGeometry();
}

void VsockSessionCard::update(const SessionDiagnostic& session) {
  // Held until this function returns; layOut() then activates the same three layouts.
  LayoutsHeld held{layout(), activeLayout_, disabledLayout_};
  QString name = QString::fromStdString(session.name);
  if (title_->text() != name) title_->setText(name);

  std::vector<VsockServiceRow*> active, disabled;
  std::map<std::string, VsockServiceRow*> rows;
  for (const auto& service : session.services) {
    // The lookup adds a null entry for an id not met before in this pass, so a row that is already
    // set marks a repeat.
    VsockServiceRow*& row = rows[service.id];
    if (row) continue;  // a repeated id keeps its first row
    auto found = rows_.find(service.id);
    if (found != rows_.end()) {
      row = found->second;
      // Reused rows leave the old map, so what remains there after the loop belongs to services
      // that are gone.
      rows_.erase(found);
    } else {
      row = new VsockServiceRow(this);
    }
    row->update(service);
    (service.state == State::disabled ? disabled : active).push_back(row);
  }
  // Both groups are placed before the vanished rows are deleted: the old orders still point to
  // those rows, and placeRows() reads their parent while taking them out.
  placeRows(activeLayout_, active, activeOrder_);
  placeRows(disabledLayout_, disabled, disabledOrder_);
  for (auto& [id, gone] : rows_) delete gone;  // services no longer listed
  rows_ = std::move(rows);
  activeGroup_->setVisible(!active.empty());
  int count = int(disabled.size());
  if (count != disabledCount_) {
    disabledCount_ = count;
    disclosure_->setText(VsockDiagnosticView::disabledLabel(count));
  }
  disclosure_->setVisible(count > 0);
  // Read from the model on each update, since a refresh may have dropped the id from its expanded
  // set.
  bool expanded = count > 0 && model_.isExpanded(sessionID_);
  disclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  disabledGroup_->setVisible(expanded);
}

QString VsockSessionCard::name() const { return title_->text(); }

std::vector<std::string> VsockSessionCard::activeRowIDs() const {
  std::vector<std::string> ids;
  // Follows the order on screen; rows_ is sorted by id, so it serves only to find the id that
  // belongs to a row.
  for (auto* row : activeOrder_) {
    for (auto& [id, r] : rows_) {
      if (r == row) ids.push_back(id);
    }
  }
  return ids;
}

std::vector<std::string> VsockSessionCard::disabledRowIDs() const {
  std::vector<std::string> ids;
  for (auto* row : disabledOrder_) {
    for (auto& [id, r] : rows_) {
      if (r == row) ids.push_back(id);
    }
  }
  return ids;
}

QString VsockSessionCard::disclosureText() const { return disabledCount_ > 0 ? disclosure_->text() : QString(); }

// Asks for the group's own hidden flag. isVisible() would also be false whenever the window itself
// is not shown.
bool VsockSessionCard::isExpanded() const { return !disabledGroup_->isHidden(); }

void VsockSessionCard::toggleDisclosure() {
  if (disabledCount_ <= 0) return;
  bool expanded = !isExpanded();
  // setExpanded() does not run onChange, so no rebuild follows and the arrow and the group are
  // switched here directly.
  model_.setExpanded(sessionID_, expanded);
  disclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  disabledGroup_->setVisible(expanded);
}

void VsockSessionCard::layOut() {
  // The card's own layout goes first, because it gives the two groups the sizes within which their
  // layouts then place the rows.
  layout()->activate();
  activeLayout_->activate();
  disabledLayout_->activate();
}

VsockServiceRow* VsockSessionCard::row(const std::string& serviceID) const {
  auto found = rows_.find(serviceID);
  return found == rows_.end() ? nullptr : found->second;
}

void VsockSessionCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Taken from the text colour, so the faint fill stands out from the background in both light and
  // dark palettes.
  QColor fill = palette().color(QPalette::WindowText);
  fill.setAlphaF(0.05);  // the faintest fill at half strength
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(path, fill);
}

// ---- View ----

VsockDiagnosticView::VsockDiagnosticView(MainExecutor& executor, VsockDiagnosticModel::Provider sessionProvider,
                                         QWidget* parent)
    : QWidget(parent), model_(std::make_unique<VsockDiagnosticModel>(executor, std::move(sessionProvider))) {
  setMinimumSize(kMinimumSize);
  pages_ = new QStackedLayout(this);
  emptyText_ = SettingsRows::label(viewText("No active sessions"), TextStyle::body, this);
  emptyText_->setAlignment(Qt::AlignCenter);
  SetupStyle::setTextColor(emptyText_, SetupStyle::secondary(emptyText_->palette()));
  pages_->addWidget(emptyText_);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(16, 16, 16, 16);
  column_->setSpacing(16);
  // This stretch stays the last item, as cards are inserted at indexes from 0 up in front of it;
  // it takes the spare height and keeps the cards at the top.
  column_->addStretch(1);
  // The scroll area becomes the owner of `content`, which was made without a parent.
  scroll_->setWidget(content);
  pages_->addWidget(scroll_);
  pages_->setCurrentWidget(emptyText_);

  model_->onChange = [this] { rebuild(); };
}

// The callback captures this view, so it is cleared before the members it would use are destroyed.
// The model's own destructor then stops the timer.
VsockDiagnosticView::~VsockDiagnosticView() { model_->onChange = nullptr; }

QString VsockDiagnosticView::disabledLabel(int count) {
  // Qt puts the count in place of %n and uses it to choose a translation's plural form; without a
  // translation, 3 gives "3 disabled".
  return QCoreApplication::translate("VsockDiagnosticView", "%n disabled", nullptr, count);
}

bool VsockDiagnosticView::showsEmptyText() const { return pages_->currentWidget() == emptyText_; }

void VsockDiagnosticView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Starting refreshes at once, so rebuild() has run and the cards are current before this
  // returns, without waiting for the first tick.
  model_->start();
}

void VsockDiagnosticView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The cards stay as they were while hidden; the next show fetches a new list and updates them.
  model_->stop();
}

void VsockDiagnosticView::rebuild() {
  {
    // The inner block ends the hold before activate() is called below, which does nothing on a
    // disabled layout.
    LayoutsHeld held{column_};
    updateCards();
  }
  // Once, outermost first: inner layouts laid out before the outer ones
  // would squeeze rows into their cards' old heights, and again after.
  column_->activate();
  for (auto* card : order_) card->layOut();
  pages_->setCurrentWidget(order_.empty() ? static_cast<QWidget*>(emptyText_) : scroll_);
}

void VsockDiagnosticView::updateCards() {
  const auto& sessions = model_->diagnostics();
  std::map<UUID, VsockSessionCard*> cards;
  std::vector<VsockSessionCard*> order;
  QWidget* content = scroll_->widget();
  for (const auto& session : sessions) {
    if (cards.count(session.id)) continue;  // a repeated id keeps its first card
    VsockSessionCard* card;
    auto found = cards_.find(session.id);
    if (found != cards_.end()) {
      card = found->second;
      // As with the rows in a card, what is left in cards_ after the loop belongs to sessions that
      // have closed.
      cards_.erase(found);
    } else {
      card = new VsockSessionCard(*model_, session.id, content);
    }
    // Filled before it enters the column, so a new card already has its title and rows when it is
    // first shown.
    card->update(session);
    cards[session.id] = card;
    order.push_back(card);
  }
  // Unlike rows, cards are not moved singly: any difference takes all of them out and inserts them
  // again in the new order, while an unchanged order touches none.
  if (order != order_) {
    // The old order may still name cards of closed sessions, so this has to come before they are
    // deleted below.
    for (auto* card : order_) column_->removeWidget(card);
    for (std::size_t i = 0; i < order.size(); ++i) {
      column_->insertWidget(int(i), order[i]);
      order[i]->show();
    }
    order_ = std::move(order);
  }
  for (auto& [id, gone] : cards_) delete gone;  // sessions no longer open
  cards_ = std::move(cards);
}

}  // namespace halcyte
