#pragma once

// An AlertPresenter for requests from outside the application (scripts): an
// alert without a window is application-modal but does not block its caller;
// the answer arrives through the completion once the user has chosen, so no
// nested loop runs inside a bus call. Everything else goes to the presenter beneath.

#include "halcyte/app-state/alert_presenter.h"

namespace halcyte {

class DetachedAlertPresenter final : public AlertPresenter {
 public:
  explicit DetachedAlertPresenter(AlertPresenter& beneath) : beneath_(beneath) {}

  AlertResponse runModal(const Alert& alert) override { return beneath_.runModal(alert); }
  void beginSheet(const Alert& alert, QWidget* window, Completion done) override;
  bool modalWindowUp() const override { return beneath_.modalWindowUp(); }

 private:
  AlertPresenter& beneath_;
};

}  // namespace halcyte
