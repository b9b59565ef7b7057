/*
 * Builds the viewer's widgets and keeps them in step with one TraceViewModel. A click, keystroke
 * or menu item calls the model, the model notifies its observer, and refresh() writes the model's
 * state back into the toolbar and opens or closes the detail pane. The constructor has to build
 * toolbar and splitter before it registers that observer, because refresh() dereferences widgets
 * from both. Export and flow commands skip the model's state and call the host's callbacks, and
 * clear does the same once a sheet has been answered.
 */
#include "halcyte/trace-viewer/trace_viewer_window.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/detail_pane.h"
#include "halcyte/trace-viewer/timeline_table.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// A plain line is painted in the frame's foreground colour, so the translucent grey of the style
// sheet decides its look. The parent owns the returned frame.
QWidget* verticalDivider(int height, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedSize(1, height);
  line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
  return line;
}

// Writes the colour as a style sheet value. Fixed notation with three decimals keeps a small alpha
// from turning into an exponent: black at 0.05 gives rgba(0,0,0,0.050).
QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alphaF(), 0, 'f', 3);
}

// The pixmap is drawn for the widget's pixel ratio at the time of the call and the colour is fixed
// in it. An icon whose ink changes with state therefore has to be made again, as refresh() does.
QIcon symbolIcon(const QString& name, const QColor& color, double points, const QWidget* widget) {
  return QIcon(Symbols::pixmap(name, color, points, widget->devicePixelRatioF()));
}

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. The last return covers values outside the enum.
NamedColor chipColor(MethodFilter filter) {
  switch (filter) {
    case MethodFilter::get:
      return NamedColor::blue;
    case MethodFilter::post:
      return NamedColor::green;
    case MethodFilter::put:
      return NamedColor::orange;
    case MethodFilter::delete_:
      return NamedColor::red;
    case MethodFilter::other:
      return NamedColor::gray;
  }
  return NamedColor::gray;
}

// Server errors and requests that failed without a status share red; the other classes each have a
// colour of their own.
NamedColor chipColor(StatusFilter filter) {
  switch (filter) {
    case StatusFilter::s2xx:
      return NamedColor::green;
    case StatusFilter::s3xx:
      return NamedColor::yellow;
    case StatusFilter::s4xx:
      return NamedColor::orange;
    case StatusFilter::s5xx:
    case StatusFilter::error:
      return NamedColor::red;
  }
  return NamedColor::gray;
}

QLineEdit* timeField(const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setPlaceholderText(placeholder);
  field->setFrame(false);
  field->setFont(traceFont(10, QFont::Normal, true));
  field->setFixedWidth(44);
  // The tint is worked out once from the palette the field has now; refresh() does not compute it
  // again.
  QColor background = withOpacity(traceColor(NamedColor::primary, field->palette()), 0.04);
  field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border-radius: 3px; padding: 2px 4px; }")
                           .arg(cssColor(background)));
  return field;
}

}  // namespace

// The host is moved into the model, so the code below must read it through model_->host() and not
// through the emptied parameter. The executor and the alert presenter are kept by reference and
// have to outlive the window's use of them.
TraceViewerWindow::TraceViewerWindow(TraceViewModel::Host host, MainExecutor& executor, AlertPresenter& alerts,
                                     QSize size, QWidget* parent)
    : QWidget(parent, Qt::Window),
      model_(std::make_unique<TraceViewModel>(std::move(host))),
      executor_(executor),
      alerts_(alerts),
      size_(size) {
  setWindowTitle(viewerText("Session Recording — ") + qs(model_->host().sessionName));
  setMinimumSize(800, 400);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildToolbar());
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
  column->addWidget(divider);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  // Neither side can be dragged shut; a drag stops at the widget's minimum width.
  splitter_->setChildrenCollapsible(false);
  timeline_ = new TimelineTable(*model_, splitter_);
  detail_ = new TraceDetailPane(*model_, executor_, splitter_);
  // These bounds hold for dragging too. refresh() opens the pane at 420 at most, so widths from
  // there to 640 are reached only by moving the handle.
  detail_->setMinimumWidth(320);
  detail_->setMaximumWidth(640);
  // The timeline is index 0 and the pane index 1. The stretch factors below and the sizes set in
  // refresh() depend on that order.
  splitter_->addWidget(timeline_);
  splitter_->addWidget(detail_);
  // When the window grows, the timeline takes the extra width and the pane keeps its own.
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  // refresh() sizes the pane only when it goes from hidden to shown, so it has to start out
  // explicitly hidden.
  detail_->hide();
  column->addWidget(splitter_, 1);

  // The kind of change is ignored because refresh() reads everything again. Capturing this is
  // sound since the window owns the model that holds the callback.
  model_->addObserver([this](TraceViewModel::Change) { refresh(); });
  resize(size_);
  // Building leaves the count, the menu buttons and the body toggle without text or icon; this
  // first call fills them in.
  refresh();
}

