#include "halcyte/session/browser_session_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSplitter>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "Platform/core/log.h"
#include "SandboxEngine/shared-windows/shared_window_error.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "halcyte/files-safety/file_drawer_view.h"
#include "halcyte/session/guest_navigation.h"
#include "halcyte/session/native_chrome_cropper.h"
#include "halcyte/session/native_chrome_wiring.h"
#include "halcyte/session/pdf_print_operation.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/qt_key_window_source.h"
#include "halcyte/session/session_delegate_helper.h"
#include "halcyte/session/session_gpu_view.h"
#include "halcyte/session/session_header_row.h"
#include "halcyte/session/session_toolbar.h"
#include "halcyte/session/session_view_logic.h"
#include "halcyte/session/shared_browser_vm_owner.h"
#include "halcyte/session/vm_drop_target_view.h"

namespace halcyte {

namespace {

std::int64_t sessionsConstructed = 0;

QString browserSessionWindowText(const char* source, const char* comment = nullptr) {
  return QCoreApplication::translate("BrowserSession", source, comment);
}

QColor profileColor(ProfileColor color) {
  switch (color) {
    case ProfileColor::blue: return QColor(0x00, 0x7a, 0xff);
    case ProfileColor::red: return QColor(0xff, 0x3b, 0x30);
    case ProfileColor::green: return QColor(0x28, 0xcd, 0x41);
    case ProfileColor::orange: return QColor(0xff, 0x95, 0x00);
    case ProfileColor::purple: return QColor(0xaf, 0x52, 0xde);
    case ProfileColor::pink: return QColor(0xff, 0x2d, 0x55);
    case ProfileColor::teal: return QColor(0x59, 0xad, 0xc4);
    case ProfileColor::gray: return QColor(0x8e, 0x8e, 0x93);
  }
  return Qt::gray;
}

// Swallows key repeats aimed at the session window unless a text field has
// the focus (the address field edits with repeats; the guest repeats held
// keys itself).
class KeyRepeatFilter final : public QObject {
 public:
  explicit KeyRepeatFilter(QWidget* window) : window_(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !static_cast<QKeyEvent*>(event)->isAutoRepeat()) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !window_ || widget->window() != window_) return false;
    QWidget* focus = window_->focusWidget();
    bool textObject = qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
                      qobject_cast<QPlainTextEdit*>(focus);
    return !textObject;
  }

 private:
  QPointer<QWidget> window_;
};

}  // namespace

std::int64_t BrowserSessionWindow::windowCount() { return sessionsConstructed; }

std::shared_ptr<BrowserSessionWindow> BrowserSessionWindow::create(Environment environment, Request request) {
  std::shared_ptr<BrowserSessionWindow> session(new BrowserSessionWindow(std::move(environment), std::move(request)));
  session->construct();
  return session;
}

BrowserSessionWindow::BrowserSessionWindow(Environment environment, Request request)
    : BrowserSession(environment.executor, std::move(request.profile), std::move(request.warmVM)),
      env_(std::move(environment)),
      sessionConfig_(std::move(request.config)),
      isNativeChrome_(sessionConfig_.nativeChrome),
      virusTotalAPIKey_(std::move(request.virusTotalAPIKey)),
      blockThreats_(request.blockThreats),
      blockUnscannable_(request.blockUnscannable),
      serviceRoot_(std::move(request.serviceRoot)),
      sharedWindowID_(request.sharedWindowID),
      graphicsOverride_(std::move(request.graphicsOverride)) {}

BrowserSessionWindow::~BrowserSessionWindow() {
  stopWindowServices();
  releaseDrawer();
}

void BrowserSessionWindow::releaseDrawer() {
  // The drawer's view observes the model: it goes first.
  delete drawerHost_.data();
  drawerHost_ = nullptr;
  splitView_ = nullptr;
  hasFileTransfer_ = false;
  drawerModel_.reset();
}

