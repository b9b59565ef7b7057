#pragma once

// AlertPresenter over QMessageBox: exec() for application-modal alerts,
// open() (window-modal) for sheets, a QCheckBox for the suppression box.

#include <memory>

#include "halcyte/app-state/alert_presenter.h"

class QMessageBox;

namespace halcyte {

class QtAlertPresenter final : public AlertPresenter {
 public:
  AlertResponse runModal(const Alert& alert) override;
  void beginSheet(const Alert& alert, QWidget* window, Completion done) override;
  bool modalWindowUp() const override;

  // The message box for `alert`, not shown; its buttons are in the alert's
  // order, the first the default. Exposed for the widget tests.
  static std::unique_ptr<QMessageBox> makeMessageBox(const Alert& alert, QWidget* parent);

  // The answer a finished message box gives.
  static AlertResponse responseOf(const QMessageBox& box);
};

}  // namespace halcyte
