/*
 * Puts an interactive map of a trace into a window and keeps all its parts in step through one
 * state object. Tab buttons, filter, reset, arrow keys, the canvas and the pin button all follow
 * the same path: the state changes first, then refresh() brings the widgets in line with it. The
 * widgets therefore hold no selection, tab or pin of their own that could drift from the state.
 * The map gives way to a text when the layout has no buildings, and the details below appear only
 * for a selection the current layout contains.
 */
#include "halcyte/trace-viewer/flow_graph_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/building_detail_panel.h"
#include "halcyte/trace-viewer/iso_canvas.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

constexpr QSize kWindowSize{1000, 700};
constexpr QSize kMinimumSize{600, 400};
// The host's shortcut modifier is Super, as in the main menu.
const QKeySequence kResetShortcut{Qt::META | Qt::SHIFT | Qt::Key_H};

// Writes a colour for a style sheet with its alpha as a fraction from 0 to 1, so opaque red
// becomes rgba(255, 0, 0, 1).
QString rgba(QColor colour) {
  return QString("rgba(%1, %2, %3, %4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(colour.alphaF());
}

// The length counts only for vertical lines and only above 0; without it a vertical line takes the
// height its layout gives it.
QFrame* divider(QWidget* parent, bool vertical, int length = 0) {
  auto* line = new QFrame(parent);
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  if (vertical && length > 0) line->setFixedHeight(length);
  return line;
}

// The map's solid backdrop.
class Backdrop final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgbF(0.08f, 0.09f, 0.12f)); }
};

// A legend chip: a small rounded rectangle of the colour, then its name.
QWidget* legendItem(QWidget* parent, NamedColor colour, const QString& text) {
  struct Swatch final : QWidget {
    Swatch(QWidget* parent, QColor colour) : QWidget(parent), colour(colour) { setFixedSize(10, 8); }
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(colour);
      painter.drawRoundedRect(QRectF(rect()), 1, 1);
    }
    QColor colour;
  };
  auto* item = new QWidget(parent);
  auto* row = new QHBoxLayout(item);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(3);
  row->addWidget(new Swatch(item, withOpacity(traceColor(colour, parent->palette()), 0.8)));
  auto* label = new QLabel(text, item);
  label->setFont(traceFont(9));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, traceColor(NamedColor::secondary, parent->palette()));
  label->setPalette(palette);
  row->addWidget(label);
  return item;
}

}  // namespace

// The order matters. makeToolbar() reads state_ for the tabs and creates search_, and refresh()
// touches the stack, the canvas and the panel, so it can run only after all of them exist.
IsoFlowView::IsoFlowView(std::vector<TraceEvent> events, PinCallback onPin, QWidget* parent)
    : QWidget(parent), state_(std::move(events)), onPin_(std::move(onPin)) {
  // The window itself must be able to take focus, because the arrow keys and Escape are handled in
  // its own keyPressEvent().
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(makeToolbar());
  column->addWidget(divider(this, false));

  auto* area = new QWidget(this);
  area_ = new QStackedLayout(area);
  // Only one page shows at a time, the map with its backdrop or the empty text; refresh() chooses
  // which.
  area_->setStackingMode(QStackedLayout::StackOne);
  backdrop_ = new Backdrop(area);
  auto* layers = new QStackedLayout(backdrop_);
  canvas_ = new IsoCanvas(state_, backdrop_);
  // Clicks, drags and zooming on the canvas change the state there, and this callback carries the
  // change to the panel and the other parts.
  canvas_->onStateChanged = [this] { refresh(); };
  layers->addWidget(canvas_);
  area_->addWidget(backdrop_);
  empty_ = new QLabel(area);
  //: Shown in the flow graph when the trace holds nothing to lay out.
  empty_->setText(tr("No navigation events captured"));
  empty_->setAlignment(Qt::AlignCenter);
  QPalette palette = empty_->palette();
  palette.setColor(QPalette::WindowText, traceColor(NamedColor::secondary, this->palette()));
  empty_->setPalette(palette);
  area_->addWidget(empty_);
  column->addWidget(area, 1);

  panelDivider_ = divider(this, false);
  column->addWidget(panelDivider_);
  panel_ = new BuildingDetailPanel(this);
  panel_->onTogglePin = [this] {
    if (const IsoBuilding* building = state_.selectedInLayout()) {
      // togglePin() yields a URL when it pins and nothing when it unpins, so onPin_ hears only of
      // new pins. It is called after refresh(), when the panel already shows the pin, and may be
      // empty.
      auto url = state_.togglePin(*building);
      refresh();
      if (url && onPin_) onPin_(*url);
    }
  };
  column->addWidget(panel_);
  refresh();
}

