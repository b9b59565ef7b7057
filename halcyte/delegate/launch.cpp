/*
 * Brings up the windowed application and keeps it alive for one call of run. That call first tries
 * to hand its links to an instance that already runs. Failing that, it checks for a display,
 * blocks the quit signals, creates the QApplication and builds the application state and then the
 * delegate from objects that live on its own stack. Signals, the session manager and messages from
 * later launches all reach the delegate through callbacks set up here. The stack objects refer to
 * one another, so the order in which they are declared is also the order, reversed, in which they
 * are torn down.
 */
#include "halcyte/delegate/launch.h"

#include <QApplication>
#include <QSessionManager>
#include <QWidget>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "BrowserBridges/webcam/webcam_bridge.h"
#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "SandboxEngine/network/host_network_watcher.h"
#include "SandboxEngine/network/switch_repair_runner.h"
#include "SandboxEngine/network/vmnet_switch.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/app-state/linux_installation_engine.h"
#include "halcyte/app-state/managed_sync_service.h"
#include "halcyte/automation/automation_token.h"
#include "halcyte/delegate/browser_session_factory.h"
#include "halcyte/delegate/delegate_chrome_host.h"
#include "halcyte/delegate/delegate_profile_editor_host.h"
#include "halcyte/delegate/delegate_scripting_host.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/delegate/managed_mtls_renewal.h"
#include "halcyte/delegate/managed_profile_services.h"
#include "halcyte/delegate/quit_signals.h"
#include "halcyte/delegate/screen_settings_feed.h"
#include "halcyte/delegate/single_instance.h"
#include "halcyte/enrollment/enrollment_view.h"
#include "halcyte/media/host_camera_source.h"
#include "halcyte/profile-settings/profile_settings_view.h"
#include "halcyte/profile-windows/qt_launch_picker.h"
#include "halcyte/profile-windows/qt_profile_editor_controller.h"
#include "halcyte/scripting/detached_alert_presenter.h"
#include "halcyte/scripting/scripting_service.h"
#include "halcyte/settings/settings_host.h"
#include "halcyte/setup/setup_model.h"
#include "halcyte/window-kit/app_icon.h"
#include "halcyte/window-kit/indicator_style.h"
#include "halcyte/window-kit/qt_alert_presenter.h"
#include "halcyte/window-kit/qt_main_executor.h"

namespace halcyte {

namespace {

// An empty value counts as not set, so DISPLAY="" does not pass for a display.
bool environmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Only used for the log line; a signal other than SIGINT and SIGHUP is reported as SIGTERM.
const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

}  // namespace

void Launch::requireDisplay() {
  // QT_QPA_PLATFORM alone is enough: with "offscreen", as launch_test.cpp sets it, Qt needs
  // neither X11 nor Wayland.
  if (environmentSet("QT_QPA_PLATFORM") || environmentSet("DISPLAY") || environmentSet("WAYLAND_DISPLAY")) return;
  throw std::runtime_error(
      "No display to open Halcyte's window on: run it in a desktop session (DISPLAY or WAYLAND_DISPLAY is not set).");
}

// A sheet's window: the active window, else the first visible top-level one.
static QWidget* sheetWindow() {
  // Null when no window of this application has the focus, for example while the user works in
  // another one.
  if (auto* active = QApplication::activeWindow()) return active;
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->isWindow() && widget->isVisible()) return widget;
  }
  return nullptr;
}

void Launch::installWebcamProbe(std::shared_ptr<CameraSource> cameras) {
  // The probe owns the camera source through its capture, so the source lives as long as the probe
  // stays installed.
  VMPool::webcamResolutionProbe() = [cameras = std::move(cameras)](const std::optional<std::string>& cameraID,
                                                                    WebcamQuality quality) {
    auto [width, height] = WebcamBridge::queryCameraResolution(*cameras, cameraID, quality);
    return std::pair<std::int64_t, std::int64_t>(width, height);
  };
}

