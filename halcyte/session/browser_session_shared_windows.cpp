// The session window as one window of a shared browser VM: becoming the
// root of one (the owner is made here), building a further window for the
// owner, what the owner installs in the window's views and bridges, and
// taking one window off the screen.

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

#include "halcyte/chrome/views/tab_tear_off.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/native_chrome_wiring.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/qt_key_window_source.h"
#include "halcyte/session/session_gpu_view.h"
#include "halcyte/session/shared_browser_vm_owner.h"

namespace halcyte {

void BrowserSessionWindow::startSharedWindows(bool restoringSession,
                                              std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated) {
  auto vm = warmVM() ? warmVM()->vm : nullptr;
  auto graphics = warmVM() ? warmVM()->graphicsSession : nullptr;
  SocketDevice* device = vm ? vm->socketDevice() : nullptr;
  if (!graphics || graphics->outputCapacity() < 2 || !device) throw SharedWindowError(SharedWindowError::cannotShare);

  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  std::weak_ptr<BrowserSessionWindow> weak = self;
  SharedBrowserVMOwner::Environment environment{env_.executor, env_.alerts};
  environment.defaults = &env_.defaults;
  environment.displayScale = env_.displayScale;
  // A further window: the root's configuration, profile and callbacks, this
  // VM, and its own output of the VM's display.
  environment.makeChild = [weak](std::int64_t windowID,
                                 std::shared_ptr<HostGraphicsSession> output) -> SharedBrowserVMOwner::SessionPtr {
    auto root = weak.lock();
    if (!root || !root->warmVM()) return nullptr;
    Request request{*root->warmVM(), root->sessionConfig_, root->profile()};
    request.serviceRoot = root;
    request.sharedWindowID = windowID;
    request.graphicsOverride = std::move(output);
    auto child = create(root->env_, std::move(request));
    child->onClosed = root->onClosed;
    child->onOpenInProfile = root->onOpenInProfile;
    return child;
  };
  environment.resumeForRequest = [weak] {
    auto root = weak.lock();
    if (root && root->autoSuspend_) root->autoSuspend_->resumeForAPIRequest();
  };
  environment.screenArea = [](QPointF point, QWidget* window) -> std::optional<QRect> {
    QScreen* screen = QGuiApplication::screenAt(point.toPoint());
    if (!screen && window) screen = window->screen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry();
  };
  environment.printLine = env_.printLine;
  environment.controllerTiming = env_.controllerTiming;

  auto owner = SharedBrowserVMOwner::create(std::move(environment), self, *warmVM(), *device);
  owner->restoringSession = restoringSession;
  if (onWindowCreated) {
    owner->onWindowCreated = [onWindowCreated](SharedBrowserVMOwner::SessionPtr window) {
      if (auto session = std::dynamic_pointer_cast<BrowserSession>(window)) onWindowCreated(std::move(session));
    };
  }
  // Idle auto-suspend watches every open window of the VM.
  if (autoSuspend_) {
    std::weak_ptr<SharedBrowserVMOwner> weakOwner = owner;
    autoSuspend_->windowsProvider = [weakOwner] {
      std::vector<VMAutoSuspend::WindowId> ids;
      auto owner = weakOwner.lock();
      if (!owner) return ids;
      for (const auto& [index, window] : owner->windows()) {
        if (owner->closingWindows().count(index) || window->isClosing()) continue;
        if (QWidget* w = window->sharedWindow()) ids.push_back(QtKeyWindowSource::idOf(w));
      }
      return ids;
    };
  }
  owner->begin();
}

Task<void> BrowserSessionWindow::shutdownSharedWindows() {
  auto owner = sharedOwner_;
  if (!owner) co_return;
  auto ending = owner->shutdown();
  co_await ending;
}

void BrowserSessionWindow::createSharedWindow(const std::string& url) {
  if (sharedOwner_) sharedOwner_->createWindow(url);
}

QWidget* BrowserSessionWindow::sharedWindow() const { return window(); }

bool BrowserSessionWindow::isKeyWindow() const { return window() && window()->isActiveWindow(); }

std::optional<UUID> BrowserSessionWindow::beginSharedDesktopResize() {
  return session_gpu_view::beginSharedDesktopResize(precisionView_);
}

void BrowserSessionWindow::endSharedDesktopResize(const UUID& token) {
  session_gpu_view::endSharedDesktopResize(precisionView_, token);
}

std::optional<std::pair<QSizeF, double>> BrowserSessionWindow::frameViewGeometry() const {
  return session_gpu_view::geometry(precisionView_);
}

std::int64_t BrowserSessionWindow::graphicsPresentedFrameCount() const {
  return session_gpu_view::presentedFrameCount(precisionView_);
}

void BrowserSessionWindow::scopeTabBridge(std::int64_t windowID,
                                          std::function<void(std::int64_t windowID, std::function<void()> send)> gate) {
  TabBridge* bridge = rootTabBridge();
  if (!bridge) return;
  bridge->scope(windowID);
  bridge->commandGate = std::move(gate);
}

void BrowserSessionWindow::installSharedInput(InputHooks hooks) {
  if (!precisionView_) return;
  precisionView_->pointerCoordinateTransform = std::move(hooks.pointerTransform);
  precisionView_->inputForwarder = std::move(hooks.forwardInput);
  session_gpu_view::wireSharedOutput(precisionView_, int(std::max<std::int64_t>(1, env_.displayScale)),
                                     std::move(hooks.resize));

  // The CJK and pinch channels address the active tab and go through the
  // owner's queue, which moves the guest's focus to this window first.
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  auto activeTab = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    NativeTabBarModel* model = self ? self->nativeTabBar() : nullptr;
    if (!model) return std::nullopt;
    auto tab = model->activeTab();
    if (!tab) return std::nullopt;
    return tab->id;
  };
  for (GuestInputRouting* routing : {bridges_.cjkInput ? &bridges_.cjkInput->routing : nullptr,
                                     bridges_.gesture ? &bridges_.gesture->routing : nullptr}) {
    if (!routing) continue;
    routing->targetProvider = activeTab;
    routing->deliveryGate = hooks.channelGate;
  }