void BrowserSessionWindow::construct() {
  ++sessionsConstructed;
  const double scale = double(std::max<std::int64_t>(env_.displayScale, 1));
  const std::int64_t inset = sessionConfig_.nativeChromeInset;
  const std::int64_t width = sessionConfig_.displayWidth, height = sessionConfig_.displayHeight;
  auto vm = warmVM() ? warmVM()->vm : nullptr;

  // The VM view.
  precisionView_ = new PrecisionScrollVMView;
  precisionView_->capturesSystemKeys = !isNativeChrome_;
  precisionView_->reconfiguresDisplayAutomatically = !(warmVM() && warmVM()->graphicsSession);
  precisionView_->guestScale = scale;
  if (vm) precisionView_->setDisplay(vm->display());

  // The paravirtual GPU's frames over it: the window's own output of a
  // shared VM, else the VM's graphics session.
  if (auto graphics = graphicsOverride_ ? graphicsOverride_ : warmVM() ? warmVM()->graphicsSession : nullptr)
    session_gpu_view::attachToSession(*precisionView_, graphics, env_.executor, env_.defaults, scale, int(inset));

  // The drop target spans the guest's whole framebuffer, the clipped rows too.
  dropTarget_ = new VMDropTargetView(precisionView_, width, height + inset);
  QWidget* content = dropTarget_;
  if (inset >= 1) {
    cropper_ = new NativeChromeCropper(dropTarget_, double(inset) / scale);
    content = cropper_;
  }

  // The file drawer beside the display: the window's own model, or the one
  // of the root window of its shared VM.
  if (sessionConfig_.enableFileTransfer) {
    if (serviceRoot_) {
      drawerModel_ = serviceRoot_->drawerModel_;
    } else {
      buildFileTransfer();
      drawerModel_ = bridges_.fileDrawerModel;
    }
    if (drawerModel_) {
      auto* drawer = new FileDrawerView(*drawerModel_);
      drawer->resize(FileDrawerView::kWidth, int(std::lround(double(height) / scale)));
      splitView_ = new QSplitter(Qt::Horizontal);
      splitView_->setObjectName("drawerSplitView");
      splitView_->setHandleWidth(1);
      splitView_->addWidget(content);
      splitView_->addWidget(drawer);
      // The display takes what the window gains or loses; the drawer keeps its width.
      splitView_->setStretchFactor(0, 1);
      splitView_->setStretchFactor(1, 0);
      splitView_->setCollapsible(0, false);
      drawer->hide();
      drawerHost_ = drawer;
      hasFileTransfer_ = true;
      content = splitView_;
    }
  }

  // The profile's colour frame.
  if (profile() && profile()->color) {
    colourFrame_ = new QFrame;
    colourFrame_->setObjectName("profileColourFrame");
    colourFrame_->setStyleSheet(QString("#profileColourFrame { border: 3px solid %1; }")
                                    .arg(profileColor(*profile()->color).name()));
    auto* frameLayout = new QVBoxLayout(colourFrame_);
    frameLayout->setContentsMargins(3, 3, 3, 3);
    frameLayout->addWidget(content);
    content = colourFrame_;
  }

  // The window: the header row of accessories above the display area.
  QMainWindow* w = window();
  w->setWindowTitle(profile() ? browserSessionWindowText("Halcyte — %1", "Window title with the profile's name")
                                    .arg(QString::fromStdString(profile()->name))
                              : browserSessionWindowText("Halcyte — Chromium", "Window title without a profile"));
  auto* container = new QWidget;
  auto* column = new QVBoxLayout(container);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  headerRow_ = new SessionHeaderRow;
  column->addWidget(headerRow_);
  column->addWidget(content, 1);
  content->setMinimumSize(800, 600);
  setVMView(container);
  w->resize(int(std::lround(double(width) / scale)), int(std::lround(double(height) / scale)));
  if (profile() && profile()->settings.blockScreenCapture)
    logLine(kTag, "screen-capture blocking is not available on this desktop; the window's contents can be captured");

  installRendererStatus();

  // Key repeats.
  keyRepeatFilter_ = new KeyRepeatFilter(w);
  qApp->installEventFilter(keyRepeatFilter_);

  if (hasFileTransfer_ && headerRow_) {
    auto* drawerButton = headerRow_->addAccessory("sidebar.trailing", "Toggle File Drawer",
                                                  browserSessionWindowText("Toggle File Drawer", "File drawer button tooltip"),
                                                  "toggleFileDrawerAction:", true);
    drawerButton->setObjectName("fileDrawerButton");
    drawerButton->setIcon(QIcon(session_toolbar::symbol("sidebar.trailing",
                                                        drawerButton->palette().color(QPalette::ButtonText), 16,
                                                        drawerButton->devicePixelRatioF())));
  }

  buildBridges();

  // Idle auto-suspend for a VM of the session's own (a shared VM's root has it).
  if (vm && !serviceRoot_) {
    VMAutoSuspend::Dependencies deps{env_.executor, env_.keyWindows, env_.lowPowerMode,
                                     [defaults = &env_.defaults] {
                                       auto raw = defaults->stringValue("vm.energyMode");
                                       if (raw == "highPower") return EnergyMode::highPower;
                                       if (raw == "lowPower") return EnergyMode::lowPower;
                                       return EnergyMode::automatic;
                                     },
                                     {}};
    if (auto filter = warmVM()->networkFilter)
      deps.frameCount = [weak = std::weak_ptr<VMNetworkAttachment>(filter)] {
        auto f = weak.lock();
        return f ? f->packetCount() : std::uint64_t(0);
      };
    autoSuspend_ = VMAutoSuspend::create(std::move(deps), vm, QtKeyWindowSource::idOf(w), sessionConfig_.enableMicrophone);
  }

  if (isNativeChrome_ && vm && vm->socketDevice()) wireNativeChrome();

  // The window's delegate, and the VM's for a VM of the session's own: a
  // shared VM's stop reaches its root.
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  delegateHelper_ = std::make_unique<SessionDelegateHelper>(self);
  if (vm && !serviceRoot_) delegateHelper_->attachVM(vm);
  delegateHelper_->attachWindow(w);
}