TraceViewerWindow::~TraceViewerWindow() {
  // The views observe the model: they go first.
  delete splitter_;
}

// The maps are filled in buildToolbar(). at() throws for a missing key, where operator[] would add
// a null pointer and could not be used in a const method.
QAbstractButton* TraceViewerWindow::commandButton(Command command) const { return commands_.at(command); }
FilterChip* TraceViewerWindow::methodChip(MethodFilter filter) const { return methodChips_.at(filter); }
FilterChip* TraceViewerWindow::statusChip(StatusFilter filter) const { return statusChips_.at(filter); }

// Creates both toolbar rows and fills the pointers and maps that refresh() and the accessors use.
// It reads the host through model_, so the model has to exist first. State that changes later,
// such as active chips and counts, is left to refresh().
QWidget* TraceViewerWindow::buildToolbar() {
  auto* toolbar = new QWidget(this);
  toolbar->setAutoFillBackground(true);
  toolbar->setBackgroundRole(QPalette::Window);
  auto* rows = new QVBoxLayout(toolbar);
  rows->setContentsMargins(12, 8, 12, 8);
  rows->setSpacing(6);

  // Row 1: searches, counts and commands.
  auto* first = new QHBoxLayout;
  first->setSpacing(10);
  urlField_ = new SearchField(QStringLiteral("Filter URLs…"), QStringLiteral("magnifyingglass"),
                              [this](std::string text) { model_->setSearchText(std::move(text)); }, toolbar);
  urlField_->setMaximumWidth(260);
  urlField_->setMinimumWidth(160);
  first->addWidget(urlField_, 1);
  bodyField_ = new SearchField(QStringLiteral("Body content…"), QStringLiteral("doc.text.magnifyingglass"),
                               [this](std::string text) { model_->setBodySearchText(std::move(text)); }, toolbar);
  bodyField_->setMaximumWidth(220);
  bodyField_->setMinimumWidth(140);
  // A hidden widget takes no room in the layout, so the URL field has the space until the toggle
  // makes the model show body search.
  bodyField_->hide();
  first->addWidget(bodyField_, 1);
  auto* toggle = new QToolButton(toolbar);
  toggle->setAutoRaise(true);
  toggle->setIconSize(QSize(12, 12));
  toggle->setToolTip(viewerText("Search response/request body content"));
  connect(toggle, &QToolButton::clicked, this, [this] { model_->setShowBodySearch(!model_->showBodySearch()); });
  bodyToggle_ = toggle;
  first->addWidget(toggle);
  first->addStretch();
  count_ = styledLabel(QString(), traceFont(11, QFont::Normal, true), NamedColor::secondary, toolbar);
  first->addWidget(count_);

  struct CommandLook {
    Command command;
    const char* title;
    const char* symbol;
    const char* tooltip;
    // Points into the host owned by the model, so no callback is copied. The table is needed only
    // while the loop below runs.
    const std::function<void()>* callback;
  };
  const auto& host = model_->host();
  const CommandLook looks[] = {
      {Command::flow, "Flow", "building.2", "Open isometric flow view in a new window", &host.onShowFlowGraph},
      {Command::exportJSON, "JSON", "square.and.arrow.up", "Export all events as JSON", &host.onExport},
      {Command::exportDB, "DB", "cylinder", "Export SQLite database", &host.onExportDB},
      {Command::clear, "Clear", "trash", nullptr, &host.onClear},
  };
  for (const auto& look : looks) {
    // Dividers go before Flow and before JSON, which sets Flow apart from the group JSON, DB and
    // Clear.
    if (look.command == Command::flow || look.command == Command::exportJSON) {
      first->addWidget(verticalDivider(16, toolbar));
    }
    auto* button = new QToolButton(toolbar);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setText(viewerText(look.title));
    button->setFont(traceFont(11));
    button->setIconSize(QSize(12, 12));
    button->setIcon(symbolIcon(QString::fromLatin1(look.symbol), palette().color(QPalette::ButtonText), 12, this));
    if (look.tooltip) button->setToolTip(viewerText(look.tooltip));
    // A disabled button emits no clicked signal, so the connections for flow and the exports can
    // call their callback without a test; calling an empty std::function would throw. The check is
    // made once, here.
    button->setEnabled(static_cast<bool>(*look.callback));
    commands_[look.command] = button;
    first->addWidget(button);
  }
  connect(commands_[Command::flow], &QAbstractButton::clicked, this, [this] { model_->host().onShowFlowGraph(); });
  connect(commands_[Command::exportJSON], &QAbstractButton::clicked, this, [this] { model_->host().onExport(); });
  connect(commands_[Command::exportDB], &QAbstractButton::clicked, this, [this] { model_->host().onExportDB(); });
  connect(commands_[Command::clear], &QAbstractButton::clicked, this, [this] { confirmClear(); });
  rows->addLayout(first);

  // Row 2: chips, menus, time range and Reset.
  auto* second = new QHBoxLayout;
  second->setSpacing(6);
  for (MethodFilter filter : allMethodFilters()) {
    auto* chip = new FilterChip(qs(rawValue(filter)), chipColor(filter), toolbar);
    // The filter is captured by value because the loop variable is gone by the time of a click.
    // clicked comes from user action and not from setChecked(), so showing a state does not toggle
    // the filter again.
    connect(chip, &QAbstractButton::clicked, this, [this, filter] { model_->toggleMethodFilter(filter); });
    methodChips_[filter] = chip;
    second->addWidget(chip);
  }
  second->addWidget(verticalDivider(14, toolbar));
  for (StatusFilter filter : allStatusFilters()) {
    auto* chip = new FilterChip(qs(title(filter)), chipColor(filter), toolbar);
    connect(chip, &QAbstractButton::clicked, this, [this, filter] { model_->toggleStatusFilter(filter); });
    statusChips_[filter] = chip;
    second->addWidget(chip);
  }
  second->addWidget(verticalDivider(14, toolbar));
  tabMenu_ = menuButton(QStringLiteral("rectangle.stack"));
  second->addWidget(tabMenu_);
  tabMenuDivider_ = verticalDivider(14, toolbar);
  second->addWidget(tabMenuDivider_);
  hostsMenu_ = menuButton(QStringLiteral("globe"));
  second->addWidget(hostsMenu_);
  // A choice between tabs needs at least two of them, so a recording with one tab or none shows no
  // tab menu.
  tabMenu_->setVisible(model_->availableTabIds().size() >= 2);
  tabMenuDivider_->setVisible(tabMenu_->isVisibleTo(toolbar));
  hostsMenu_->setVisible(!model_->host().availableHostnames.empty());
  second->addWidget(verticalDivider(14, toolbar));

  auto* range = new QHBoxLayout;
  range->setSpacing(3);
  range->addWidget(styledLabel(viewerText("Time"), traceFont(9, QFont::Medium), NamedColor::secondary, toolbar));
  timeFrom_ = timeField(QStringLiteral("from"), toolbar);
  range->addWidget(timeFrom_);
  range->addWidget(styledLabel(QStringLiteral("–"), traceFont(9), NamedColor::quaternary, toolbar));
  timeTo_ = timeField(QStringLiteral("to"), toolbar);
  range->addWidget(timeTo_);
  range->addWidget(styledLabel(QStringLiteral("s"), traceFont(9), NamedColor::quaternary, toolbar));
  // textEdited is emitted for typing but not for setText(), so the text refresh() writes does not
  // come back to the model as an edit.
  connect(timeFrom_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->setTimeFromText(text.toStdString()); });
  connect(timeTo_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->setTimeToText(text.toStdString()); });
  // Fixed policies keep the labels and fields of the range close together and leave the spare
  // width to the stretch added after it.
  for (int i = 0; i < range->count(); ++i) {
    if (QWidget* part = range->itemAt(i)->widget()) part->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  second->addLayout(range);
  second->addStretch(1);

  auto* reset = new QToolButton(toolbar);
  reset->setAutoRaise(true);
  reset->setText(viewerText("Reset"));
  reset->setFont(traceFont(10));
  QPalette resetPalette = reset->palette();
  resetPalette.setColor(QPalette::ButtonText, traceColor(NamedColor::secondary, resetPalette));
  reset->setPalette(resetPalette);
  // Only the model is reset here; the fields and chips go blank through the refresh() that its
  // notification sets off.
  connect(reset, &QToolButton::clicked, this, [this] { model_->reset(); });
  reset_ = reset;
  second->addWidget(reset);
  rows->addLayout(second);
  return toolbar;
}

