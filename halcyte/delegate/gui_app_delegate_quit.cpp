// The delegate's two decisions between a request and its window (a claim
// that gave no VM, a VM without working network) and the way things end:
// the quit sequence, a reopen, a session restart and the question whether a
// profile still holds a VM.

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <cstdio>

#include "Platform/core/log.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/delegate/main_menu.h"
#include "halcyte/delegate/menu_commands.h"

namespace halcyte {

namespace {

// An alert, a sheet or a panel is modal and belongs to the road that raised
// it: only the application's own windows count for the last-window rule.
bool isApplicationWindow(const QWidget& widget) { return widget.isWindow() && !widget.isModal(); }

// Tells the delegate of every close of one of the application's windows,
// whether the close is then accepted or not: the delegate looks once it has run.
class WindowCloseFilter final : public QObject {
 public:
  WindowCloseFilter(QObject* parent, std::function<void()> onClose) : QObject(parent), onClose_(std::move(onClose)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && watched->isWidgetType() &&
        isApplicationWindow(*static_cast<QWidget*>(watched))) {
      onClose_();
    }
    return false;
  }

 private:
  std::function<void()> onClose_;
};

std::optional<SandboxError::Code> sandboxCode(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const SandboxError& e) {
    return e.code();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Claim failures ----

void GUIAppDelegate::showSessionError(const std::exception_ptr& error, std::function<void()> retry) {
  auto code = sandboxCode(error);
  bool offerRetry = code == SandboxError::Code::networkFilterFailed;
  if (offerRetry) state_->setRetryAfterNetworkChange(retry);

  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = AppState::tr("Cannot open browser");
  if (!error || code == SandboxError::Code::macPoolExhausted) {
    alert.informativeText = AppState::tr("Too many browser sessions are open. Close some windows and try again.");
  } else {
    alert.informativeText = AppState::localizedMessage(error);
  }
  if (offerRetry) alert.buttons.push_back(AppState::tr("Try Again"));
  alert.buttons.push_back(AppState::tr("OK"));

  auto answer = env_.alerts.runModal(alert);
  if (offerRetry && answer.button == 0) {
    state_->setRetryAfterNetworkChange(nullptr);
    if (retry) retry();
    return;
  }
  // "OK": an armed retry stays armed for the next host network change.
  offerWindowIfNoneLeft();
}

// ---- A VM without working network ----

Task<bool> GUIAppDelegate::presentNetworkRepairIfNeeded(WarmVM warm, std::function<void()> relaunch,
                                                        std::shared_ptr<VMPool> pool) {
  auto self = shared_from_this();
  for (int poll = 0; poll < kProbePolls && !warm.networkDiagnosisBox->resolved(); ++poll) {
    auto sleeping = sleepFor(env_.executor, kProbePollInterval);
    co_await sleeping;
  }
  if (warm.networkReady()) co_return true;

  auto mode = env_.defaults.stringValue("vm.networkMode").value_or("nat");
  if (mode != "nat") {
    if (mode != "bridged" && env_.showNetworkWarning) env_.showNetworkWarning();
    co_return true;
  }

  std::string diagnosisText;
  NetworkHealer::Action action = NetworkHealer::Action::both;
  switch (warm.networkDiagnosis()) {
    case NetworkDiagnosis::ok:
      co_return true;
    case NetworkDiagnosis::noIP:
    case NetworkDiagnosis::unknown:
      diagnosisText = AppState::tr("The VM didn't get a network address. Halcyte's virtual network may be wedged.");
      action = NetworkHealer::Action::both;
      break;
    case NetworkDiagnosis::noTraffic:
      diagnosisText = AppState::tr(
          "The VM has an address but can't reach the network. Halcyte's network address translation may be wedged.");
      action = NetworkHealer::Action::nat;
      break;
  }

  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = AppState::tr("Network Issue");
  // The repair restarts our own switch and uplinks, which needs no administrator password.
  alert.informativeText = diagnosisText + "\n\n" + AppState::tr("Halcyte can restart its virtual network.");
  alert.buttons = {AppState::tr("Repair Network"), AppState::tr("Continue Anyway"), AppState::tr("Cancel")};
  auto answer = env_.alerts.runModal(alert);

  if (answer.button == 1) co_return true;

  // Repair or Cancel: this VM is not used. It goes back to the pool that
  // handed it out, even when the state has let go of that pool meanwhile.
  if (pool) {
    auto retiring = pool->retire(warm);
    co_await retiring;
  }
  if (answer.button != 0) {
    offerWindowIfNoneLeft();
    co_return false;
  }

  bool repaired = false;
  if (auto healer = env_.healer) {
    auto repairing = awaitCallback<bool>(env_.executor, [healer, action](std::function<void(bool)> resume) {
      healer->repair(action, std::move(resume));
    });
    repaired = co_await repairing;
  }
  if (repaired) {
    if (relaunch) relaunch();
  } else {
    Alert failed;
    failed.style = Alert::Style::warning;
    failed.messageText = AppState::tr("Network Repair Cancelled");
    failed.informativeText = AppState::tr("The repair was cancelled or failed. Try again from the menu.");
    failed.buttons = {AppState::tr("OK")};
    (void)env_.alerts.runModal(failed);
    offerWindowIfNoneLeft();
  }
  co_return false;
}

// ---- Quitting ----

GUIAppDelegate::TerminateReply GUIAppDelegate::applicationShouldTerminate(QuitSource source) {
  if (isTerminating_) return TerminateReply::now;
  if (!sessions_.empty() && source != QuitSource::system) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = AppState::tr("Quit Halcyte?");
    if (sessions_.size() == 1) {
      alert.informativeText = AppState::tr("There is 1 open browser session. All session data will be lost.");
    } else {
      auto text = AppState::tr("There are %lld open browser sessions. All session data will be lost.");
      char buffer[256];
      std::snprintf(buffer, sizeof buffer, text.c_str(), static_cast<long long>(sessions_.size()));
      alert.informativeText = buffer;
    }
    alert.buttons = {AppState::tr("Quit"), AppState::tr("Cancel")};
    if (env_.alerts.runModal(alert).button != 0) return TerminateReply::cancel;
  }
  isTerminating_ = true;
  // No window shows a VM while it is being stopped.
  for (auto& session : sessions_) {
    if (session->vmView()) session->detachView();
  }
  spawn(terminationTask(weak_from_this()));
  return TerminateReply::later;
}

void GUIAppDelegate::requestQuit(QuitSource source) {
  logLine("Launch", source == QuitSource::system ? "system quit" : "quit requested");
  if (applicationShouldTerminate(source) == TerminateReply::now) finishQuit();
}

void GUIAppDelegate::finishQuit() {
  if (auto* uploads = env_.traceUploads) {
    uploads->stop();
    auto left = uploads->joinEnded();
    if (!left.empty()) {
      for (auto& name : left) logLine("Launch", name + " is still running: the process ends without clean-up");
      if (env_.exitAtOnce) env_.exitAtOnce();
      return;
    }
  }
  if (env_.terminate) env_.terminate();
}

Task<void> GUIAppDelegate::terminationTask(std::weak_ptr<GUIAppDelegate> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  const auto started = self->env_.executor.now();
  const auto uploadDeadline = started + kQuitUploadGrace;
  auto snapshot = self->sessions_;
  for (auto& session : snapshot) {
    auto tearing = session->teardown();
    co_await tearing;
  }
  self->sessions_.clear();
  self->audioChanges_.clear();
  self->updateSessionCount();
  // An installation under way would otherwise keep writing image files as the process ends.
  if (self->state_->installationRunning()) {
    auto cancelled = self->state_->cancelInstallation();
    co_await cancelled;
  }
  if (auto pool = self->state_->pool()) {
    auto stopping = pool->shutdown();
    co_await stopping;
  }
  // The sessions' teardown started the last batch of each enforced
  // recording: it gets what is left of the quit's time, then is stopped.
  if (auto* uploads = self->env_.traceUploads) {
    while (uploads->running() > 0 && self->env_.executor.now() < uploadDeadline) {
      auto pause = sleepFor(self->env_.executor, kQuitUploadPoll);
      co_await pause;
    }
    if (uploads->running() > 0) logLine("Launch", "trace uploads still running at quit are stopped");
    uploads->stop();
    // A stopped transfer ends at its next progress report: its thread is
    // waited for, on the loop, within what is left of the quit's time.
    while (!uploads->joinEnded().empty() && self->env_.executor.now() < started + kQuitTime) {
      auto pause = sleepFor(self->env_.executor, kQuitUploadPoll);
      co_await pause;
    }
  }
  logLine("Launch", "clean-up finished");
  self->finishQuit();
}

// ---- The last window ----

void GUIAppDelegate::watchWindowCloses() {
  if (!env_.quitWhenLastWindowCloses) return;
  auto* application = QCoreApplication::instance();
  if (!application) return;
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  // A child of the delegate's context: the filter goes with the delegate.
  application->installEventFilter(new WindowCloseFilter(qtContext_.get(), [weak] {
    if (auto self = weak.lock()) self->windowDidClose();
  }));
}

void GUIAppDelegate::windowDidClose() {
  if (!env_.quitWhenLastWindowCloses || isTerminating_) return;
  // Looked at once the close has run: an accepted close has hidden its
  // window, a refused one left it up.
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  env_.executor.post([weak] {
    if (auto self = weak.lock()) self->quitIfNoWindowLeft();
  });
}

bool GUIAppDelegate::anyWindowShown() const {
  if (env_.launchPicker->isUp()) return true;
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!application) return false;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (!widget->isVisible()) continue;
    auto type = widget->windowType();
    if (type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen && type != Qt::Desktop) return true;
  }
  return false;
}

