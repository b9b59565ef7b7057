/*
 * Shows a Qt file dialog for one existing file and reports the outcome through a callback. open()
 * closes any earlier panel, then shares the callback between done_ and the dialog's finished
 * handler. Whichever of that handler and close() runs first empties it, so the other has nothing
 * left to call. The dialog deletes itself on closing.
 */
#include "halcyte/files-safety/qt_open_panel.h"

#include <QFileDialog>

namespace halcyte {

QtOpenPanel::~QtOpenPanel() { close(); }

QStringList QtOpenPanel::nameFilters(const std::vector<ContentType>& types) {
  QStringList filters;
  QStringList every;
  for (const auto& type : types) {
    QStringList globs;
    for (const auto& glob : type.globPatterns) globs << QString::fromStdString(glob);
    every << globs;
    filters << QString::fromStdString(type.name) + " (" + globs.join(' ') + ")";
  }
  // For a single type this entry would only repeat it. It goes first because the dialog starts on
  // its first filter.
  if (types.size() > 1) filters.prepend("Allowed files (" + every.join(' ') + ")");
  return filters;
}

void QtOpenPanel::open(const Options& options, Completion done) {
  close();
  auto* dialog = new QFileDialog(nullptr, QString::fromStdString(options.title));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(options.prompt));
  QStringList filters = nameFilters(options.allowedTypes);
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  dialog_ = dialog;
  auto completion = std::make_shared<Completion>(std::move(done));
  done_ = completion;
  // Exactly one answer per panel, whichever way it closes; none after close().
  QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, completion](int result) {
    if (!*completion) return;
    std::optional<std::filesystem::path> chosen;
    QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty()) chosen = std::filesystem::path(files.front().toStdString());
    // Moved out and emptied before the call, so the callback may open or close a panel without
    // being answered twice.
    Completion answer = std::move(*completion);
    *completion = nullptr;
    if (done_ == completion) done_.reset();
    answer(std::move(chosen));
  });
  dialog->open();
}

void QtOpenPanel::close() {
  // Must come before the dialog closes: closing emits finished, whose handler shares this object
  // and returns at once when it is empty.
  if (done_) *done_ = nullptr;
  done_.reset();
  if (dialog_) dialog_->close();
  dialog_ = nullptr;
}

}  // namespace halcyte
