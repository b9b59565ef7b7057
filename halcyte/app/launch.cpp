#include "halcyte/app/launch.h"

#include <QApplication>
#include <QWidget>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Platform/core/log.h"
#include "Platform/core/task.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/catalog/image_catalog_store.h"
#include "halcyte/app/app_state.h"
#include "halcyte/app/qt_alert_presenter.h"
#include "halcyte/app/qt_main_executor.h"
#include "halcyte/app/quit_signals.h"
#include "halcyte/setup/clipboard.h"
#include "halcyte/setup/main_view.h"
#include "halcyte/setup/setup_model.h"
#include "halcyte/setup/setup_preview.h"

namespace halcyte {

namespace {

bool environmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Ends a running installation and shuts the pool down; the pool then holds no
// running VM.
Task<void> cleanUp(std::shared_ptr<AppState> state) {
  if (state->installationRunning()) {
    auto cancelled = state->cancelInstallation();
    co_await cancelled;
  }
  if (auto pool = state->pool()) {
    auto stopped = pool->shutdown();
    co_await stopped;
  }
}

}  // namespace

void Launch::requireDisplay() {
  if (environmentSet("QT_QPA_PLATFORM") || environmentSet("DISPLAY") || environmentSet("WAYLAND_DISPLAY")) return;
  throw std::runtime_error(
      "No display to open Halcyte's window on: run it in a desktop session (DISPLAY or WAYLAND_DISPLAY is not set).");
}

// A sheet's window: the active window, else the first visible top-level one.
static QWidget* sheetWindow() {
  if (auto* active = QApplication::activeWindow()) return active;
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->isWindow() && widget->isVisible()) return widget;
  }
  return nullptr;
}

void Launch::run(const Options& options) {
  requireDisplay();
  // Before Qt or the worker pool start threads, so that every thread has the
  // quit signals blocked and they arrive only through the loop.
  QuitSignals::block();

  int argc = 1;
  char name[] = "halcyte";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QApplication::setApplicationName("Halcyte");
  // Closing the last window is a quit request like any other: it goes through the clean-up.
  QApplication::setQuitOnLastWindowClosed(false);

  QtMainExecutor executor;
  SecretServiceKeychain keychain;
  QtAlertPresenter alerts;
  auto environment =
      AppState::platformEnvironment(executor, UserDefaults::standard(), HostSettings::current(), keychain);
  environment.storageDir = options.storageDir;
  environment.sessionOverrides = options.sessionOverrides;
  environment.alerts = &alerts;
  environment.sheetWindow = sheetWindow;
  environment.imageCatalog = ImageCatalogSource::over(ImageCatalogStore::browser());
  auto state = AppState::create(std::move(environment));
  state->addObserver([weak = std::weak_ptr<AppState>(state)](AppState::Property property) {
    auto state = weak.lock();
    if (state && property == AppState::Property::phase) {
      logLine("Launch", std::string("phase ") + SetupModel::phaseName(state->phase().kind));
    }
  });

  bool quitting = false;
  auto requestQuit = [&] {
    if (quitting) return;  // the clean-up is already under way
    quitting = true;
    logLine("Launch", "quitting: stopping the VM pool");
    // exit() rather than quit(): quit() asks the windows first, and the window turns a close into this request.
    spawn(cleanUp(state), [](std::exception_ptr error) {
      if (error) logLine("Launch", "clean-up failed: " + AppState::localizedMessage(error));
      QApplication::exit(0);
    });
  };
  QuitSignals quitSignals([&](int signal) {
    logLine("Launch", signal == SIGINT ? "SIGINT received" : "SIGTERM received");
    requestQuit();
  });

  // Built when first shown, so that it takes the appearance chosen before.
  std::unique_ptr<MainView> window;
  auto showWindow = [&] {
    if (!window) {
      window = std::make_unique<MainView>(state, Clipboard::system());
      window->setOnClose(requestQuit);
    }
    window->show();
  };
  // The setup preview shows the window itself and skips the ordinary start-up.
  if (!SetupPreview::launchIfRequested(*state, executor, {showWindow, [&] { return window.get(); }})) {
    showWindow();
    state->checkState();
    state->startManagedSync();
  }
  application.exec();
  logLine("Launch", "quit");
}

}  // namespace halcyte