void GUIAppDelegate::quitIfNoWindowLeft() {
  if (isTerminating_) return;
  lastWindowWatch_ = false;
  // Another window is up, or a claim is bringing one.
  if (anyWindowShown() || state_->isLaunching()) return;
  if (automationCreations_ > 0) {
    // The automation road is bringing one: once it has answered, look again.
    lookAfterAutomation_ = true;
    return;
  }
  if (!sessions_.empty()) {
    // Windows still closing: the last of them to end looks again.
    lastWindowWatch_ = std::all_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->closing(); });
    return;
  }
  logLine("Launch", "the last window was closed");
  requestQuit(QuitSource::user);
}

void GUIAppDelegate::automationCreationStarted() { ++automationCreations_; }

void GUIAppDelegate::automationCreationEnded() {
  if (--automationCreations_ > 0 || !lookAfterAutomation_) return;
  lookAfterAutomation_ = false;
  // Posted: the creation's answer reaches its caller first.
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  env_.executor.post([weak] {
    if (auto self = weak.lock()) self->quitIfNoWindowLeft();
  });
}

void GUIAppDelegate::offerWindowIfNoneLeft() {
  if (!env_.quitWhenLastWindowCloses || isTerminating_) return;
  // Looked at once the road that raised the alert has put its starting window away.
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  env_.executor.post([weak] {
    auto self = weak.lock();
    if (!self || self->isTerminating_) return;
    if (self->anyWindowShown() || !self->sessions_.empty() || self->state_->isLaunching() ||
        self->automationCreations_ > 0)
      return;
    // What a reopen shows, except that with no profile to pick it never
    // starts a window by itself (one that fails again would bring the alert back).
    logLine("Launch", "an alert was dismissed with no window left");
    if (self->state_->phase().kind == AppState::Phase::Kind::ready && self->presentProfileChooser(std::nullopt)) return;
    self->showSetupWindow();
  });
}

