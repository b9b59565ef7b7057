#pragma once

// The credential channel's sheets as alerts of an AlertPresenter: a sheet on
// the session window the opaque handle names (its QWidget pointer) while
// that window is open, else an application-modal alert. Which windows count
// as open is the creator's: the application asks Qt for its visible
// top-level windows, tests list theirs.

#include <functional>
#include <utility>

#include "BrowserBridges/credentials/credential_sheets.h"
#include "halcyte/app-state/alert_presenter.h"

namespace halcyte {

class AlertCredentialSheets : public CredentialSheetPresenter {
 public:
  using WindowCheck = std::function<bool(WindowHandle window)>;

  AlertCredentialSheets(AlertPresenter& alerts, WindowCheck isOpen) : alerts_(alerts), isOpen_(std::move(isOpen)) {}

  void beginSheet(const CredentialSheet& sheet, WindowHandle window, Done done) override {
    Alert alert;
    alert.style = sheet.style == CredentialSheet::Style::critical ? Alert::Style::critical : Alert::Style::informational;
    alert.messageText = sheet.messageText;
    alert.informativeText = sheet.informativeText;
    alert.buttons = sheet.buttons;
    QWidget* widget = windowExists(window) ? reinterpret_cast<QWidget*>(window) : nullptr;
    alerts_.beginSheet(alert, widget, [done = std::move(done)](AlertResponse response) { done(response.button); });
  }

  bool windowExists(WindowHandle window) const override { return isOpen_ && isOpen_(window); }

 private:
  AlertPresenter& alerts_;
  WindowCheck isOpen_;
};

}  // namespace halcyte