QToolButton* TraceViewerWindow::menuButton(const QString& symbol) {
  auto* button = new QToolButton(this);
  button->setPopupMode(QToolButton::InstantPopup);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Items are made when the menu opens: rebuilding it while one of its items
  // is being triggered would delete that item under its own signal.
  auto* menu = new QMenu(button);
  connect(menu, &QMenu::aboutToShow, this, [this] { rebuildMenus(); });
  button->setMenu(menu);
  button->setFont(traceFont(10, QFont::Medium));
  button->setIconSize(QSize(9, 9));
  button->setProperty("symbol", symbol);
  return button;
}

// A chosen filter gets accent ink on a 12% accent tint, an idle one secondary ink on a 5% primary
// tint. The icon is made again because its ink is part of the pixmap, and the style sheet removes
// the arrow Qt would draw for a menu.
void TraceViewerWindow::styleMenuButton(QToolButton* button, const QString& symbol, const QString& text,
                                        bool chosen) {
  QColor ink = traceColor(chosen ? NamedColor::accent : NamedColor::secondary, palette());
  QColor background = withOpacity(traceColor(chosen ? NamedColor::accent : NamedColor::primary, palette()),
                                  chosen ? 0.12 : 0.05);
  button->setText(text);
  button->setIcon(symbolIcon(symbol, ink, 9, this));
  button->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 4px; "
                                       "padding: 3px 6px; } QToolButton::menu-indicator { image: none; width: 0; }")
                            .arg(cssColor(ink), cssColor(background)));
}

