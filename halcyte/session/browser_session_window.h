#pragma once

// The session window: one browser window showing the display of the VM the
// pool handed out, with the views that steer the guest, the header row of
// the window's accessories, idle auto-suspend, and the close path that
// cleans the guest up over its serial console and gives the VM back.
//
// Construction runs on the main thread and cannot fail; show() places the
// window. Closing (by the user, by the guest stopping its VM, or through
// teardown()) runs once: the window goes away, the view lets go of the
// display, the console lines are written and the VM is released. Nothing the
// session installed (event filters, timers, observers, handlers on the VM)
// outlives that.

#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "Platform/power/low_power_mode.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"
#include "SandboxEngine/vm/key_window_source.h"
#include "SandboxEngine/vm/vm_auto_suspend.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/session/browser_session.h"
#include "halcyte/session/chrome_tab_bridge.h"
#include "halcyte/session/native_chrome_host.h"
#include "halcyte/session/print_presenter.h"
#include "halcyte/session/session_bridges.h"
#include "halcyte/session/shared_window_session.h"

class QFrame;
class QLabel;
class QTimer;
class QToolButton;

namespace halcyte {

class NativeChromeCropper;
class NativeChromeWiring;
class PrecisionScrollVMView;
class SessionDelegateHelper;
class SessionBridgeFactory;
class SessionHeaderRow;
class TraceSavePanel;
class VMDropTargetView;

class BrowserSessionWindow final : public BrowserSession, public SharedWindowSession {
 public:
  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    AlertPresenter& alerts;
    KeyWindowSource& keyWindows;
    // Gives the VM back; true when its resources were released in time.
    std::function<Task<bool>(WarmVM)> releaseVM;
    std::shared_ptr<LowPowerMode> lowPowerMode;
    // Guest pixels per point (VMConfig::resolvedDisplayScale()).
    std::int64_t displayScale = 1;
    // How long the guest may take to confirm that its profile disk is unmounted.
    MainExecutor::Duration unmountConfirmationLimit = std::chrono::seconds(20);
    // Makes the window's host bridges; none: a window without bridges.
    std::shared_ptr<SessionBridgeFactory> bridgeFactory;
    // Asks where an export goes; none: a file dialog.
    std::shared_ptr<TraceSavePanel> savePanel;
    // Opens the flow graph of a recording; none: the stand-in window.
    std::function<void(std::vector<TraceEvent> events, std::string sessionName)> showFlowGraph;
    // Hands the system password manager to the credential bridge (none: none there).
    std::function<void(QWidget* window, std::function<void(std::shared_ptr<SystemPasswordManager>)> done)>
        connectSystemPasswords;
    // The native chrome's tab bridge on the VM's socket device; none: a real TabBridge.
    std::function<std::unique_ptr<ChromeTabBridge>(SocketDevice&)> makeTabBridge;
    // The application as the profile chip needs it; none: the chip's menu does nothing.
    std::shared_ptr<NativeChromeHost> chromeHost;
    std::shared_ptr<PrintPresenter> printPresenter = std::make_shared<QtPrintPresenter>();
    // The self-checks' and the shared browser's marker lines; none: standard output.
    std::function<void(const std::string& line)> printLine;
    // The shared-window controller's waits (tests shorten them).
    SharedWindowControllerBridge::Timing controllerTiming;
  };

  struct Request {
    WarmVM warmVM;
    VMConfig config;
    std::optional<Profile> profile;
    std::optional<std::string> virusTotalAPIKey;
    bool blockThreats = false;
    bool blockUnscannable = false;
    // A further window of a shared VM: the root session and this window's guest window id.
    std::shared_ptr<BrowserSessionWindow> serviceRoot;
    std::optional<std::int64_t> sharedWindowID;
    // A further window's own display output of the VM's graphics session.
    std::shared_ptr<HostGraphicsSession> graphicsOverride;
  };

  static constexpr const char* kTag = "BrowserSession";
  static constexpr const char* kDHCPReleaseLine = "doas udhcpc -R -i eth0 2>/dev/null";
  // What the guest prints once its unmount line has run (never part of the
  // typed line itself, which the console echoes).
  static constexpr const char* kUnmountMarker = "HALCYTE_PROFILE_UNMOUNTED";
  static constexpr auto kReleaseWaitLimit = std::chrono::seconds(30);
  static constexpr auto kReleasePollInterval = std::chrono::milliseconds(50);

