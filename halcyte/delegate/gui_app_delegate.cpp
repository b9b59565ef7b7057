// The delegate's start-up: the fixed order of the services, the setup window
// with its debug preview and screenshot, certificate renewals, the tracking
// of the profile list and the automation server's settings.

#include "halcyte/delegate/gui_app_delegate.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/network/host_network_watcher.h"
#include "halcyte/automation/automation_server_owner.h"
#include "halcyte/automation/automation_settings.h"
#include "halcyte/delegate/main_menu.h"
#include "halcyte/setup/main_view.h"
#include "halcyte/setup/setup_preview.h"
#include "halcyte/window-kit/clipboard.h"

namespace halcyte {

namespace {

constexpr const char* kAutomationPrefix = "automation.";

// Forwards the setup window's close to the delegate (its window delegate).
class CloseWatcher final : public QObject {
 public:
  CloseWatcher(QObject* parent, std::function<void()> onClose) : QObject(parent), onClose_(std::move(onClose)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && onClose_) onClose_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClose_;
};

void centre(QWidget& window) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  QSize size = window.size();
  window.move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

}  // namespace

std::shared_ptr<GUIAppDelegate> GUIAppDelegate::create(std::shared_ptr<AppState> state, Environment environment) {
  return std::shared_ptr<GUIAppDelegate>(new GUIAppDelegate(std::move(state), std::move(environment)));
}

GUIAppDelegate::GUIAppDelegate(std::shared_ptr<AppState> state, Environment environment)
    : state_(std::move(state)), env_(std::move(environment)), qtContext_(std::make_unique<QObject>()) {
  // The delegate's own windows serve where the builder brought none.
  if (!env_.showNetworkWarning) env_.showNetworkWarning = [this] { showNetworkWarning(env_.defaults, env_.alerts); };
  if (!env_.showEnrollment) env_.showEnrollment = [this] { showEnrollmentAction(); };
}

GUIAppDelegate::~GUIAppDelegate() {
  if (defaultsObserver_ != 0) env_.defaults.removeObserver(defaultsObserver_);
  if (rosterObserver_ != 0) state_->removeObserver(rosterObserver_);
  if (menuObserver_ != 0) state_->removeObserver(menuObserver_);
  mainMenu_.reset();
  qtContext_.reset();
  if (setupWindow_) delete setupWindow_.data();
}

AutomationServer* GUIAppDelegate::automationServer() const {
  return automation_ ? automation_->automationServer() : nullptr;
}

// ---- Start-up order ----

void GUIAppDelegate::applicationDidFinishLaunching() {
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  auto& executor = env_.executor;

  // Holding a key repeats it in the VM instead of opening an accent pop-up.
  env_.defaults.registerDefaults({{"ApplePressAndHoldEnabled", false}});
  // No self-update framework on this platform: no update session is ever in progress.
  state_->setUpdateAlertActive([] { return false; });

  if (env_.buildMainMenu) {
    env_.buildMainMenu();
  } else {
    setupMenu();
  }

  if (env_.networkWatcher) {
    env_.networkWatcher->start();
    std::weak_ptr<AppState> weakState = state_;
    env_.networkWatcher->onChange([weakState] {
      if (auto state = weakState.lock()) state->hostNetworkDidChange();
    });
  }

  state_->startManagedSync();

  env_.mtlsRenewal->setOnProfileMTLSRenewed([weak, &executor](const UUID& profileId) {
    executor.post([weak, profileId] {
      if (auto self = weak.lock()) self->handleMTLSRenewed(profileId);
    });
  });

  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(application, &QGuiApplication::applicationStateChanged, qtContext_.get(),
                     [weak, &executor](Qt::ApplicationState applicationState) {
                       if (applicationState != Qt::ApplicationActive) return;
                       executor.post([weak] {
                         if (auto self = weak.lock()) self->applicationDidBecomeActive();
                       });
                     });
  }

  installStateCallbacks();
  observeProfileRoster();
  watchWindowCloses();