// Refills both menus, whichever one is opening. clear() deletes the actions a menu owns, so a
// QAction pointer taken earlier is no longer valid afterwards.
void TraceViewerWindow::rebuildMenus() {
  QIcon check = symbolIcon(QStringLiteral("checkmark"), palette().color(QPalette::Text), 12, this);
  auto tab = model_->selectedTabId();
  QMenu* tabs = tabMenu_->menu();
  tabs->clear();
  connect(tabs->addAction(viewerText("All Tabs")), &QAction::triggered, this, [this] { model_->clearTab(); });
  tabs->addSeparator();
  for (std::int64_t id : model_->availableTabIds()) {
    QAction* item = tabs->addAction(viewerText("Tab ") + QString::number(id));
    // With no tab selected the optional is empty and equals no id, so no item is ticked.
    if (tab == id) item->setIcon(check);
    connect(item, &QAction::triggered, this, [this, id] { model_->pickTab(id); });
  }

  const auto& ticked = model_->selectedHostnames();
  QMenu* hosts = hostsMenu_->menu();
  hosts->clear();
  for (const std::string& name : model_->host().availableHostnames) {
    QAction* item = hosts->addAction(qs(name));
    if (ticked.count(name)) item->setIcon(check);
    // The name is copied into the lambda, so the action does not depend on the loop's reference.
    connect(item, &QAction::triggered, this, [this, name] { model_->toggleHostname(name); });
  }
  hosts->addSeparator();
  connect(hosts->addAction(viewerText("Clear Selection")), &QAction::triggered, this,
          [this] { model_->clearHostnames(); });
}