QWidget* IsoFlowView::makeToolbar() {
  auto* bar = new QWidget(this);
  bar->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  const QPalette& colours = palette();

  // With a single tab there is nothing to choose, so neither buttons nor divider are made and
  // tabButtons_ stays empty.
  if (state_.tabIds().size() >= 2) {
    for (std::int64_t tab : state_.tabIds()) {
      //: A browser tab's button in the flow graph's tab picker.
      auto* button = new QPushButton(tr("Tab ") + QString::number(tab), bar);
      button->setFlat(true);
      button->setFont(traceFont(10, QFont::Medium));
      button->setCursor(Qt::PointingHandCursor);
      connect(button, &QPushButton::clicked, this, [this, tab] {
        state_.selectTab(tab);
        refresh();
      });
      row->addWidget(button);
      // Kept in the order of tabIds(), because refresh() matches buttons to tabs by index alone.
      tabButtons_.push_back(button);
    }
    row->addWidget(divider(bar, true, 14));
  }

  auto* searchBox = new QWidget(bar);
  searchBox->setObjectName("searchBox");
  searchBox->setStyleSheet(QString("#searchBox { background: %1; border-radius: 6px; }")
                               .arg(rgba(withOpacity(traceColor(NamedColor::primary, colours), 0.05))));
  auto* searchRow = new QHBoxLayout(searchBox);
  searchRow->setContentsMargins(8, 4, 8, 4);
  searchRow->setSpacing(4);
  auto* glass = new QLabel(searchBox);
  glass->setPixmap(Symbols::pixmap("magnifyingglass", traceColor(NamedColor::secondary, colours), 10, devicePixelRatioF()));
  searchRow->addWidget(glass);
  search_ = new QLineEdit(searchBox);
  search_->setFrame(false);
  search_->setFont(traceFont(11));
  //: Placeholder of the flow graph's page filter.
  search_->setPlaceholderText(tr("Filter pages…"));
  search_->setFixedWidth(150);
  search_->setStyleSheet("QLineEdit { background: transparent; }");
  // Fires on each edit, so the map follows the filter while it is being typed.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    state_.setSearchText(text.toStdString());
    refresh();
  });
  searchRow->addWidget(search_);
  row->addWidget(searchBox);
  row->addStretch(1);

  reset_ = new QToolButton(bar);
  reset_->setAutoRaise(true);
  reset_->setIcon(QIcon(Symbols::pixmap("house", traceColor(NamedColor::primary, colours), 11, devicePixelRatioF())));
  //: Tooltip of the flow graph's button that brings back the default pan and zoom.
  reset_->setToolTip(tr("Reset view to center"));
  // Shared by the button and the shortcut so that both do the same. Selection and filter are left
  // alone.
  auto resetView = [this] {
    state_.resetView();
    refresh();
  };
  connect(reset_, &QToolButton::clicked, this, resetView);
  auto* shortcut = new QShortcut(kResetShortcut, this);
  // Window context makes the shortcut work wherever the focus lies in this window, the filter
  // field included, but not from another window.
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, this, resetView);
  row->addWidget(reset_);
  row->addWidget(divider(bar, true, 14));

  auto* legend = new QWidget(bar);
  auto* legendRow = new QHBoxLayout(legend);
  legendRow->setContentsMargins(0, 0, 0, 0);
  legendRow->setSpacing(8);
  //: The flow graph legend's names of its building colours.
  legendRow->addWidget(legendItem(legend, NamedColor::green, tr("Entry")));
  legendRow->addWidget(legendItem(legend, NamedColor::blue, tr("GET")));
  legendRow->addWidget(legendItem(legend, NamedColor::orange, tr("POST")));
  legendRow->addWidget(legendItem(legend, NamedColor::purple, tr("Redirect")));
  legendRow->addWidget(legendItem(legend, NamedColor::red, tr("Error")));
  row->addWidget(legend);
  return bar;
}

