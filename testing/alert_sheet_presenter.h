#pragma once

// The credential channel's sheets shown through an AlertPresenter (the
// scripted one in tests): the opaque window handle is the sheet's QWidget
// pointer, and the windows counted as open are the ones the test lists.

#include <set>

#include "BrowserBridges/credentials/credential_sheets.h"
#include "halcyte/app/alert_presenter.h"

namespace halcyte::testing {

class AlertSheetPresenter final : public CredentialSheetPresenter {
 public:
  explicit AlertSheetPresenter(AlertPresenter& alerts) : alerts_(alerts) {}

  void beginSheet(const CredentialSheet& sheet, WindowHandle window, Done done) override {
    Alert alert;
    alert.style = sheet.style == CredentialSheet::Style::critical ? Alert::Style::critical : Alert::Style::informational;
    alert.messageText = sheet.messageText;
    alert.informativeText = sheet.informativeText;
    alert.buttons = sheet.buttons;
    alerts_.beginSheet(alert, reinterpret_cast<QWidget*>(window),
                       [done = std::move(done)](AlertResponse response) { done(response.button); });
  }

  bool windowExists(WindowHandle window) const override { return openWindows.count(window) > 0; }

  std::set<WindowHandle> openWindows;

 private:
  AlertPresenter& alerts_;
};

}  // namespace halcyte::testing