void BrowserSessionWindow::show() {
  QMainWindow* w = window();
  if (QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    QRect frame = w->frameGeometry();
    frame.moveCenter(area.center());
    int offset = session_view::cascadeOffset(sessionsConstructed);
    if (offset > 0) frame.translate(offset, offset);  // right and down
    w->move(frame.topLeft());
  }
  w->show();
  w->raise();
  w->activateWindow();
  if (precisionView_ && precisionView_->acceptsFirstResponder()) precisionView_->setFocus(Qt::ActiveWindowFocusReason);

  // A file from the guest opens the drawer of the window the user looks at:
  // for a shared VM its key window (else its first open one), never one
  // that is closing; otherwise this window.
  if (drawerModel_) {
    std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
    std::weak_ptr<SharedBrowserVMOwner> weakOwner = sharedOwner_;
    drawerModel_->onFileFromGuest = [weak, weakOwner, &executor = env_.executor] {
      executor.post([weak, weakOwner] {
        auto session = weak.lock();
        auto owner = weakOwner.lock();
        if (!owner && session) owner = session->sharedOwner_;
        if (owner) session = std::dynamic_pointer_cast<BrowserSessionWindow>(owner->presentationSession());
        if (!session || session->closing()) return;
        if (session->drawerHost_ && session->drawerHost_->isHidden()) session->toggleDrawer();
      });
    };
  }
}