  if (env_.automationTokenPath) {
    automation_ = std::make_unique<AutomationServerOwner>(
        env_.defaults, executor,
        [weak](AutomationCallbacks& callbacks) {
          if (auto self = weak.lock()) self->installAutomationCallbacks(callbacks);
        },
        *env_.automationTokenPath);
  }
  startAutomationServerIfNeeded();
  observeDefaults();

  // The setup preview shows the setup window in a chosen state instead of the ordinary start.
  std::weak_ptr<GUIAppDelegate> self = weak_from_this();
  SetupPreview::Host preview{[self] {
                               if (auto delegate = self.lock()) delegate->showSetupWindow();
                             },
                             [self]() -> QWidget* {
                               auto delegate = self.lock();
                               return delegate ? delegate->setupWindow() : nullptr;
                             },
                             env_.applySetupPreview};
  if (SetupPreview::launchIfRequested(*state_, executor, preview, env_.environmentVariable)) return;

  pendingLaunch_ = env_.environmentVariable("HALCYTE_SKIP_LAUNCH_PICKER") ? PendingLaunch::startup()
                                                                          : PendingLaunch::launchPicker();
  state_->checkState();
  if (state_->poolReady()) {
    performPendingLaunch();
  } else {
    showSetupWindow();
  }
}

void GUIAppDelegate::installStateCallbacks() {
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  state_->setOnCloseAllSessions([weak]() -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto closing = self->closeAllSessions();
    co_await closing;
  });
  state_->setOnPoolReady([weak] {
    if (auto self = weak.lock()) self->poolDidBecomeReady();
  });
  state_->setOnShowEnrollment([weak] {
    auto self = weak.lock();
    if (self && self->env_.showEnrollment) self->env_.showEnrollment();
  });
  if (env_.makeProfileEditor) profileEditor_ = env_.makeProfileEditor(*this);
  state_->setOnOpenProfileSettings([weak](const UUID& id, const std::optional<std::string>& category) {
    auto self = weak.lock();
    if (!self || !self->profileEditor_) return;
    if (auto profile = self->state_->profileManager().profile(id)) self->profileEditor_->presentSettings(*profile, category);
  });
}

void GUIAppDelegate::applicationDidBecomeActive() { state_->syncManagedProfiles("activate"); }

// ---- Setup window ----

void GUIAppDelegate::showSetupWindow() {
  if (setupWindow_ && setupWindow_->isVisible()) {
    setupWindow_->raise();
    setupWindow_->activateWindow();
    return;
  }
  if (setupWindow_) setupWindow_->deleteLater();  // closed or hidden: a new one replaces it
  std::unique_ptr<QWidget> window =
      env_.makeSetupWindow ? env_.makeSetupWindow(state_) : std::make_unique<MainView>(state_, Clipboard::system());
  window->setWindowTitle("Halcyte");
  window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMinimizeButtonHint);
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  window->installEventFilter(new CloseWatcher(window.get(), [weak] {
    if (auto self = weak.lock()) self->setupWindowWillClose();
  }));
  attachMainMenu(*window);
  giveQuitShortcut(*window);
  window->adjustSize();
  centre(*window);
  window->show();
  window->raise();
  window->activateWindow();
  setupWindow_ = window.release();
}

void GUIAppDelegate::setupWindowWillClose() {
  // The window is gone for the delegate; it is deleted once its close has run.
  if (setupWindow_) setupWindow_->deleteLater();
  setupWindow_ = nullptr;
}

// ---- Certificates, password manager, profile list ----

void GUIAppDelegate::handleMTLSRenewed(const UUID& profileId) {
  env_.mtlsRenewal->purgeIdentity(profileId);
  // The new key is in the keychain: it is read on the keychain worker, and
  // the material goes to the profile's windows open when it comes, late or
  // not (it is the current material either way).
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  auto push = [weak, profileId](Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> material) {
    auto self = weak.lock();
    if (!self) return;
    if (!material) {
      logLine("Managed", "The renewed client certificate of profile " + profileId.string() +
                             " could not be read: " + material.error().description());
      return;
    }
    if (!*material) return;
    for (auto& session : std::vector(self->sessions_)) {
      if (session->closing() || !session->profile() || session->profile()->id() != profileId) continue;
      session->pushMTLSMaterial(**material);
    }
  };
  KeychainWorker::shared().run<std::optional<ManagedMTLSMaterial>>(
      env_.executor, [renewal = env_.mtlsRenewal, profileId] { return renewal->mtlsMaterial(profileId); }, push, push);
}

