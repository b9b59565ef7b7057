#pragma once

// The application delegate's factory of session windows: each claimed VM
// gets a BrowserSessionWindow that gives the VM back to the pool it came
// from and builds its host bridges over the process's services.

#include <memory>

#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/session/native_chrome_host.h"

namespace halcyte {

class HostNetworkWatcher;
class Keychain;
class ManagedProfileServices;

// What every window's bridges share; each may be missing (the bridges that
// need it are then not built).
struct SessionBridgeServices {
  Keychain* keychain = nullptr;
  std::shared_ptr<ManagedProfileServices> managed;
  HostNetworkWatcher* networkWatcher = nullptr;
};

// `chromeHost` serves the native chrome's profile chip (none: the chip's menu does nothing).
GUIAppDelegate::SessionFactory browserSessionFactory(MainExecutor& executor, UserDefaults& defaults,
                                                     AlertPresenter& alerts, SessionBridgeServices services = {},
                                                     std::shared_ptr<NativeChromeHost> chromeHost = nullptr);

}  // namespace halcyte