void BrowserSessionWindow::wireNativeChrome() {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  NativeChromeWiring::Inputs inputs{env_.executor, env_.defaults, self, window(), precisionView_, headerRow_, cropper_,
                                    profile(), autoSuspend_};
  inputs.rootTabBridge = serviceRoot_ ? serviceRoot_->chromeTabBridge() : nullptr;
  inputs.sharedWindowID = sharedWindowID_;
  inputs.socketDevice = warmVM()->vm->socketDevice();
  bridgeDeviceOwner_ = warmVM()->vm;
  inputs.makeTabBridge = env_.makeTabBridge;
  if (bridges_.tab && !inputs.makeTabBridge) {
    // The chrome takes over the tab bridge the window's bridges made.
    auto built = std::make_shared<std::unique_ptr<TabBridge>>(std::move(bridges_.tab));
    inputs.makeTabBridge = [built](SocketDevice&) -> std::unique_ptr<ChromeTabBridge> {
      return std::make_unique<TabBridgeLink>(std::move(*built));
    };
  }
  inputs.host = env_.chromeHost;
  inputs.customRootCertificates = sessionConfig_.rootCAs;
  nativeChrome_ = std::make_unique<NativeChromeWiring>(std::move(inputs));
}

SessionTabBridge* BrowserSessionWindow::tabBridge() const { return chromeTabBridge(); }

ChromeTabBridge* BrowserSessionWindow::chromeTabBridge() const {
  return nativeChrome_ ? &nativeChrome_->tabBridge() : nullptr;
}

NativeTabBarModel* BrowserSessionWindow::nativeTabBar() const {
  return nativeChrome_ ? &nativeChrome_->model() : nullptr;
}

void BrowserSessionWindow::performNativeChromeShortcut(const std::string& name) {
  if (nativeChrome_) nativeChrome_->performNativeChromeShortcut(name);
}

namespace {

// Asks the guest browser for the tab as PDF and prints it; the bridge is
// held only while the guest is asked.
Task<void> printThroughGuest(std::weak_ptr<ChromeTabBridge> weak, std::string tabID,
                             std::shared_ptr<PrintPresenter> presenter, AlertPresenter& alerts) {
  auto bridge = weak.lock();
  if (!bridge) co_return;
  auto asking = bridge->printTab(tabID);
  auto pdf = co_await asking;
  bridge.reset();
  logLine("Halcyte print", "guest returned " + (pdf ? std::to_string(pdf->size()) : std::string("-1")) + " bytes");
  if (pdf && !pdf->empty()) {
    PDFPrintOperation::runPrintOperation(*pdf, *presenter, alerts, QApplication::activeWindow());
  } else {
    PDFPrintOperation::showPrintError(browserSessionWindowText("Couldn't get the page from the browser to print.").toStdString(), alerts);
  }
}

}  // namespace

void BrowserSessionWindow::printActiveTab() {
  bool canPrint = profile() && profile()->settings.allowPrinting;
  ChromeTabBridge* bridge = chromeTabBridge();
  if (!canPrint || !bridge) {
    logLine("Halcyte print", std::string("aborting: canPrint=") + (canPrint ? "true" : "false") +
                                 " hasBridge=" + (bridge ? "true" : "false"));
    return;
  }
  NativeTabBarModel& model = nativeChrome_->model();
  std::optional<TabInfo> tab = model.activeTab();
  if (!tab && !model.tabs().empty()) tab = model.tabs().front();
  if (!tab) {
    logLine("Halcyte print", "aborting: no tab to print (count=" + std::to_string(model.tabs().size()) + ")");
    return;
  }
  logLine("Halcyte print", "requesting PDF for tab " + tab->id);
  // The bridge is shared with the wiring, which may go while the guest is asked.
  std::weak_ptr<ChromeTabBridge> weak = nativeChrome_->sharedTabBridge();
  spawn(printThroughGuest(weak, tab->id, env_.printPresenter, env_.alerts));
}

