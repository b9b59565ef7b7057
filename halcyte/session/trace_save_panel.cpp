/*
 * Shows a save dialog without blocking and reports the outcome through the completion given to
 * run. The dialog is configured, tracked in open_ and opened; its finished signal later delivers a
 * path or nothing.
 */
#include "halcyte/session/trace_save_panel.h"

#include <QFileDialog>
#include <QPointer>

namespace halcyte {

namespace fs = std::filesystem;

struct QtTraceSavePanel::Open {
  // Turns null by itself when Qt deletes the dialog, on close or along with its parent window, so
  // the accessor and the destructor never reach a dead object.
  QPointer<QFileDialog> dialog;
};

QtTraceSavePanel::~QtTraceSavePanel() {
  if (open_ && open_->dialog) open_->dialog->deleteLater();
}

QFileDialog* QtTraceSavePanel::dialog() const { return open_ ? open_->dialog.data() : nullptr; }

void QtTraceSavePanel::run(const Options& options, QWidget* window, Completion done) {
  auto* dialog = new QFileDialog(window, options.title);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(options.nameFilter);
  dialog->setDefaultSuffix(options.suffix);
  dialog->selectFile(options.proposedName);
  dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  open_ = std::make_shared<Open>();
  open_->dialog = dialog;
  // finished fires for rejection as well as acceptance, so a cancel reaches done as an empty
  // optional.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::optional<fs::path> chosen;
    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
      chosen = fs::path(dialog->selectedFiles().front().toStdString());
    done(chosen);
  });
  dialog->open();
}

}  // namespace halcyte
