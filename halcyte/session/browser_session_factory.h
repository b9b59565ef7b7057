#pragma once

// The application delegate's factory of session windows: each claimed VM
// gets a BrowserSessionWindow that gives the VM back to the pool it came
// from.

#include "halcyte/app/alert_presenter.h"
#include "halcyte/app/gui_app_delegate.h"

namespace halcyte {

GUIAppDelegate::SessionFactory browserSessionFactory(MainExecutor& executor, UserDefaults& defaults,
                                                     AlertPresenter& alerts);

}  // namespace halcyte