void GUIAppDelegate::giveQuitShortcut(QWidget& window) {
  auto* quit = new QAction(&window);
  // Ctrl+Q is the desktop's quit key; the browser windows leave it to the guest.
  // The menu bar's Quit has the menu's key: a second action on it would make it ambiguous, so neither ran.
  QList<QKeySequence> keys{QKeySequence(Qt::CTRL | Qt::Key_Q)};
  if (!MainMenu::isAttached(window)) keys.prepend(menuKeyFor(MenuCommand::quit));
  quit->setShortcuts(keys);
  quit->setShortcutContext(Qt::WindowShortcut);
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  QObject::connect(quit, &QAction::triggered, qtContext_.get(), [weak] {
    if (auto self = weak.lock()) self->requestQuit(QuitSource::user);
  });
  window.addAction(quit);
}

bool GUIAppDelegate::applicationShouldHandleReopen() {
  if (env_.launchPicker->isUp()) {
    env_.launchPicker->bringToFront();
    return false;
  }
  if (state_->phase().kind == AppState::Phase::Kind::ready) {
    if (!sessions_.empty()) return true;
    chooseProfileAndOpen(std::nullopt);
    return false;
  }
  showSetupWindow();
  return false;
}

// ---- Restart and resources ----

Task<void> GUIAppDelegate::restartSession(std::shared_ptr<BrowserSession> session, Profile profile) {
  auto self = shared_from_this();
  auto tearing = session->teardown();
  co_await tearing;
  session->window()->hide();
  removeSession(*session);
  updateSessionCount();
  retiredSessions_.push_back(session);
  openNewBrowser(profile, std::nullopt, std::nullopt);
}

bool GUIAppDelegate::hasProfileResourcesInUse(const UUID& profileID) {
  if (state_->isLaunching()) return true;
  for (auto* list : {&sessions_, &retiredSessions_}) {
    for (auto& session : *list) {
      if (!session->profile() || session->profile()->id() != profileID) continue;
      if (session->warmVM() && session->warmVM()->resourcesReleased()) session->forgetWarmVM();
      if (session->warmVM()) return true;
    }
  }
  return false;
}

}  // namespace halcyte
