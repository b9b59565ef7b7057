/*
 * Shows the application state in plain Qt widgets and sends the two button actions back to it. The
 * constructor builds the widgets, registers an observer and fills everything once; after that
 * refresh picks the part to redraw from the property that changed. Each redraw reads the current
 * value from AppState, so the window keeps no copy. The phase decides which widgets are visible,
 * but so do the steps and the log, which is why both of their redraws end in showPhase.
 */
#include "halcyte/setup/status_window.h"

#include <QCloseEvent>
#include <algorithm>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "SandboxEngine/image/linux_image_manager.h"

namespace halcyte {

namespace {

// Looks up the translation by its English text and converts the UTF-8 result for Qt.
QString text(const char* englishKey) { return QString::fromStdString(AppState::tr(englishKey)); }

}  // namespace

// The switch has no default; a value outside the enumeration falls through to "unknown".
const char* StatusWindow::phaseName(AppState::Phase::Kind kind) {
  using Kind = AppState::Phase::Kind;
  switch (kind) {
    case Kind::initializing:
      return "initializing";
    case Kind::error:
      return "error";
    case Kind::checking:
      return "checking";
    case Kind::needsSetup:
      return "needsSetup";
    case Kind::warmingUp:
      return "warmingUp";
    case Kind::ready:
      return "ready";
  }
  return "unknown";
}

StatusWindow::StatusWindow(std::shared_ptr<AppState> state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
  setWindowTitle(QStringLiteral("Halcyte"));
  resize(560, 420);

  headline_ = new QLabel(this);
  QFont headlineFont = headline_->font();
  headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.4);
  headlineFont.setBold(true);
  headline_->setFont(headlineFont);
  detail_ = new QLabel(this);
  detail_->setWordWrap(true);
  detail_->setTextFormat(Qt::PlainText);  // error messages may quote engine or guest text
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  steps_ = new QListWidget(this);
  steps_->setMaximumHeight(110);
  steps_->setFocusPolicy(Qt::NoFocus);
  console_ = new QPlainTextEdit(this);
  console_->setReadOnly(true);
  console_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  console_->setLineWrapMode(QPlainTextEdit::NoWrap);
  install_ = new QPushButton(text("Install"), this);
  install_->setDefault(true);
  retry_ = new QPushButton(text("Retry"), this);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(retry_);
  buttons->addWidget(install_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(headline_);
  layout->addWidget(detail_);
  layout->addWidget(progress_);
  layout->addWidget(steps_);
  layout->addWidget(console_, 1);
  layout->addStretch(0);  // keeps the texts at the top while the console is hidden
  layout->addLayout(buttons);

  QObject::connect(install_, &QPushButton::clicked, this, [this] { state_->startInit(); });
  QObject::connect(retry_, &QPushButton::clicked, this, [this] { state_->checkState(); });

  // The callback captures this window, so the registration must end with it; the destructor
  // removes it. The three calls below show what the state already holds, without waiting for a
  // first change.
  observer_ = state_->addObserver([this](AppState::Property property) { refresh(property); });
  showPhase();
  showSteps();
  showConsole();
}

StatusWindow::~StatusWindow() { state_->removeObserver(observer_); }

// With a handler set, the event is ignored, so the window stays open and the handler decides what
// happens. Without one, Qt's usual closing applies.
void StatusWindow::closeEvent(QCloseEvent* event) {
  if (!onClose_) return QWidget::closeEvent(event);
  event->ignore();
  onClose_();
}

void StatusWindow::refresh(AppState::Property property) {
  using Property = AppState::Property;
  switch (property) {
    case Property::phase:
    // showPhase reads the install reason for its headline, so a change of it redraws the phase as
    // well.
    case Property::poolReady:
    case Property::installReason:
      showPhase();
      break;
    case Property::initSteps:
      showSteps();
      break;
    case Property::consoleLog:
      showConsole();
      break;
    default:
      break;
  }
}

// Sets the texts for the phase and then the progress bar and the visibility of the other widgets.
// In the switch, `busy` asks for an indeterminate bar and `fraction` for a filled one; a phase
// that sets neither, such as needsSetup or error, hides the bar.
void StatusWindow::showPhase() {
  using Kind = AppState::Phase::Kind;
  const auto& phase = state_->phase();
  bool busy = false;
  std::optional<double> fraction;
  switch (phase.kind) {
    case Kind::checking:
      headline_->setText(text("Checking the base image…"));
      detail_->clear();
      busy = true;
      break;
    case Kind::needsSetup:
      headline_->setText(text("Halcyte needs a browser image"));
      detail_->setText(text("Each browser window runs in its own throw-away Linux VM, booted from one base image "
                            "(%1). Install downloads it, or builds it locally when the download is not available.")
                           .arg(QString::fromUtf8(LinuxImageManager::imageDescription)));
      break;
    case Kind::initializing:
      headline_->setText(state_->installReason() == AppState::InstallReason::firstRun
                             ? text("Installing the browser image")
                             : text("Updating the browser image"));
      detail_->setText(QString::fromStdString(phase.status));
      // An installation step without a known fraction shows the indeterminate bar.
      busy = !phase.progress.has_value();
      fraction = phase.progress;
      break;
    case Kind::error:
      headline_->setText(text("The browser image could not be installed"));
      detail_->setText(QString::fromStdString(phase.message));
      break;
    case Kind::warmingUp:
      headline_->setText(text("Starting…"));
      detail_->setText(text("Loading profiles and preparing the VM pool."));
      busy = true;
      break;
    case Kind::ready:
      headline_->setText(text("Ready"));
      detail_->setText(text("Halcyte is ready to open browser windows."));
      fraction = 1.0;
      break;
  }
  progress_->setVisible(busy || fraction.has_value());
  if (busy) {
    progress_->setRange(0, 0);  // indeterminate
  } else if (fraction) {
    // The range has to be restored, as an earlier busy phase may have left it at 0 to 0. A
    // fraction of 0.4 then becomes 400, and values outside 0 to 1 are clamped.
    progress_->setRange(0, 1000);
    progress_->setValue(static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 1000));
  }
  install_->setVisible(phase.kind == Kind::needsSetup);
  retry_->setVisible(phase.kind == Kind::error);
  bool installing = phase.kind == Kind::initializing;
  // Steps that exist stay on view after the installation has ended, in the error phase for
  // example. The console follows the same rule with its log.
  steps_->setVisible(installing || !state_->initSteps().empty());
  console_->setVisible(installing || phase.kind == Kind::error || !state_->consoleLog().empty());
}

void StatusWindow::showSteps() {
  // The list is rebuilt from the state each time, so a step that turns from pending to done simply
  // gets its new mark.
  steps_->clear();
  for (const auto& step : state_->initSteps()) {
    steps_->addItem(QString::fromUtf8(step.done ? "✔ " : "… ") + QString::fromStdString(step.name));
  }
  if (steps_->count() > 0) steps_->scrollToBottom();
  showPhase();
}

void StatusWindow::showConsole() {
  auto* bar = console_->verticalScrollBar();
  // Must be read before the text is replaced, since that resets the scroll position. The view then
  // follows new output only if the user was already at the end.
  bool atEnd = bar->value() == bar->maximum();
  console_->setPlainText(QString::fromStdString(state_->consoleLog()));
  if (atEnd) bar->setValue(bar->maximum());
  showPhase();
}

}  // namespace halcyte