  static std::shared_ptr<BrowserSessionWindow> create(Environment environment, Request request);
  ~BrowserSessionWindow() override;

  // BrowserSession
  Task<void> teardown() override;
  void show() override;
  void navigateTo(const std::string& url) override;
  // Makes this the root of a shared VM (its VM drives two or more outputs);
  // throws SharedWindowError 9 otherwise.
  void startSharedWindows(bool restoringSession,
                          std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated) override;
  Task<void> shutdownSharedWindows() override;
  bool hasSharedOwner() const override { return sharedOwner_ != nullptr; }
  void createSharedWindow(const std::string& url) override;
  void pushMTLSMaterial(const ManagedMTLSMaterial& material) override;
  SessionTabBridge* tabBridge() const override;
  NativeTabBarModel* nativeTabBar() const override;
  // Prints the active tab (else the first) through the guest browser's PDF of it.
  void printActiveTab() override;

  // The native chrome's wiring; none without native chrome or socket device.
  NativeChromeWiring* nativeChrome() const { return nativeChrome_.get(); }
  // The root tab bridge, whether the bridges or the native chrome hold it.
  TabBridge* rootTabBridge() const;
  // The DevTools and guest pointer bridges the window uses: its own, or a
  // further window's root's.
  CDPBridge* devToolsBridge() const;
  GuestPointerBridge* pointerBridge() const;
  ChromeTabBridge* chromeTabBridge() const;
  // A browser shortcut by name (from the guest, the key monitor or a test command).
  void performNativeChromeShortcut(const std::string& name) override;
  const std::shared_ptr<BrowserSessionWindow>& serviceRoot() const { return serviceRoot_; }
  const std::shared_ptr<HostGraphicsSession>& graphicsOverride() const { return graphicsOverride_; }

  // ---- A window of a shared VM, as its owner sees it ----
  std::optional<std::int64_t> sharedWindowID() const override { return sharedWindowID_; }
  void setSharedWindowID(std::optional<std::int64_t> id) override { sharedWindowID_ = id; }
  bool isClosing() const override { return closing(); }
  void setClosingFlag(bool closing) override { setClosing(closing); }
  void markVMCleanupStarted() override { vmCleanupStarted_ = true; }
  void setSharedOwner(std::shared_ptr<SharedBrowserVMOwner> owner) override { sharedOwner_ = std::move(owner); }
  std::shared_ptr<SharedBrowserVMOwner> sharedOwner() const override { return sharedOwner_; }
  QWidget* sharedWindow() const override;
  bool isKeyWindow() const override;
  std::int64_t displayWidth() const override { return sessionConfig_.displayWidth; }
  std::int64_t displayHeight() const override { return sessionConfig_.displayHeight; }
  std::int64_t nativeChromeInset() const override { return sessionConfig_.nativeChromeInset; }
  std::optional<UUID> beginSharedDesktopResize() override;
  void endSharedDesktopResize(const UUID& token) override;
  NativeTabBarModel* sharedTabModel() const override { return nativeTabBar(); }
  void scopeTabBridge(std::int64_t windowID,
                      std::function<void(std::int64_t windowID, std::function<void()> send)> gate) override;
  void installSharedInput(InputHooks hooks) override;
  std::optional<std::pair<QSizeF, double>> frameViewGeometry() const override;
  void showSharedWindow() override { show(); }
  void closeSharedView() override;
  Task<void> teardownRoot() override { return teardown(); }

  // ---- Self-checks of the GPU and multi-display commands ----
  // Guest frames the window's GPU view has put on screen; 0 without one.
  std::int64_t graphicsPresentedFrameCount() const override;
  // Clicks the address field three times, writes the verdict line and
  // returns it (true: pass); throws only when the chrome is not ready (codes 4, 5).
  Task<bool> checkLiquidClicks(std::string title) override;
  // Drags the tab titled `title` out of the strip; returns its id.
  Task<std::string> checkLiquidTabDrag(std::string title, bool cancel, std::optional<std::string> draft) override;
  // Whether tab `tabID` moved from `from` (another window of the same shared VM) into this one.
  bool hasDetachedTab(const std::string& tabID, const BrowserSessionWindow& from) const;
  bool hasDetachedTab(const std::string& tabID, const BrowserSession& from) const override {
    auto* window = dynamic_cast<const BrowserSessionWindow*>(&from);
    return window && hasDetachedTab(tabID, *window);
  }
  // Types `prefix` into the address field; returns the inline completion's whole text.
  Task<std::string> checkNativeHistoryCompletion(std::string prefix) override;