bool IsoFlowView::showsEmptyText() const { return area_->currentWidget() == empty_; }

// Reads everything from state_ and changes nothing in it, so it may be called at any time and
// repeatedly. Code that changes the state directly has to call it afterwards for the window to
// follow.
void IsoFlowView::refresh() {
  const QPalette& colours = palette();
  auto effective = state_.effectiveTab();
  for (std::size_t i = 0; i < tabButtons_.size(); ++i) {
    // With tabs 3, 7 and 12 and tab 7 in effect, only index 1 gets the accent tint.
    bool current = effective == state_.tabIds()[i];
    QColor background = current ? withOpacity(traceColor(NamedColor::accent, colours), 0.15)
                                : withOpacity(traceColor(NamedColor::primary, colours), 0.05);
    tabButtons_[i]->setStyleSheet(
        QString("QPushButton { background: %1; border: none; border-radius: 4px; padding: 2px 6px; }").arg(rgba(background)));
  }
  bool hasBuildings = !state_.layout().buildings.empty();
  area_->setCurrentWidget(hasBuildings ? backdrop_ : static_cast<QWidget*>(empty_));
  // Null when nothing is selected and also when the selected page is not in the current tab's
  // layout. The selection itself survives in the second case, so the panel returns with its tab.
  const IsoBuilding* selected = state_.selectedInLayout();
  if (selected) panel_->setBuilding(*selected, state_.pinnedBuildings().count(selected->id) > 0);
  panel_->setVisible(selected != nullptr);
  panelDivider_->setVisible(selected != nullptr);
  canvas_->update();
}

void IsoFlowView::keyPressEvent(QKeyEvent* event) {
  // Keys typed into the filter stay with it, arrows included: they move its
  // caret, not the selection.
  if (search_->hasFocus()) {
    // The line edit passes on keys it has no use for, such as Up and Down, and those would move
    // the selection if they went further. Escape is let through and clears the selection while the
    // filter text stays.
    if (event->key() != Qt::Key_Escape) return QWidget::keyPressEvent(event);
  }
  using Direction = IsoFlowState::NavDirection;
  std::optional<Direction> direction;
  switch (event->key()) {
    case Qt::Key_Escape:
      state_.setSelectedBuilding(std::nullopt);
      refresh();
      event->accept();
      return;
    case Qt::Key_Left:
      direction = Direction::left;
      break;
    case Qt::Key_Right:
      direction = Direction::right;
      break;
    case Qt::Key_Up:
      direction = Direction::up;
      break;
    case Qt::Key_Down:
      direction = Direction::down;
      break;
    default:
      return QWidget::keyPressEvent(event);
  }
  // Each case without a direction has returned by now, so the optional holds a value. Where the
  // step leads, including from no selection or past either end, is decided by the state.
  state_.navigate(*direction);
  refresh();
  event->accept();
}

void IsoFlowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window can be shown again, for instance after being hidden, and must then keep the tab the
  // user chose instead of going back to the initial one.
  if (shownOnce_) return;
  shownOnce_ = true;
  if (auto tab = state_.initialTab()) state_.selectTab(*tab);
  // Gives the map's window the keyboard, so the arrow keys work right away without a click and do
  // not land in the filter field.
  setFocus(Qt::OtherFocusReason);
  refresh();
}

// The window has no parent and owns itself. The returned pointer dangles once the user closes the
// window, so a caller that keeps it needs a QPointer or the like.
IsoFlowView* showFlowGraphWindow(std::vector<TraceEvent> events, const std::string& sessionName, PinCallback onPin) {
  auto* window = new IsoFlowView(std::move(events), std::move(onPin));
  window->setAttribute(Qt::WA_DeleteOnClose);
  //: The flow graph window's title: "Flow — " and the session's name.
  window->setWindowTitle(IsoFlowView::tr("Flow — ") + QString::fromStdString(sessionName));
  window->resize(kWindowSize);
  window->setMinimumSize(kMinimumSize);
  // Must follow resize(), since it uses the window's own centre. On a free area of 1920 by 1080
  // starting at 0, 0 the centres are (959, 539) and (499, 349), which puts the window at (460,
  // 190).
  if (QScreen* screen = window->screen()) window->move(screen->availableGeometry().center() - window->rect().center());
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

}  // namespace halcyte