Launch::Ending Launch::run(const Options& options) {
  // A running instance takes the links (or the reopen) and this process is done.
  auto socketPath = SingleInstance::defaultSocketPath();
  // Comes before the display check, so a launch without a display can still pass its links on.
  // Without a socket path there is nothing to ask, and this process starts as an instance of its
  // own.
  if (socketPath && SingleInstance::forward(*socketPath, options.urls)) {
    logLine("Launch", "handed over to the running instance");
    return Ending::handedOver;
  }

  requireDisplay();
  // Before Qt or the worker pool start threads, so that every thread has the
  // quit signals blocked and they arrive only through the loop.
  QuitSignals::block();

  // QApplication keeps references to argc and argv, so both must outlive it; declared before it,
  // they are destroyed after it. Qt sees the program name alone and none of the real command line.
  int argc = 1;
  char name[] = "halcyte";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName("Halcyte");
  QApplication::setDesktopFileName("halcyte");
  QApplication::setWindowIcon(AppIcon::icon());
  // Check boxes and radio buttons that stay visible on a dark desktop palette.
  IndicatorStyle::install();
  // Qt's own quit on the last window would skip the quit sequence: the
  // delegate runs it when the user closes the last window.
  QApplication::setQuitOnLastWindowClosed(false);

  QtMainExecutor executor;
  // Has to stay ahead of AppState::create, because the probe must be in place before a pool
  // exists.
  installWebcamProbe(makeHostCameraSource());
  // The guests' display scale and refresh rate come from the screens, which
  // only the GUI sees.
  std::unique_ptr<ScreenSettingsFeed> screens;
  // With settings of another type the cast gives null and no feed is made.
  if (auto* desktop = dynamic_cast<LinuxHostSettings*>(&HostSettings::current())) {
    screens = std::make_unique<ScreenSettingsFeed>(*desktop);
    screens->start();
  }
  SecretServiceKeychain keychain;
  // Destroyed after everything made below and before the keychain and the
  // executor: calls still waiting are withdrawn, and a keyring answer that
  // comes during quit is dropped instead of posted into a destroyed executor.
  struct KeychainWorkerStop {
    ~KeychainWorkerStop() { KeychainWorker::shared().stop(); }
  } keychainWorkerStop;
  QtAlertPresenter alerts;
  auto environment =
      AppState::platformEnvironment(executor, UserDefaults::standard(), HostSettings::current(), keychain);
  environment.storageDir = options.storageDir;
  // Uses the same fallback as the managed services below, so both work on one storage root whether
  // or not the options name one.
  environment.installer = std::make_shared<LinuxInstallationEngine>(
      options.storageDir.value_or(VMConfig::defaultStorageDirectory()), std::nullopt);
  environment.sessionOverrides = options.sessionOverrides;
  environment.alerts = &alerts;
  // Passed as a function and not as a window: no window exists yet, and the right one depends on
  // the moment a sheet opens.
  environment.sheetWindow = sheetWindow;
  environment.imageCatalog = ImageCatalogSource::over(ImageCatalogStore::browser());
  // Enterprise management: the enrolments, their profiles and client certificates.
  auto managed = std::make_shared<ManagedProfileServices>(
      options.storageDir.value_or(VMConfig::defaultStorageDirectory()), keychain, UserDefaults::standard());
  // A plain pointer that owns nothing. The two shared pointers after it point at members of
  // `managed` but share ownership of the whole object, so a holder of either keeps the store and
  // the sync alive together.
  environment.managedSource = &managed->store;
  environment.managedProfiles = std::shared_ptr<ManagedProfileLookup>(managed, &managed->store);
  environment.managedSync = ManagedSyncService::over(std::shared_ptr<ManagedProfileSync>(managed, &managed->sync));
  auto state = AppState::create(std::move(environment));
  // The observer is kept by the state itself; a strong pointer in the capture would make the state
  // own itself and never be freed.
  state->addObserver([weak = std::weak_ptr<AppState>(state)](AppState::Property property) {
    auto state = weak.lock();
    if (state && property == AppState::Property::phase) {
      logLine("Launch", std::string("phase ") + SetupModel::phaseName(state->phase().kind));
    }
  });

  GUIAppDelegate::Environment delegateEnvironment{executor, UserDefaults::standard(), HostSettings::current(), keychain,
                                                  alerts};
  // The session factory needs this host before the delegate exists, and the delegate needs the
  // factory to be created. The host is therefore made empty and gets its delegate from attach,
  // once that has been created.
  auto chromeHost = std::make_shared<DelegateChromeHost>();
  delegateEnvironment.makeSession = browserSessionFactory(
      executor, UserDefaults::standard(), alerts, {&keychain, managed, &HostNetworkWatcher::shared(executor)}, chromeHost);
  delegateEnvironment.networkWatcher = &HostNetworkWatcher::shared(executor);
  delegateEnvironment.healer =
      std::make_shared<NetworkHealer>(executor, std::make_shared<SwitchRepairRunner>(VMNetSwitch::shared()));
  delegateEnvironment.mediaDevices = MediaDevices::soundServer();
  // Seconds of QEMU and renderer start-up, once, off the loop; Settings reads the answer.
  RendererCapability::probeInBackground(executor);
  delegateEnvironment.launchPicker = std::make_shared<QtLaunchPicker>();
  // The executor, the alerts and the keychain are captured by reference and must outlive the
  // delegate that holds this function, which their earlier declaration ensures. The editor's host
  // gets only a weak pointer to the delegate.
  delegateEnvironment.makeProfileEditor = [&, state](GUIAppDelegate& delegate) {
    return std::make_unique<QtProfileEditorController>(QtProfileEditorController::Environment{
        state, std::make_shared<DelegateProfileEditorHost>(delegate.weak_from_this()), alerts, keychain,
        ProfileSettingsView::applicationFactory(executor, UserDefaults::standard(), alerts), &executor});
  };
  delegateEnvironment.automationTokenPath = automationTokenPath();
  // Makes application.exec() below return, so run goes on to its last log line and its locals are
  // destroyed in order; std::exit would skip those destructors.
  delegateEnvironment.terminate = [] { QApplication::exit(0); };
  delegateEnvironment.quitWhenLastWindowCloses = true;
  delegateEnvironment.mtlsRenewal = ManagedMTLSRenewal::over(managed);
  // The server URL is passed as a function, so it is looked up when asked for and not fixed at
  // launch.
  auto enrollment = std::make_shared<EnrollmentWindowHost>(state, AppState::hostComputerName,
                                                           [managed] { return managed->sync.defaultServerURL(); });
  delegateEnvironment.showEnrollment = [enrollment] { enrollment->show(); };
  delegateEnvironment.managedServerURL = [managed] { return managed->sync.defaultServerURL(); };
  auto delegate = GUIAppDelegate::create(state, std::move(delegateEnvironment));
  chromeHost->attach(delegate);

  // Runs from the Qt loop and not in a signal handler, so it may allocate, log and call the
  // delegate.
  QuitSignals quitSignals([&](int signal) {
    logLine("Launch", std::string(signalName(signal)) + " received");
    delegate->requestQuit(GUIAppDelegate::QuitSource::system);
  });
  // The session manager's quit (logout, shutdown) asks nothing either.
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &application, [&](QSessionManager&) {
    delegate->requestQuit(GUIAppDelegate::QuitSource::system);
  });

  std::unique_ptr<SingleInstance> instance;
  if (socketPath) {
    // Handles what a later launch forwards. Links go to the delegate; any other message is a
    // reopen, which brings the session windows forward only if the delegate agrees.
    instance = std::make_unique<SingleInstance>(*socketPath, [&](SingleInstance::Message message) {
      if (message.kind == SingleInstance::Message::Kind::open) return delegate->applicationOpen(message.urls);
      if (!delegate->applicationShouldHandleReopen()) return;
      for (auto& session : delegate->sessions()) {
        QWidget* window = session->window();
        // Raising and activating alone would leave a minimized window minimized.
        if (window->isMinimized()) window->showNormal();
        window->raise();
        window->activateWindow();
      }
    });
    // If listening fails, the application still runs, but later launches cannot reach it through
    // this object.
    if (!instance->listen()) instance.reset();
  }

  delegate->applicationDidFinishLaunching();
  // Scripts reach the application over the session bus while it runs.
  auto scriptingHost = std::make_shared<DelegateScriptingHost>(delegate, keychain, executor);
  DetachedAlertPresenter scriptAlerts(alerts);
  ScriptingService scripting({executor, UserDefaults::standard(), HostSettings::current(), scriptAlerts,
                              [scriptingHost]() -> std::shared_ptr<ScriptingHost> {
                                // Scripts get no host once the delegate's side is no longer live.
                                return scriptingHost->live() ? scriptingHost : nullptr;
                              }});
  scripting.start();
  // This launch's own links take the same path as forwarded ones, after the delegate has finished
  // launching.
  if (!options.urls.empty()) delegate->applicationOpen(options.urls);
  application.exec();
  // Logged when the loop has ended but before the locals above are destroyed; launch_test.cpp
  // looks for this text.
  logLine("Launch", "quit");
  return Ending::quit;
}

}  // namespace halcyte