// Runs once from the constructor and again after each notification. It takes the whole state from
// the model, so a second run without a change gives the same result.
void TraceViewerWindow::refresh() {
  const auto& snapshot = model_->snapshot();
  count_->setText(QString::number(snapshot.filteredEvents.size()) + QStringLiteral(" / ") +
                  QString::number(model_->events().size()));
  for (auto& [filter, chip] : methodChips_) chip->setActive(model_->activeMethodFilters().count(filter) > 0);
  for (auto& [filter, chip] : statusChips_) chip->setActive(model_->activeStatusFilters().count(filter) > 0);
  reset_->setVisible(snapshot.hasActiveFilters);
  bodyField_->setVisible(model_->showBodySearch());
  bodyField_->setText(model_->bodySearchText());
  urlField_->setText(model_->searchText());
  // setText() moves the cursor to the end and drops the undo history. Writing only when the texts
  // differ lets the user go on typing in the middle of a field.
  if (timeFrom_->text().toStdString() != model_->timeFromText()) timeFrom_->setText(qs(model_->timeFromText()));
  if (timeTo_->text().toStdString() != model_->timeToText()) timeTo_->setText(qs(model_->timeToText()));
  // The cast holds because buildToolbar() stores a QToolButton here; the member has the base type,
  // which has no setIcon() of its own need beyond the concrete button.
  static_cast<QToolButton*>(bodyToggle_)
      ->setIcon(symbolIcon(QStringLiteral("doc.text.magnifyingglass"),
                           traceColor(model_->showBodySearch() ? NamedColor::accent : NamedColor::secondary, palette()),
                           12, this));
  auto tab = model_->selectedTabId();
  styleMenuButton(tabMenu_, QStringLiteral("rectangle.stack"),
                  tab ? viewerText("Tab ") + QString::number(*tab) : viewerText("Tabs"), tab.has_value());
  const auto& ticked = model_->selectedHostnames();
  styleMenuButton(hostsMenu_, QStringLiteral("globe"),
                  ticked.empty() ? viewerText("Hosts") : QString::number(ticked.size()), !ticked.empty());

  bool showPane = snapshot.selectedEvent != nullptr;
  // The width is set only as the pane opens, so a width the user has dragged stays while other
  // events are selected.
  if (showPane && !detail_->isVisibleTo(this)) {
    detail_->show();
    // The pane takes its ideal 420 points, less when that would cut the
    // timeline's last columns (with the list's scroll bar beside them), but
    // never under its minimum of 320 nor so little that its tab titles clip.
    int room = splitter_->width() - splitter_->handleWidth();
    // What the list loses to its frame and scroll bar: the timeline's width less that of the
    // viewport in which rows are drawn.
    int rowsChrome = timeline_->width() - timeline_->listView()->viewport()->width();
    // Capping this at 420 also keeps the next clamp valid, since std::clamp needs its lower bound
    // not to exceed the upper one.
    int least = std::clamp(detail_->tabBarMinimumWidth(), 320, 420);
    // If the room were 1195, the chrome 15 and the columns 800, then 380 would be left and used as
    // it is. With columns of 900 only 280 would be left, and the pane would get `least` instead.
    int pane = std::clamp(room - rowsChrome - static_cast<int>(TimelineColumns::fullWidth()), least, 420);
    // These are requests: when their sum differs from the real width, QSplitter shares out the
    // difference by their relative weight.
    splitter_->setSizes({std::max(520, room - pane), pane});
  } else if (!showPane && detail_->isVisibleTo(this)) {
    detail_->hide();
  }
}

void TraceViewerWindow::confirmClear() {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = viewerText("Clear the session recording?").toStdString();
  alert.informativeText =
      viewerText("Every event captured so far is deleted. This window keeps showing the events it opened with.")
          .toStdString();
  // The order matters: the handler below compares the answer with index 1, which is Clear. Cancel
  // is 0 and does nothing.
  alert.buttons = {viewerText("Cancel").toStdString(), viewerText("Clear").toStdString()};
  // The answer may come after the window has been destroyed. QPointer is null by then, so the
  // handler stops before it reaches model_.
  QPointer<TraceViewerWindow> window(this);
  alerts_.beginSheet(alert, this, [window](AlertResponse response) {
    if (window && response.button == 1 && window->model_->host().onClear) window->model_->host().onClear();
  });
}

}  // namespace halcyte
