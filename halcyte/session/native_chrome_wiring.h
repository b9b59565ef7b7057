#pragma once

// The native chrome of one session window, wired to the guest's tab agent:
// the window's NativeTabBarModel and tab bridge connected both ways (the
// agent's reports feed the model; every chrome action becomes a tab
// command), the profile chip, the chrome's toolbar in the window's header
// row, the cropper's pointer exit, the guest input gate, and the three key
// monitors. The monitors are application event filters that look only at
// events of this window; the key-down monitor routes the host shortcut
// modifier's (Super's) combinations to the host chrome, the main menu or the
// guest (session_shortcuts.h), and the two others let the guest see modifier
// changes and key releases while a host field has the keyboard.
//
// Input gate: the VM view takes no input from wiring until the guest reports
// its first non-empty tab list (which also gives the view the keyboard) or
// kInputFallback has passed (which does not).
//
// Every handler holds what it uses weakly and does nothing once it is gone.
// Main sequence only: construct, call and destroy on it.

#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/profiles/profile.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/session/chrome_tab_bridge.h"
#include "halcyte/session/native_chrome_host.h"

class QEvent;
class QKeyEvent;
class QMainWindow;
class QObject;
class QWidget;

namespace halcyte {

class BrowserSessionWindow;
class NativeChromeCropper;
class NativeTabBarChrome;
class PrecisionScrollVMView;
class SessionHeaderRow;
class VMAutoSuspend;

class NativeChromeWiring {
 public:
  static constexpr MainExecutor::Duration kInputFallback = std::chrono::seconds(20);
  // How long the address field keeps the keyboard after a new tab or the address shortcut.
  static constexpr MainExecutor::Duration kFocusHold = std::chrono::seconds(1);
  static constexpr const char* kHistoryPage = "chrome://history/";
  static constexpr const char* kBlankPage = "about:blank";

  using TabBridgeMaker = std::function<std::unique_ptr<ChromeTabBridge>(SocketDevice&)>;

  struct Inputs {
    MainExecutor& executor;
    UserDefaults& defaults;
    std::weak_ptr<BrowserSessionWindow> session;
    QPointer<QMainWindow> window;
    QPointer<PrecisionScrollVMView> vmView;
    QPointer<SessionHeaderRow> header;
    QPointer<NativeChromeCropper> cropper;  // none without an inset
    std::optional<Profile> profile;
    std::weak_ptr<VMAutoSuspend> autoSuspend;
    // A window of a shared VM: the root's tab bridge and this window's guest id.
    ChromeTabBridge* rootTabBridge = nullptr;
    std::optional<std::int64_t> sharedWindowID;
    SocketDevice* socketDevice = nullptr;
    TabBridgeMaker makeTabBridge;
    std::shared_ptr<NativeChromeHost> host;  // none: the chip's actions do nothing
    // The profile's root certificates (PEM), trusted beside the system's by
    // the site information popover.
    std::vector<std::string> customRootCertificates;
  };

  // Runs the wiring; needs a socket device, or a root bridge and a window id.
  explicit NativeChromeWiring(Inputs inputs);
  // Removes the monitors and cancels the input fallback.
  ~NativeChromeWiring();
  NativeChromeWiring(const NativeChromeWiring&) = delete;
  NativeChromeWiring& operator=(const NativeChromeWiring&) = delete;

  NativeTabBarModel& model() const { return *model_; }
  ChromeTabBridge& tabBridge() const { return *tabBridge_; }
  std::shared_ptr<ChromeTabBridge> sharedTabBridge() const { return tabBridge_; }
  NativeTabBarChrome& chrome() const { return *chrome_; }
  bool hasKeyMonitors() const { return keyMonitor_ != nullptr; }

  // Removes the three monitors and cancels the input fallback; then stops the tab bridge.
  void stop();
  // Removes the three monitors only (a shared VM's root window going off the
  // screen keeps its tab bridge until its teardown).
  void removeMonitors();
  // Takes the chrome's toolbar out of the header row (before the row is deleted).
  void releaseToolbar();

  // A named browser shortcut: from the guest's tab agent, the key monitor
  // or a test command. Names not listed do nothing.
  void performNativeChromeShortcut(const std::string& name);

  // Minimises every window of the application, on the next turn of the loop.
  static void hideApplication(MainExecutor& executor);

 private:
  class KeyMonitor;

  void wireTabBridge();
  void wireModel();
  void wireProfileChip();
  void installMonitors();
  void newTab();
  void navigate(const std::string& text);
  void focusAddressField();
  void performKey(const std::string& characters, std::uint32_t modifiers);
  bool keyDown(QWidget& receiver, QKeyEvent& event, bool shortcutOverride);
  void modifierChanged(QKeyEvent& event, bool press);
  void keyUp(QKeyEvent& event);
  void activate(const std::string& tabID);
  // Offers a key press to the window's menus; true when an item took it.
  bool performKeyEquivalent(QKeyEvent& event);

  Inputs in_;
  std::shared_ptr<NativeTabBarModel> model_;
  std::shared_ptr<ChromeTabBridge> tabBridge_;
  std::unique_ptr<NativeTabBarChrome> chrome_;
  std::unique_ptr<KeyMonitor> keyMonitor_;
  std::unique_ptr<KeyMonitor> flagsMonitor_;
  std::unique_ptr<KeyMonitor> keyUpMonitor_;
  MainExecutor::TimerId inputFallback_ = 0;
  std::shared_ptr<NativeChromeWiring*> anchor_;  // held weakly by posted tasks
};

}  // namespace halcyte
