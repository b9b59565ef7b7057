/*
 * Gives an alert with a window to the presenter beneath, and shows one without a window as an
 * application-modal box that answers through its finished signal.
 */
#include "halcyte/scripting/detached_alert_presenter.h"

#include <QMessageBox>

#include "halcyte/window-kit/qt_alert_presenter.h"

namespace halcyte {

void DetachedAlertPresenter::beginSheet(const Alert& alert, QWidget* window, Completion done) {
  if (window) return beneath_.beginSheet(alert, window, std::move(done));
  QMessageBox* box = QtAlertPresenter::makeMessageBox(alert, nullptr).release();  // deleted when it closes
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  // The callback owns the completion and lives with the box.
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)](int) {
    if (done) done(QtAlertPresenter::responseOf(*box));
  });
  box->open();
}

}  // namespace halcyte
