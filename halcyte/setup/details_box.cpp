/*
 * Shows the progress of setup as a column of step rows above a read-only console with a copy
 * button. The constructor builds the lasting widgets and then calls setValues(), which is also the
 * way in for later updates. setValues() compares the new values with the ones kept in steps_ and
 * consoleLog_ and rebuilds the rows or the text only where they differ, so the kept values are
 * overwritten after the comparison and not before.
 */
#include "halcyte/setup/details_box.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/setup/setup_model.h"
#include "halcyte/window-kit/activity_indicators.h"
#include "halcyte/window-kit/clipboard.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// A rounded box on the text colour at 4 %.
class ConsoleBox : public QWidget {
 public:
  // The height is fixed, so a growing log scrolls inside the box and does not push the layout
  // apart.
  explicit ConsoleBox(QWidget* parent) : QWidget(parent) { setFixedHeight(96); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Read from the palette at each paint, so the tint follows a change between light and dark.
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.04f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, fill);
  }
};

// A green check while done, else a spinner; 11 points across.
class StepMarker : public QWidget {
 public:
  // done_ is set once and has no setter. A step that finishes therefore needs a new marker, which
  // it gets when setValues() builds the rows again. The spinner is a child of the marker and is
  // deleted with it.
  StepMarker(bool done, QWidget* parent) : QWidget(parent), done_(done) {
    setFixedSize(12, 12);
    if (!done) (new MiniSpinner(this))->move(0, 0);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // An unfinished step paints nothing here, because the spinner draws itself.
    if (!done_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Symbols::paint(painter, "checkmark.circle.fill", QRectF(rect()), SetupStyle::systemGreen(Brand::schemeOf(palette())));
  }

 private:
  bool done_;
};

}  // namespace

// The clipboard is held by reference and must outlive the box.
DetailsBox::DetailsBox(const std::vector<AppState::InitStep>& steps, const std::string& consoleLog,
                       Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), clipboard_(clipboard) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  stepRows_ = new QVBoxLayout;
  stepRows_->setSpacing(5);
  layout->addLayout(stepRows_);

  consoleBox_ = new ConsoleBox(this);
  auto* stack = new QGridLayout(consoleBox_);
  stack->setContentsMargins(0, 0, 0, 0);
  console_ = new QPlainTextEdit(consoleBox_);
  console_->setReadOnly(true);
  // Has to follow setReadOnly(), which sets interaction flags of its own and would overwrite
  // these.
  console_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  console_->setFrameShape(QFrame::NoFrame);
  console_->setFont(SetupStyle::monospacedFont(10));
  console_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  console_->document()->setDocumentMargin(8);
  QPalette consolePalette = console_->palette();
  // ConsoleBox paints the rounded tint behind the console, and an opaque base colour would cover
  // it. The viewport's own fill is switched off further down for the same reason.
  consolePalette.setColor(QPalette::Base, Qt::transparent);
  consolePalette.setColor(QPalette::Text, SetupStyle::secondary(palette()));
  console_->setPalette(consolePalette);
  // A thin scroll bar on the box, clear of the copy button's corner.
  console_->verticalScrollBar()->setStyleSheet(
      QStringLiteral("QScrollBar:vertical { width: 6px; margin: 30px 2px 6px 0px; background: transparent; }"
                     "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 110); border-radius: 2px;"
                     " min-height: 16px; }"
                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
  console_->viewport()->setAutoFillBackground(false);
  stack->addWidget(console_, 0, 0);

  copy_ = new QToolButton(consoleBox_);
  copy_->setAutoRaise(true);
  copy_->setIcon(QIcon(Symbols::pixmap("doc.on.doc", SetupStyle::secondary(palette()), 13, 2)));
  copy_->setIconSize(QSize(13, 13));
  copy_->setToolTip(tr("Copy the console output"));
  copy_->setCursor(Qt::PointingHandCursor);
  // Borderless, 6 points in from the box's top-trailing corner.
  copy_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; margin: 6px; }"));
  // Shares the grid cell of the console, so the button lies over the text. It was created after
  // the console and is therefore stacked above it, where it receives the clicks.
  stack->addWidget(copy_, 0, 0, Qt::AlignTop | Qt::AlignRight);
  layout->addWidget(consoleBox_);

  // Reads consoleLog_ at the time of the click, so it copies the latest log in full, whatever is
  // selected or scrolled into view.
  connect(copy_, &QToolButton::clicked, this, [this] { clipboard_.setText(consoleLog_); });
  setValues(steps, consoleLog);
}

void DetailsBox::setValues(const std::vector<AppState::InitStep>& steps, const std::string& consoleLog) {
  auto visible = SetupModel::visibleSteps(steps);
  // Only the visible steps are compared, so a change to a hidden one leaves the rows, and any
  // running spinner, alone. An empty column always enters, which does nothing if there is no step
  // to show.
  if (visible != SetupModel::visibleSteps(steps_) || stepRows_->count() == 0) {
    // takeAt() only hands the item over, so the row and its item are deleted here. The marker and
    // the label are children of the row and go with it.
    while (auto* item = stepRows_->takeAt(0)) {
      delete item->widget();
      delete item->layout();
      delete item;
    }
    for (const auto& step : visible) {
      auto* row = new QWidget(this);
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      rowLayout->setSpacing(7);
      rowLayout->addWidget(new StepMarker(step.done, row), 0, Qt::AlignVCenter);
      auto* name = new QLabel(SetupStyle::runtimeText(step.name), row);
      // A step name with angle brackets is shown as written and not read as markup.
      name->setTextFormat(Qt::PlainText);
      name->setFont(SetupStyle::font(11));
      if (step.done) SetupStyle::setTextColor(name, SetupStyle::secondary(palette()));
      rowLayout->addWidget(name, 1, Qt::AlignVCenter);
      stepRows_->addWidget(row);
      // A child created under a parent that is already visible starts out hidden. Before the box
      // is shown this is not needed, because the rows then appear together with it.
      if (isVisible()) row->show();
    }
  }
  steps_ = steps;

  // An empty log hides the whole box, copy button included, so there is no empty text to copy.
  consoleBox_->setVisible(!consoleLog.empty());
  // An unchanged log is left alone because setPlainText() would drop the user's selection and
  // scroll position.
  if (consoleLog != consoleLog_ || console_->document()->isEmpty()) {
    console_->setPlainText(QString::fromStdString(consoleLog));
    // The newest output stays in view.
    console_->verticalScrollBar()->setValue(console_->verticalScrollBar()->maximum());
  }
  consoleLog_ = consoleLog;
}

// Applies the same filter to the stored steps as setValues() does, so the result matches the rows
// on display without reading the widgets.
std::vector<std::pair<QString, bool>> DetailsBox::shownSteps() const {
  std::vector<std::pair<QString, bool>> rows;
  for (const auto& step : SetupModel::visibleSteps(steps_)) rows.emplace_back(SetupStyle::runtimeText(step.name), step.done);
  return rows;
}

}  // namespace halcyte