void BrowserSessionWindow::navigateTo(const std::string& url) {
  if (!warmVM()) {
    logLine("URL", "navigateTo: no warmVM");
    return;
  }
  std::optional<UUID> persistent;
  if (profile() && profile()->isPersistent()) persistent = profile()->id();
  if (!isConsoleSafeURL(url)) {
    // Control bytes would act on the console's line discipline before any shell saw them.
    logLine("URL", "navigateTo: refused a URL that is not an absolute URL of printable ASCII");
    return;
  }
  auto line = guestBrowserLaunchLine(url, persistent);
  if (!line) {
    // Cut by the console, the line would leave the guest's shell inside an
    // open quote, and the close path's lines after it would never run.
    logLine("URL", "navigateTo: refused an address of " + std::to_string(url.size()) +
                       " bytes: too long for the guest console's line");
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = browserSessionWindowText("Cannot open this address", "Too-long address alert title").toStdString();
    alert.informativeText =
        browserSessionWindowText("The address is too long to be opened in this window.", "Too-long address alert detail").toStdString();
    alert.buttons = {browserSessionWindowText("OK").toStdString()};
    env_.alerts.beginSheet(alert, window(), [](AlertResponse) {});
    return;
  }
  logLine("URL", "navigateTo: opening " + url);
  serialWrite(*line);
}

