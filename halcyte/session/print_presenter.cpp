#include "halcyte/session/print_presenter.h"

#include <QPrintDialog>
#include <QPrinter>

namespace halcyte {

void QtPrintPresenter::present(std::shared_ptr<QPrinter> printer, QWidget* window,
                               std::function<void(bool accepted)> done) {
  auto* dialog = new QPrintDialog(printer.get(), window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (!window) {
    // Application-modal: answered before this returns.
    bool accepted = dialog->exec() == QDialog::Accepted;
    done(accepted);
    return;
  }
  dialog->setWindowModality(Qt::WindowModal);
  // The printer lives as long as the dialog that edits it.
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [printer, done = std::move(done)](int result) { done(result == QDialog::Accepted); });
  dialog->open();
}

}  // namespace halcyte