  const VMConfig& sessionConfig() const { return sessionConfig_; }
  bool isNativeChrome() const override { return isNativeChrome_; }
  bool vmCleanupStarted() const { return vmCleanupStarted_; }
  bool confirmed() const { return confirmed_; }
  void setConfirmed(bool confirmed) override { confirmed_ = confirmed; }
  bool hasFileTransfer() const override { return hasFileTransfer_; }
  // The drawer beside the display and the splitter holding both, while the window has them.
  QWidget* drawerHost() const override { return drawerHost_; }
  QSplitter* splitView() const override { return splitView_; }
  // The model the drawer shows: the window's own, or its root's.
  FileDrawerModel* drawerModel() const { return drawerModel_.get(); }
  PrecisionScrollVMView* precisionView() const { return precisionView_; }
  VMDropTargetView* dropTarget() const { return dropTarget_; }
  NativeChromeCropper* cropper() const { return cropper_; }
  QFrame* colourFrame() const { return colourFrame_; }
  SessionHeaderRow* headerRow() const { return headerRow_; }
  std::shared_ptr<VMAutoSuspend> autoSuspend() const override { return autoSuspend_; }
  bool hasKeyRepeatFilter() const { return keyRepeatFilter_ != nullptr; }
  SessionDelegateHelper* delegateHelper() const { return delegateHelper_.get(); }

  // ---- Host bridges ----
  const SessionBridges& bridges() const { return bridges_; }
  CDPConnectionPool* cdpBridge() const override {
    return serviceRoot_ ? serviceRoot_->cdpBridge() : cdpPool_.get();
  }
  ShellBridge* shellBridge() const override { return bridges_.shell.get(); }
  TraceBridge* traceBridge() const override { return bridges_.trace.get(); }
  ScrollInjector* scrollBridge() const override { return scrollInjector_.get(); }
  bool hasWebcam() const override { return bridges_.hasWebcam; }
  bool cloudTraceEnforced() const override { return bridges_.cloudTraceEnforced; }
  std::optional<GraphicsDeviceStatus> graphicsDevice() const override;
  void applyWebcamEffects(const WebcamEffects& effects) override;
  SessionDiagnostic vsockDiagnostic() const override;
  // The teardown steps the last stop of the window's services took, in order.
  const std::vector<std::string>& stoppedServices() const { return stoppedServices_; }

  // ---- Header items ----
  void updateWarpButton(const VPNConnectionState& state);
  void toggleWarp() override;
  QToolButton* warpButton() const { return warpButton_; }
  bool warpPulsing() const { return warpPulseTimer_.active(); }
  // The button's opacity (the pulse fades it between 1 and 0.3).
  double warpOpacity() const;
  void setEffectsButtonVisible(bool visible);
  QToolButton* effectsButton() const { return effectsButton_; }
  void updateRendererStatus();
  QWidget* rendererStatusContainer() const { return rendererStatusContainer_; }
  QLabel* rendererStatusLabel() const { return rendererStatusLabel_; }
  QLabel* rendererStatusIcon() const { return rendererStatusIcon_; }
  QAbstractButton* traceRecordButton() const override;
  QIcon traceButtonImage(bool recording) const override;
  QWidget* managedRecordingBanner() const { return managedRecordingBanner_; }
  void showTraceViewer() override;
  QWidget* traceWindow() const { return traceWindow_.get(); }
  // Save the recording as JSON, or a copy of its database, where the user
  // chooses; `done` (optional) learns whether a file was written.
  void exportTrace(std::function<void(bool written)> done = {});
  void exportTraceDB(std::function<void(bool written)> done = {});
  // Offers to save the recording before the window closes; `done` is told
  // whether the close may go on (at once when nothing needs asking).
  void promptSaveTraceIfNeeded(std::function<void(bool mayClose)> done);

  // Sessions constructed since the application started.
  static std::int64_t windowCount();

