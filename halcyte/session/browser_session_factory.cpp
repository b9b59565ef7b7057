/*
 * Returns a callable that builds the window's environment for each session request and moves the
 * request's VM, config, profile and key into a new BrowserSessionWindow.
 */
#include "halcyte/session/browser_session_factory.h"

#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/qt_key_window_source.h"

namespace halcyte {

GUIAppDelegate::SessionFactory browserSessionFactory(MainExecutor& executor, UserDefaults& defaults,
                                                     AlertPresenter& alerts,
                                                     std::shared_ptr<NativeChromeHost> chromeHost) {
  // The executor, defaults and alerts are captured by reference and must outlive the returned
  // factory; chromeHost is held by shared pointer.
  return [&executor, &defaults, &alerts, chromeHost](GUIAppDelegate::SessionRequest request) -> std::shared_ptr<BrowserSession> {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, QtKeyWindowSource::shared(), {},
                                          LowPowerMode::system()};
    env.displayScale = VMConfig::resolvedDisplayScale();
    env.chromeHost = chromeHost;
    // Captures the request's own pool, so the VM goes back to the pool it was claimed from. With a
    // null pool the task yields false and hands nothing back.
    env.releaseVM = [pool = request.pool](WarmVM vm) -> Task<bool> {
      if (!pool) co_return false;
      auto releasing = pool->releaseResources(std::move(vm));
      co_return co_await releasing;
    };
    return BrowserSessionWindow::create(std::move(env), {std::move(request.warmVM), std::move(request.config),
                                                         std::move(request.profile), std::move(request.virusTotalAPIKey),
                                                         request.blockThreats, request.blockUnscannable});
  };
}

}  // namespace halcyte
