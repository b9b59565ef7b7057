#pragma once

// The application delegate's factory of session windows: each claimed VM
// gets a BrowserSessionWindow that gives the VM back to the pool it came
// from.

#include "halcyte/app/alert_presenter.h"
#include "halcyte/app/gui_app_delegate.h"
#include "halcyte/session/native_chrome_host.h"

namespace halcyte {

// `chromeHost` serves the native chrome's profile chip (none: the chip's menu does nothing).
GUIAppDelegate::SessionFactory browserSessionFactory(MainExecutor& executor, UserDefaults& defaults,
                                                     AlertPresenter& alerts,
                                                     std::shared_ptr<NativeChromeHost> chromeHost = nullptr);

}  // namespace halcyte