  // True when the VM is gone or reports its resources released (then the VM
  // is forgotten too).
  bool hasReleasedVMResources();
  // Returns once a closing session's VM is released; at once when its
  // cleanup has not started. Throws SharedWindowError 12 after 30 s.
  Task<void> waitForClosingVMResources();

  // Writes one line and a line feed to the guest's console; true when written.
  bool serialWrite(const std::string& line) override;

  // For SessionDelegateHelper: the close confirmation (true: close now),
  // the will-close, the VM stop, a resize and a key change.
  bool windowShouldClose();
  void windowWillClose();
  void vmDidStop();
  void windowDidResize();
  void windowDidBecomeKey();

 protected:
  void disconnectVMView(QWidget& view) override;
  void dropWindowDelegate() override;

 private:
  BrowserSessionWindow(Environment environment, Request request);
  void construct();
  void wireNativeChrome();
  void presentCloseConfirmation();
  Task<void> fullCleanup();
  Task<void> closeAfterUserOrGuest();
  void stopWindowServices();
  std::string unmountLine() const;
  // Per-window bridges and the header items they bring.
  void buildBridges();
  void buildFileTransfer();
  void releaseDrawer();
  void buildTraceBridge(SocketDevice& device);
  void wireDropTarget();
  void wirePrecisionScroll();
  void addWarpButton();
  void addTraceItems(bool recording);
  void installRendererStatus();
  void startWarpPulse();
  void stopWarpPulse();
  void finishCloseAfterSavePrompt(bool mayClose);
  Task<void> shutdownSharedOwner();
  void printLine(const std::string& line) const;
  std::string sessionName() const;

  Environment env_;
  VMConfig sessionConfig_;
  bool isNativeChrome_ = false;
  std::optional<std::string> virusTotalAPIKey_;
  bool blockThreats_ = false, blockUnscannable_ = false;

  PrecisionScrollVMView* precisionView_ = nullptr;  // owned by the window
  VMDropTargetView* dropTarget_ = nullptr;
  NativeChromeCropper* cropper_ = nullptr;
  QFrame* colourFrame_ = nullptr;
  QSplitter* splitView_ = nullptr;
  QPointer<QWidget> drawerHost_;
  std::shared_ptr<FileDrawerModel> drawerModel_;
  bool hasFileTransfer_ = false;
  SessionHeaderRow* headerRow_ = nullptr;
  std::unique_ptr<SessionDelegateHelper> delegateHelper_;
  QObject* keyRepeatFilter_ = nullptr;
  std::shared_ptr<VMAutoSuspend> autoSuspend_;
  std::shared_ptr<BrowserSessionWindow> serviceRoot_;
  std::optional<std::int64_t> sharedWindowID_;
  std::shared_ptr<HostGraphicsSession> graphicsOverride_;
  std::shared_ptr<SharedBrowserVMOwner> sharedOwner_;
  // The VM whose socket device the bridges and the chrome's tab bridge were
  // made on, kept until they are gone: the mTLS reload and gesture bridges
  // go only with the session, which may have let go of its warm VM long before.
  std::shared_ptr<VirtualMachine> bridgeDeviceOwner_;
  std::unique_ptr<NativeChromeWiring> nativeChrome_;

  SessionBridges bridges_;
  std::unique_ptr<CDPBridgePool> cdpPool_;
  std::unique_ptr<PrecisionScrollInjector> scrollInjector_;
  std::vector<std::string> stoppedServices_;
  QToolButton* warpButton_ = nullptr;
  bool warpDisabledNotInstalled_ = false;
  ScopedTimer warpPulseTimer_;
  QToolButton* effectsButton_ = nullptr;
  QToolButton* traceRecordButton_ = nullptr;
  QWidget* managedRecordingBanner_ = nullptr;
  QWidget* rendererStatusContainer_ = nullptr;
  QLabel* rendererStatusLabel_ = nullptr;
  QLabel* rendererStatusIcon_ = nullptr;
  ScopedTimer rendererStatusTimer_;
  std::unique_ptr<QWidget> traceWindow_;
  bool savePromptShown_ = false;

  bool vmCleanupStarted_ = false;
  bool confirmed_ = false;
  bool confirmationShown_ = false;
};

}  // namespace halcyte