Task<std::shared_ptr<ICloudPasswordsBridge>> GUIAppDelegate::getOrConnectICloudPasswords(QWidget*) {
  co_return nullptr;
}

void GUIAppDelegate::observeProfileRoster() {
  rosterArmed_ = true;
  if (rosterObserver_ != 0) return;
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  rosterObserver_ = state_->addObserver([weak](AppState::Property property) {
    auto self = weak.lock();
    if (!self || !self->rosterArmed_) return;
    if (property != AppState::Property::profileVersion && property != AppState::Property::phase) return;
    // One task per arming, however many changes arrive before it runs.
    self->rosterArmed_ = false;
    self->env_.executor.post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->refreshProfileMenus();
      auto kind = self->state_->phase().kind;
      using Kind = AppState::Phase::Kind;
      // No window comes up while the application quits (a cancelled installation changes the phase).
      if (!self->isTerminating_ && (kind == Kind::initializing || kind == Kind::error || kind == Kind::needsSetup))
        self->showSetupWindow();
      self->rosterArmed_ = true;
    });
  });
}

void GUIAppDelegate::updateSessionCount() { state_->setSessionCount(std::int64_t(sessions_.size())); }

Task<void> GUIAppDelegate::closeAllSessions() {
  auto self = shared_from_this();
  auto snapshot = sessions_;
  for (auto& session : snapshot) {
    if (session->hasSharedOwner()) {
      auto shutting = session->shutdownSharedWindows();
      co_await shutting;
    } else {
      auto tearing = session->teardown();
      co_await tearing;
    }
    session->window()->hide();
  }
  sessions_.clear();
  audioChanges_.clear();  // each change puts its default back
  updateSessionCount();
}

// ---- Automation server ----

void GUIAppDelegate::startAutomationServerIfNeeded() {
  if (automation_) automation_->startAutomationServerIfNeeded();
}

void GUIAppDelegate::stopAutomationServer() {
  if (automation_) automation_->setAutomationEnabled(false);
}

void GUIAppDelegate::observeDefaults() {
  if (defaultsObserver_ != 0) return;
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  auto& executor = env_.executor;
  // Observers run on the thread that made the change: hop to the main sequence.
  defaultsObserver_ = env_.defaults.addObserver([weak, &executor](const std::string& key) {
    executor.post([weak, key] {
      if (auto self = weak.lock()) self->automationSettingChanged(key);
    });
  });
}

void GUIAppDelegate::automationSettingChanged(const std::string& key) {
  if (!automation_) return;
  bool enabled = AutomationSettings::read(env_.defaults).enabled;
  bool running = automation_->automationServer() != nullptr;
  if (enabled && !running) {
    automationRestart_.cancel();
    automation_->startAutomationServerIfNeeded();
  } else if (!enabled && running) {
    automationRestart_.cancel();
    automation_->setAutomationEnabled(false);
  } else if (enabled && running && key.rfind(kAutomationPrefix, 0) == 0 && key != AutomationSettings::kEnabledKey) {
    // A narrowed address or a new port must take effect now, not at the next
    // launch; but a port typed key by key restarts once, after a quiet second.
    std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
    automationRestart_ = ScopedTimer(env_.executor, env_.executor.startTimer(kAutomationRestartQuiet, [weak, key] {
      auto self = weak.lock();
      if (!self || !self->automation_) return;
      self->automationRestart_ = ScopedTimer();
      if (!AutomationSettings::read(self->env_.defaults).enabled || !self->automation_->automationServer()) return;
      logLine("AutomationServer", key + " changed: restarting");
      self->automation_->startAutomationServerIfNeeded();
    }));
  }
}

}  // namespace halcyte
