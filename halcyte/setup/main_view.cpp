/*
 * Keeps one window in step with the application state. The state's observer calls reach
 * stateChanged, which reports phase changes to the model and then calls refresh. That asks the
 * model which of two contents belongs on screen, builds it if it is missing, and for the setup
 * layout passes fresh values to the rail and the pane. content_ owns whichever content is shown
 * and the other widget pointers refer to it or into it, so they are set and cleared together.
 */
#include "halcyte/setup/main_view.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "SandboxEngine/image/linux_image_manager.h"
#include "halcyte/setup/error_pane.h"
#include "halcyte/setup/progress_pane.h"
#include "halcyte/setup/setup_rail.h"
#include "halcyte/setup/starting_panel.h"
#include "halcyte/setup/welcome_pane.h"
#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/house_style.h"

namespace halcyte {
namespace {

using Kind = AppState::Phase::Kind;

}  // namespace

MainView::MainView(std::shared_ptr<AppState> state, Clipboard& clipboard, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), clipboard_(clipboard) {
  setWindowTitle(QStringLiteral("Halcyte"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The window is as large as its content (and a menu bar above it, when it is given one).
  layout->setSizeConstraint(QLayout::SetFixedSize);
  observer_ = state_->addObserver([this](AppState::Property property) { stateChanged(property); });
  // Gives the window its content, and so its size, before it is first shown; the model hears of
  // the phase only in showEvent.
  refresh();
}

// The observer captures this, and the shared state may outlive the window, so it must be
// unregistered here.
MainView::~MainView() { state_->removeObserver(observer_); }

SetupModel::Inputs MainView::inputs() const {
  const auto& steps = state_->initSteps();
  bool localBuild = std::any_of(steps.begin(), steps.end(),
                                [](const AppState::InitStep& step) { return LinuxImageManager::isLocalBuildStep(step.name); });
  return {state_->phase(), state_->installReason(), steps.size(), localBuild};
}

void MainView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events come again whenever the window is hidden and reshown, but the model must be told
  // of its first appearance once. It gets the state as it is now, and refresh follows because the
  // model's answers may have changed.
  if (appeared_) return;
  appeared_ = true;
  model_.appear(inputs());
  refresh();
}

void MainView::closeEvent(QCloseEvent* event) {
  if (!onClose_) return QWidget::closeEvent(event);
  // Ignoring the event keeps the window open; what happens next is up to the callback.
  event->ignore();
  onClose_();
}

void MainView::stateChanged(AppState::Property property) {
  using Property = AppState::Property;
  switch (property) {
    case Property::phase:
      // A change of the phase (a new status or progress included) once on screen.
      if (appeared_) model_.phaseChanged(inputs());
      // Must come after the model has seen the new phase, because refresh takes both the layout
      // choice and the stage states from it.
      refresh();
      break;
    case Property::installReason:
    case Property::initSteps:
    case Property::consoleLog:
      refresh();
      break;
    default:
      break;
  }
}

// Old content may be running the handler of its own button (a pane whose
// action changed the phase): it goes once control is back in the loop.
void MainView::dropContent() {
  if (content_ == nullptr) return;
  // Deletion is deferred, so the old content is hidden and taken out of the layout now; otherwise
  // it would share the window with its replacement until then.
  content_->hide();
  layout()->removeWidget(content_);
  content_->deleteLater();
  content_ = nullptr;
  // Null also means "not built" to refresh and refreshPane, so a pointer left set here would be
  // used after its widget is gone.
  rail_ = nullptr;
  paneHost_ = nullptr;
  pane_ = nullptr;
  starting_ = nullptr;
}

void MainView::refresh() {
  if (model_.showsSetupLayout(state_->phase())) {
    if (rail_ == nullptr) showSetupLayout();
    std::vector<SetupRail::Step> steps;
    auto current = inputs();
    for (auto stage : kSetupStages) {
      steps.push_back({SetupStyle::text(SetupModel::stageLabel(stage)), model_.stageState(stage, current)});
    }
    rail_->setSteps(std::move(steps));
    refreshPane();
  } else if (starting_ == nullptr) {
    showStartingPanel();
  }
}

void MainView::showSetupLayout() {
  dropContent();
  content_ = new QWidget(this);
  // Controls take the brand blue as their accent.
  QPalette tinted = content_->palette();
  tinted.setColor(QPalette::Highlight, Brand::blue());
  content_->setPalette(tinted);
  auto* row = new QHBoxLayout(content_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  rail_ = new SetupRail(content_);
  row->addWidget(rail_);
  paneHost_ = new QWidget(content_);
  paneHost_->setAutoFillBackground(true);
  paneHost_->setBackgroundRole(QPalette::Window);
  auto* paneLayout = new QVBoxLayout(paneHost_);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  row->addWidget(paneHost_, 1);
  content_->setFixedSize(setupLayoutSize);
  layout()->addWidget(content_);
  // Qt leaves a child hidden when it is added to a parent that is already visible. Before the
  // first show, the window's own show covers it.
  if (isVisible()) content_->show();
}

void MainView::showStartingPanel() {
  dropContent();
  starting_ = new StartingPanel(this);
  content_ = starting_;
  layout()->addWidget(content_);
  if (isVisible()) content_->show();
}

void MainView::refreshPane() {
  const auto& phase = state_->phase();
  auto kind = SetupModel::pane(phase);
  // A pane of the same kind is updated in place, so progress going from 0.6 to 0.9 keeps the
  // details the user opened. Only a change of kind replaces the widget.
  bool rebuild = pane_ == nullptr || kind != paneKind_;
  if (rebuild && pane_ != nullptr) {
    pane_->hide();
    paneHost_->layout()->removeWidget(pane_);
    // Deferred for the same reason as in dropContent: startInit or checkState may have been called
    // from this pane's own button.
    pane_->deleteLater();
    pane_ = nullptr;
  }
  paneKind_ = kind;

  switch (kind) {
    case SetupModel::Pane::welcome:
      if (rebuild) pane_ = new WelcomePane([this] { state_->startInit(); }, paneHost_);
      break;
    case SetupModel::Pane::error:
      if (rebuild) {
        pane_ = new ErrorPane(phase.message, state_->consoleLog(), [this] { state_->checkState(); }, clipboard_,
                              paneHost_);
      } else {
        // The cast holds because paneKind_ changes only together with pane_: without a rebuild,
        // the existing pane was made by this same case.
        static_cast<ErrorPane*>(pane_)->setValues(phase.message, state_->consoleLog());
      }
      break;
    case SetupModel::Pane::progress: {
      ProgressPane::Values values{state_->installReason(), phase.status, phase.progress, false,
                                  state_->initSteps(), state_->consoleLog()};
      // This pane also serves phases after the install, which have no install progress to show.
      // They get the model's launching text and a full bar, whatever the phase itself carries.
      if (phase.kind != Kind::initializing) {
        values.status = SetupModel::launchingStatus().source;
        values.progress = 1.0;
        values.launching = true;
      }
      if (rebuild) {
        pane_ = new ProgressPane(std::move(values), clipboard_, paneHost_);
      } else {
        static_cast<ProgressPane*>(pane_)->setValues(std::move(values));
      }
      break;
    }
  }
  if (rebuild) {
    paneHost_->layout()->addWidget(pane_);
    if (isVisible()) pane_->show();
  }
}

}  // namespace halcyte