  // Tear-off: the strip hands a released tab over in bottom-left screen
  // coordinates; the owner places windows in Qt's.
  if (NativeTabBarModel* model = nativeTabBar(); model && hooks.detach) {
    model->setOnDetach([detach = std::move(hooks.detach)](const std::string& tabID, NativeTabBarModel::ScreenPoint point) {
      detach(tabID, ScreenCoordinates::current().toQt(point));
    });
    model->setDragPreview([view = QPointer<PrecisionScrollVMView>(precisionView_)] {
      return session_gpu_view::tabDragPreview(view.data());
    });
    model->setLiquidTabsEnabled(true);
  }
}

// Takes this window of a shared VM off the screen and releases what it
// alone owns; the VM-wide services stay with the root until its teardown.
void BrowserSessionWindow::closeSharedView() {
  setClosing();
  window()->hide();

  rendererStatusTimer_.cancel();
  if (bridges_.cjkInput) bridges_.cjkInput->stop(), bridges_.cjkInput.reset();
  if (bridges_.scroll) {
    if (precisionView_) {
      precisionView_->scrollBridgeCanSend = nullptr;
      precisionView_->scrollBridgeSend = nullptr;
    }
    bridges_.scroll->stop();
    scrollInjector_.reset();
    bridges_.scroll.reset();
    bridges_.wheelInjector.reset();
  }
  bridges_.gesture.reset();

  if (serviceRoot_) {
    // A window-scoped tab bridge leaves its root's; the output's frames end.
    if (nativeChrome_) nativeChrome_->stop();
    if (bridges_.tab) bridges_.tab->stop(), bridges_.tab.reset();
    if (graphicsOverride_) graphicsOverride_->stop(), graphicsOverride_.reset();
  }
  if (nativeChrome_) nativeChrome_->removeMonitors();
  if (keyRepeatFilter_) {
    qApp->removeEventFilter(keyRepeatFilter_);
    delete keyRepeatFilter_;
    keyRepeatFilter_ = nullptr;
  }

  detachView();
  if (serviceRoot_) forgetWarmVM();  // the VM is the root's
  if (onClosed) onClosed(*this);
}

}  // namespace halcyte