void BrowserSessionWindow::printLine(const std::string& line) const {
  if (env_.printLine) return env_.printLine(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- closing ----

bool BrowserSessionWindow::windowShouldClose() {
  if (closing() || confirmed_) return true;
  if (savePromptShown_) return false;
  // A window of a shared VM while another of its windows stays open closes without asking.
  bool othersStayOpen = sharedOwner_ && sharedOwner_->hasOtherOpenWindow(*this);
  if (othersStayOpen || (profile() && ProfilePrefs(env_.defaults).skipCloseConfirm(profile()->id()))) {
    // No confirmation; the recording may still hold the close. The answer
    // comes at once unless the user saves, and then when the file is written.
    savePromptShown_ = true;
    auto decided = std::make_shared<std::optional<bool>>();
    auto later = std::make_shared<bool>(false);
    std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
    promptSaveTraceIfNeeded([weak, decided, later](bool mayClose) {
      if (!*later) {
        *decided = mayClose;
        return;
      }
      if (auto self = weak.lock()) self->finishCloseAfterSavePrompt(mayClose);
    });
    if (*decided) {
      savePromptShown_ = false;
      if (**decided) confirmed_ = true;
      return **decided;
    }
    *later = true;
    return false;
  }
  if (!confirmationShown_) presentCloseConfirmation();
  return false;
}

void BrowserSessionWindow::finishCloseAfterSavePrompt(bool mayClose) {
  savePromptShown_ = false;
  if (!mayClose) return;
  confirmed_ = true;
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  env_.executor.post([weak] {
    if (auto session = weak.lock()) session->window()->close();
  });
}

void BrowserSessionWindow::presentCloseConfirmation() {
  confirmationShown_ = true;
  Alert alert;
  alert.style = Alert::Style::warning;
  if (sharedOwner_) {
    alert.messageText = browserSessionWindowText("Close this window?", "Close confirmation title, window of a shared VM").toStdString();
    alert.informativeText =
        (profile() && profile()->settings.persistent
             ? browserSessionWindowText("Other windows for this profile stay open. Your saved browsing data is kept.",
                    "Close confirmation detail, shared VM, persistent profile")
             : browserSessionWindowText("Other windows for this profile stay open. Temporary browsing data is erased when its last "
                    "window closes.",
                    "Close confirmation detail, shared VM"))
            .toStdString();
  } else {
    alert.messageText = browserSessionWindowText("Close this browser?", "Close confirmation title, own VM").toStdString();
    alert.informativeText =
        browserSessionWindowText("All browsing data in this window will be permanently lost. This cannot be undone.",
             "Close confirmation detail, own VM")
            .toStdString();
  }
  alert.buttons = {browserSessionWindowText("Close").toStdString(), browserSessionWindowText("Cancel").toStdString()};
  alert.suppressionTitle = browserSessionWindowText("Remember my decision").toStdString();
  std::weak_ptr<BrowserSessionWindow> weak = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  env_.alerts.beginSheet(alert, window(), [weak](AlertResponse response) {
    auto session = weak.lock();
    if (!session) return;
    session->confirmationShown_ = false;
    if (response.button != 0) return;  // Cancel: nothing changes, the box is ignored
    if (response.suppressed && session->profile())
      ProfilePrefs(session->env_.defaults).setSkipCloseConfirm(true, session->profile()->id());
    // The recording may still hold the close; closed from the main
    // sequence, never from inside the close that asked.
    session->savePromptShown_ = true;
    session->promptSaveTraceIfNeeded([weak](bool mayClose) {
      if (auto session = weak.lock()) session->finishCloseAfterSavePrompt(mayClose);
    });
  });
}

void BrowserSessionWindow::windowWillClose() {
  if (closing()) return;
  // A window of a shared VM closes through its owner.
  if (sharedOwner_) return sharedOwner_->close(std::static_pointer_cast<BrowserSessionWindow>(shared_from_this()));
  setClosing();
  spawn(closeAfterUserOrGuest());
}

void BrowserSessionWindow::vmDidStop() {
  // A shared VM's stop ends every window of the VM.
  if (sharedOwner_) return spawn(shutdownSharedOwner());
  if (closing()) return;
  setClosing();
  spawn(closeAfterUserOrGuest());
}

Task<void> BrowserSessionWindow::shutdownSharedOwner() {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  auto ending = shutdownSharedWindows();
  co_await ending;
}

void BrowserSessionWindow::windowDidBecomeKey() {
  if (sharedOwner_) sharedOwner_->windowFocused(std::static_pointer_cast<BrowserSessionWindow>(shared_from_this()));
}

// A user close and a guest stop end the window's services as teardown does,
// so that nothing of the window outlives it; then the VM is cleaned up and
// released, and the delegate is told.
Task<void> BrowserSessionWindow::closeAfterUserOrGuest() {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  window()->hide();
  detachView();
  stopWindowServices();
  co_await fullCleanup();
  if (onClosed) onClosed(*this);
}

Task<void> BrowserSessionWindow::teardown() {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  // The owner stops the shared browser, takes every window off the screen
  // and then runs this teardown on the root without an owner.
  if (sharedOwner_) {
    auto ending = shutdownSharedWindows();
    co_await ending;
    co_return;
  }
  if (closing()) co_return;
  setClosing();
  stopWindowServices();
  detachView();
  delegateHelper_.reset();
  co_await fullCleanup();
}

void BrowserSessionWindow::disconnectVMView(QWidget&) {
  // The chrome owns its toolbar; the header row goes with the view.
  if (nativeChrome_) nativeChrome_->releaseToolbar();
  if (precisionView_) precisionView_->setDisplay(nullptr);
  releaseDrawer();
  precisionView_ = nullptr;
  dropTarget_ = nullptr;
  cropper_ = nullptr;
  colourFrame_ = nullptr;
  // The header row and its items go with the view.
  stopWarpPulse();
  rendererStatusTimer_.cancel();
  headerRow_ = nullptr;
  warpButton_ = effectsButton_ = traceRecordButton_ = nullptr;
  managedRecordingBanner_ = rendererStatusContainer_ = nullptr;
  rendererStatusLabel_ = rendererStatusIcon_ = nullptr;
}

void BrowserSessionWindow::dropWindowDelegate() {
  if (delegateHelper_) delegateHelper_->detachWindow();
}

std::string BrowserSessionWindow::unmountLine() const {
  std::string line = "sync && umount /home/chrome/." + profile()->id().string() + " 2>/dev/null";
  if (profile()->settings.encryptOnDisk) line += " && cryptsetup close profile_data 2>/dev/null";
  return line;
}

Task<void> BrowserSessionWindow::fullCleanup() {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  vmCleanupStarted_ = true;
  auto& executor = env_.executor;

  // A VM that auto-suspend paused would take the console lines into its pipe
  // and run none of them before it is released.
  if (autoSuspend_) {
    autoSuspend_->stop();
    autoSuspend_.reset();
  }
  if (warmVM() && warmVM()->vm && warmVM()->vm->state() == VirtualMachineState::paused) {
    auto vm = warmVM()->vm;
    auto resumed = awaitCallback<Result<void, VirtualMachineFailure>>(
        executor, [vm](std::function<void(Result<void, VirtualMachineFailure>)> done) { vm->resume(std::move(done)); });
    auto result = co_await resumed;
    if (!result) logLine(kTag, "could not resume the VM before its cleanup: " + result.error().detail);
  }

  if (profile() && profile()->settings.persistent && serialWrite(unmountLine())) {
    // The guest says when the unmount chain has finished; the typed line
    // builds the marker from two words so that its echo does not hold it.
    auto waiter = warmVM() ? warmVM()->serialWaiter : nullptr;
    std::string marker = kUnmountMarker;
    auto split = marker.rfind('_');
    std::string confirmation =
        "printf '%s_%s\\n' " + marker.substr(0, split) + " " + marker.substr(split + 1);
    if (waiter && serialWrite(confirmation)) {
      auto limit = env_.unmountConfirmationLimit;
      auto waited = awaitCallback<SerialWaiter::WaitResult>(
          executor, [waiter, marker, limit](std::function<void(SerialWaiter::WaitResult)> done) {
            waiter->probe(marker, limit, std::move(done));
          });
      auto result = co_await waited;
      if (result == SerialWaiter::WaitResult::timedOut)
        logLine(kTag, "the guest did not confirm the profile disk's unmount within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    } else {
      auto pause = sleepFor(executor, std::chrono::seconds(1));
      co_await pause;
    }
  }
  if (serialWrite(kDHCPReleaseLine)) {
    auto pause = sleepFor(executor, std::chrono::milliseconds(500));
    co_await pause;
  }

  // The stop the release causes is not the guest's.
  if (delegateHelper_) delegateHelper_->detachVM();
  if (!warmVM()) co_return;
  WarmVM vm = *warmVM();
  bool released = false;
  if (env_.releaseVM) {
    auto releasing = env_.releaseVM(vm);
    released = co_await releasing;
  }
  if (released) {
    forgetWarmVM();
  } else {
    logLine("shared-window", "VM cleanup remains owned until terminal state");
  }
}

bool BrowserSessionWindow::serialWrite(const std::string& line) {
  auto state = warmVM() && warmVM()->vm ? warmVM()->vm->state() : VirtualMachineState::stopped;
  bool live = state == VirtualMachineState::running || state == VirtualMachineState::paused;
  if (!live || !warmVM()->console || !warmVM()->console->inputWrite) {
    logLine(kTag, "serialWrite skipped — VM not running");
    return false;
  }
  if (line.size() > ConsolePipes::kMaxLineBytes) {
    logLine(kTag, "serialWrite refused — a line of " + std::to_string(line.size()) + " bytes is over the console's limit");
    return false;
  }
  std::string bytes = line + "\n";
  ssize_t written;
  do {
    written = ::write(warmVM()->console->inputWrite.get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    logLine(kTag, "serialWrite failed — pipe broken");
    return false;
  }
  return true;
}

bool BrowserSessionWindow::hasReleasedVMResources() {
  if (!warmVM()) return true;
  if (warmVM()->resourcesReleased()) {
    forgetWarmVM();
    return true;
  }
  return false;
}

Task<void> BrowserSessionWindow::waitForClosingVMResources() {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  auto start = env_.executor.now();
  while (vmCleanupStarted_) {
    if (warmVM() && warmVM()->resourcesReleased()) forgetWarmVM();
    if (!warmVM()) co_return;
    if (env_.executor.now() - start >= kReleaseWaitLimit) throw SharedWindowError::cleanupDidNotComplete();
    auto pause = sleepFor(env_.executor, kReleasePollInterval);
    co_await pause;
  }
}

void BrowserSessionWindow::windowDidResize() {
  if (!remembersWindowSize || window()->isFullScreen()) return;
  // The window's own size (menu bar and toolbars inside it, the frame
  // outside), the size enableWindowSizeMemory() gives it back: a smaller
  // part of it would shrink the window by the difference at every launch.
  QSize size = window()->size();
  if (size.width() < 800 || size.height() < 600) return;
  env_.defaults.set(kLastWidthKey, size.width());
  env_.defaults.set(kLastHeightKey, size.height());
}

}  // namespace halcyte
