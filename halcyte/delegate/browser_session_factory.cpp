/*
 * Produces the function that turns a session request into a browser window. Two closures are
 * nested: the inner one builds a bridge factory for each window over services shared by all
 * windows, and the outer one adds the window's own environment and the request's VM and settings.
 * The shared services are created on the first request and reused afterwards. The executor,
 * defaults and alerts are held by reference and must outlive the returned function.
 */
#include "halcyte/delegate/browser_session_factory.h"

#include <QApplication>
#include <QFileDialog>

#include "Platform/settings/host_settings.h"
#include "halcyte/delegate/alert_credential_sheets.h"
#include "halcyte/delegate/managed_profile_services.h"
#include "halcyte/files-safety/qt_open_panel.h"
#include "halcyte/media/host_camera_source.h"
#include "halcyte/media/live_webcam_effects_view.h"
#include "halcyte/media/webcam_effects_view.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/qt_key_window_source.h"
#include "halcyte/session/session_bridge_factory.h"
#include "halcyte/text-input/host_input_source_monitor.h"
#include "halcyte/trace-viewer/flow_graph_window.h"

namespace halcyte {

namespace {

// A session window that can carry a credential sheet.
bool isVisibleTopLevelWindow(WindowHandle window) {
  // The handle is compared with the addresses of existing widgets and never dereferenced, so a
  // handle whose window is gone simply finds no match and gives false.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (reinterpret_cast<WindowHandle>(widget) == window) return widget->isVisible();
  return false;
}

// The process's bridge services, made on the first window.
struct SharedBridgeServices {
  AlertCredentialSheets sheets;
  std::unique_ptr<CameraSource> cameras = makeHostCameraSource();
  HostInputSourceMonitor inputSources;
  explicit SharedBridgeServices(AlertPresenter& alerts) : sheets(alerts, isVisibleTopLevelWindow) {}
};

}  // namespace

GUIAppDelegate::SessionFactory browserSessionFactory(MainExecutor& executor, UserDefaults& defaults,
                                                     AlertPresenter& alerts, SessionBridgeServices services,
                                                     std::shared_ptr<NativeChromeHost> chromeHost) {
  // A pointer to a pointer, because the closures get copied: the copies share one slot, so
  // whichever runs first fills it for the others.
  auto shared = std::make_shared<std::shared_ptr<SharedBridgeServices>>();
  auto factory = [&executor, &defaults, &alerts, services, shared]() {
    if (!*shared) *shared = std::make_shared<SharedBridgeServices>(alerts);
    SharedBridgeServices& own = **shared;
    SessionBridgeFactory::Services s{executor, defaults, HostSettings::current()};
    // The bridges receive plain pointers into the shared services, which live as long as some copy
    // of the factory still holds the slot.
    s.credentialSheets = &own.sheets;
    s.keychain = services.keychain;
    // Each window's picker has a panel of its own: a pick in one window
    // leaves another window's open panel, and its answer, alone.
    s.makeOpenPanel = [] { return std::make_unique<QtOpenPanel>(); };
    s.cameras = own.cameras.get();
    s.inputSources = &own.inputSources;
    s.networkWatcher = services.networkWatcher;
    if (auto managed = services.managed) {
      // These callbacks hold the managed services by shared pointer, so they stay usable for as
      // long as a bridge keeps them.
      s.managedProfile = [managed](const UUID& id) { return managed->store.profile(id); };
      s.installIdentity = [managed](const std::string& installId) { return managed->installs.load(installId); };
      // An aliasing pointer: it points at the identity member but shares ownership of the whole
      // managed object, so the member cannot outlive its container.
      s.traceIdentities = std::shared_ptr<AnalyticsMTLSIdentity>(managed, &managed->traceIdentity);
    }
    return std::make_shared<SessionBridgeFactory>(std::move(s));
  };
  return [&executor, &defaults, &alerts, factory, chromeHost](GUIAppDelegate::SessionRequest request)
             -> std::shared_ptr<BrowserSession> {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, QtKeyWindowSource::shared(), {},
                                          LowPowerMode::system()};
    env.displayScale = VMConfig::resolvedDisplayScale();
    env.chromeHost = chromeHost;
    // The closure holds the request's own pool, so the VM goes back to where it was claimed.
    // Without a pool it answers false and releases nothing.
    env.releaseVM = [pool = request.pool](WarmVM vm) -> Task<bool> {
      if (!pool) co_return false;
      auto releasing = pool->releaseResources(std::move(vm));
      co_return co_await releasing;
    };
    // Called once per window, so each one has its own bridge factory.
    env.bridgeFactory = factory();
    env.showFlowGraph = [](std::vector<TraceEvent> events, std::string sessionName) {
      showFlowGraphWindow(std::move(events), sessionName);
    };
    // The VM, configuration, profile and key are moved out of the request, which is taken by value
    // and must not be read for them afterwards.
    auto session = BrowserSessionWindow::create(
        std::move(env), {std::move(request.warmVM), std::move(request.config), std::move(request.profile),
                         std::move(request.virusTotalAPIKey), request.blockThreats, request.blockUnscannable});
    // Set after creation, as a factory, so the effects environment is built only when a view is
    // asked for.
    session->makeEffectsView = LiveWebcamEffectsView::factory(
        [&executor, &alerts] { return WebcamEffectsEnvironment::application(executor, alerts); });
    return session;
  };
}

}  // namespace halcyte
