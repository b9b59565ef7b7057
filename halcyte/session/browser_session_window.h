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
#include "SandboxEngine/vm/key_window_source.h"
#include "SandboxEngine/vm/vm_auto_suspend.h"
#include "SandboxEngine/vm/vm_pool.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/app/alert_presenter.h"
#include "halcyte/app/browser_session.h"
#include "halcyte/session/chrome_tab_bridge.h"
#include "halcyte/session/native_chrome_host.h"
#include "halcyte/session/print_presenter.h"
#include "halcyte/session/session_bridges.h"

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

class BrowserSessionWindow final : public BrowserSession {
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
  void startSharedWindows(bool restoringSession,
                          std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated) override;
  void pushMTLSMaterial(const ManagedMTLSMaterial& material) override;
  SessionTabBridge* tabBridge() const override;
  NativeTabBarModel* nativeTabBar() const override;
  // Prints the active tab (else the first) through the guest browser's PDF of it.
  void printActiveTab() override;

  // The native chrome's wiring; none without native chrome or socket device.
  NativeChromeWiring* nativeChrome() const { return nativeChrome_.get(); }
  // The root tab bridge, whether the bridges or the native chrome hold it.
  TabBridge* rootTabBridge() const;
  ChromeTabBridge* chromeTabBridge() const;
  // A browser shortcut by name (from the guest, the key monitor or a test command).
  void performNativeChromeShortcut(const std::string& name);
  const std::shared_ptr<BrowserSessionWindow>& serviceRoot() const { return serviceRoot_; }
  const std::optional<std::int64_t>& sharedWindowID() const { return sharedWindowID_; }

  const VMConfig& sessionConfig() const { return sessionConfig_; }
  bool isNativeChrome() const override { return isNativeChrome_; }
  bool vmCleanupStarted() const { return vmCleanupStarted_; }
  bool confirmed() const { return confirmed_; }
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
  CDPConnectionPool* cdpBridge() const override { return cdpPool_.get(); }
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
  void windowDidBecomeKey() {}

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
