#pragma once

// The application's credential sheets over a scripted AlertPresenter, with
// the windows counted as open listed by the test.

#include <set>

#include "halcyte/delegate/alert_credential_sheets.h"

namespace halcyte::testing {

class AlertSheetPresenter final : public AlertCredentialSheets {
 public:
  explicit AlertSheetPresenter(AlertPresenter& alerts)
      : AlertCredentialSheets(alerts, [this](WindowHandle window) { return openWindows.count(window) > 0; }) {}
  AlertSheetPresenter(const AlertSheetPresenter&) = delete;

  std::set<WindowHandle> openWindows;
};

}  // namespace halcyte::testing
