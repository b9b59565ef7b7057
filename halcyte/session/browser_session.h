#pragma once

// One browser window bound to a claimed VM (or to one window of a shared VM),
// as the application delegate sees it. The window class of the session
// subsystem derives from this; the delegate creates sessions through a
// factory and never knows which class it holds.
//
// Lives on the main sequence: every member is called there, except
// detachView(), which may be called from another thread and then blocks that
// thread until the main sequence has run it.

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "SandboxEngine/vmconfig/managed_mtls_material.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
#include "halcyte/diagnostics/session_diagnostic.h"
#include "halcyte/session/session_tab_bridge.h"

class QAbstractButton;
class QIcon;
class QSplitter;

namespace halcyte {

class CDPConnectionPool;
class NativeTabBarModel;
class ScrollInjector;
class ShellBridge;
class TraceBridge;
class VMAutoSuspend;

class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  static constexpr const char* kLastWidthKey = "browser.lastWindowWidth";
  static constexpr const char* kLastHeightKey = "browser.lastWindowHeight";
  // The smallest remembered size that is restored.
  static constexpr double kMinimumWidth = 800;
  static constexpr double kMinimumHeight = 600;
  // Room left below the window on its screen, and the bounds without any screen.
  static constexpr int kScreenHeightMargin = 50;
  static constexpr QSize kNoScreenBounds{1440, 850};

  BrowserSession(MainExecutor& executor, std::optional<Profile> profile, std::optional<WarmVM> warmVM);
  virtual ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // The window; it stays alive with the session.
  QMainWindow* window() const { return window_.get(); }
  // The view showing the VM's display while one is attached.
  QWidget* vmView() const { return vmView_; }
  bool closing() const { return closing_; }
  const std::optional<Profile>& profile() const { return profile_; }
  const std::optional<WarmVM>& warmVM() const { return warmVM_; }
  void forgetWarmVM() { warmVM_.reset(); }
  // Present for a window of a shared VM.
  virtual bool hasSharedOwner() const { return false; }

  // The session's identity, chosen when it is made; its upper-case text
  // names the session in the automation API.
  const UUID& id() const { return id_; }
  // The bridges the automation API reaches; none while the window has no such bridge.
  virtual CDPConnectionPool* cdpBridge() const { return nullptr; }
  virtual ShellBridge* shellBridge() const { return nullptr; }
  virtual TraceBridge* traceBridge() const { return nullptr; }
  virtual ScrollInjector* scrollBridge() const { return nullptr; }
  virtual std::shared_ptr<VMAutoSuspend> autoSuspend() const { return nullptr; }
  // Writes `text` and a line feed to the VM's serial console while the VM runs
  // or is paused; false (and a log line) when it does not or the write fails.
  virtual bool serialWrite(const std::string& text);

  // When true, the window stores its size in the two keys above after the user resizes it.
  bool remembersWindowSize = false;
  // Called when the window has closed and its clean-up has started.
  std::function<void(BrowserSession&)> onClosed;
  // Called with each http(s) URL the guest asks to open in another profile.
  std::function<void(const std::string& url)> onOpenInProfile;

  // Asynchronous, never fails. A shared VM's window shuts the whole shared VM
  // down; any other window runs once: sets closing, stops its bridges,
  // detaches the view and returns the VM's resources to the pool.
  virtual Task<void> teardown() = 0;
  // For a window of a shared VM, shuts its owner down; otherwise returns at once.
  virtual Task<void> shutdownSharedWindows();
  // Shows the window (centred, later windows cascaded) and activates the application.
  virtual void show() = 0;
  // Opens `url` in the guest browser.
  virtual void navigateTo(const std::string& url) = 0;
  // Makes this the root of a shared VM; throws when the owner cannot be set up.
  virtual void startSharedWindows(bool restoringSession,
                                  std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated) = 0;
  // Sends renewed client-certificate material through the window's mTLS
  // reload bridge; a window without one ignores it.
  virtual void pushMTLSMaterial(const ManagedMTLSMaterial& material) = 0;

  // Restores the remembered window size (within the screen) and turns size
  // remembering on.
  void enableWindowSizeMemory(const UserDefaults& defaults);
  // The content size for a remembered size on a screen's available area
  // (none: no screen); none when the remembered size is not to be restored.
  static std::optional<QSize> rememberedContentSize(std::optional<double> width, std::optional<double> height,
                                                    std::optional<QRect> availableArea);

  // Detaches the VM view from the window: the view lets go of its VM, an
  // empty view takes its place and the window's delegate is dropped. Does
  // nothing without a view.
  void detachView();

  // ---- What the main menu and its actions use ----
  // Each window type reports what it has; the defaults are a window without it.

  // The state of the window's paravirtual GPU device.
  struct GraphicsDeviceStatus {
    std::string backendName;  // "virgl"
    bool isRendererRunning = false;
    std::int64_t deliveredFrameCount = 0;
  };
  // The graphics override when set, else the VM's own device; none: software rendering.
  virtual std::optional<GraphicsDeviceStatus> graphicsDevice() const { return std::nullopt; }
  virtual bool isNativeChrome() const { return false; }
  virtual bool hasFileTransfer() const { return false; }
  virtual bool hasWebcam() const { return false; }
  virtual SessionTabBridge* tabBridge() const { return nullptr; }
  virtual NativeTabBarModel* nativeTabBar() const { return nullptr; }
  // A managed profile's recording, which cannot be paused.
  virtual bool cloudTraceEnforced() const { return false; }
  virtual QAbstractButton* traceRecordButton() const { return nullptr; }
  virtual QIcon traceButtonImage(bool recording) const;
  // The download drawer and the splitter that holds it beside the VM view.
  virtual QWidget* drawerHost() const { return nullptr; }
  virtual QSplitter* splitView() const { return nullptr; }
  // A window of a shared VM: asks the owner for one more window showing `url`.
  virtual void createSharedWindow(const std::string& url) { (void)url; }
  // Toggles each VPN bridge the window has.
  virtual void toggleWarp() {}
  virtual void printActiveTab() {}
  virtual void showTraceViewer() {}
  // The window's virtio-socket services; the default names the window only.
  virtual SessionDiagnostic vsockDiagnostic() const;
  // Passes changed camera effects to the window's webcam bridge, if it has one.
  virtual void applyWebcamEffects(const WebcamEffects& effects) { (void)effects; }

  // ---- Self-checks of the GPU commands ----
  // The defaults are a window without native chrome or GPU view: nothing
  // presented, no tab detached, and the chrome checks fail.

  // Guest frames the window's GPU view has put on screen.
  virtual std::int64_t graphicsPresentedFrameCount() const { return 0; }
  // A browser shortcut by name, as the native chrome performs it.
  virtual void performNativeChromeShortcut(const std::string& name) { (void)name; }
  // When set, closing the window asks no confirmation.
  virtual void setConfirmed(bool confirmed) { (void)confirmed; }
  // Clicks the address field of the tab titled `title` three times, prints
  // the verdict line and returns it (true: pass).
  virtual Task<bool> checkLiquidClicks(std::string title) {
    (void)title;
    throw std::runtime_error("This window has no native chrome");
    co_return false;
  }
  // Drags the tab titled `title` out of the strip; returns its id.
  virtual Task<std::string> checkLiquidTabDrag(std::string title, bool cancel, std::optional<std::string> draft) {
    (void)title, (void)cancel, (void)draft;
    throw std::runtime_error("This window has no native chrome");
    co_return std::string();
  }
  // Whether tab `tabID` moved from `from` (another window of the same shared VM) into this one.
  virtual bool hasDetachedTab(const std::string& tabID, const BrowserSession& from) const {
    (void)tabID, (void)from;
    return false;
  }
  // Types `prefix` into the address field; returns the inline completion's whole text.
  virtual Task<std::string> checkNativeHistoryCompletion(std::string prefix) {
    (void)prefix;
    throw std::runtime_error("This window has no native chrome");
    co_return std::string();
  }

  // The guest browser's last answers, shown at once when a menu opens.
  std::optional<TabBridge::BookmarkTree> cachedBookmarkTree;
  std::optional<TabBridge::HistoryLists> cachedHistory;
  WebcamEffects webcamEffects;
  std::optional<std::string> webcamDeviceID;
  // Set by the delegate: a guest shortcut replayed as a menu command (the
  // shortcut's name, such as "new_window"); false when the name is not one.
  std::function<bool(const std::string& name)> onReplayShortcut;

  // "Software", "OpenGL", "Starting GPU" or "GPU unavailable".
  std::string rendererDisplayName() const;
  bool usesMetalRenderer() const;
  // Shows or hides the download drawer, widening or narrowing the window by its width.
  void toggleDrawer();
  static constexpr int kDrawerWidth = 280;
  // Loads `url` in the window's current tab (the active one, else the first).
  void navigateActiveTab(const std::string& url);
  // Pauses or resumes the window's trace recording and updates its button.
  void toggleTraceRecording();
  // Shows the camera effects panel (made on first use, reused after).
  void showEffectsPanel();
  QWidget* effectsPanel() const { return effectsPanel_.get(); }
  // Makes the effects panel's content; none: the stand-in editor.
  std::function<std::unique_ptr<QWidget>(const WebcamEffects&, const std::optional<std::string>& deviceID,
                                         std::function<void(WebcamEffects)> onChanged, std::function<void()> onDismiss)>
      makeEffectsView;

 protected:
  // Installs `view` as the window's content and remembers it as the VM view.
  void setVMView(QWidget* view);
  // A shared VM's owner resets its root's flag before running the root's teardown.
  void setClosing(bool closing = true) { closing_ = closing; }
  // The view lets go of its VM (called by detachView before it is replaced).
  virtual void disconnectVMView(QWidget& view) = 0;
  // Drops the window-delegate object that answers the window's events.
  virtual void dropWindowDelegate() = 0;

  MainExecutor& executor_;

 private:
  void detachViewOnMain();

  UUID id_ = UUID::random();

  std::unique_ptr<QMainWindow> window_;
  QPointer<QWidget> vmView_;
  bool closing_ = false;
  std::optional<Profile> profile_;
  std::optional<WarmVM> warmVM_;
  std::unique_ptr<QWidget> effectsPanel_;
};

}  // namespace halcyte
