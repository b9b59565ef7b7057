/*
 * Joins the request's name filters into one Qt filter string, runs a multiple or single open
 * dialog over the parent, and returns the picked paths. A cancelled dialog gives an empty vector,
 * not an error.
 */
#include "halcyte/profile-settings/qt_file_chooser.h"

#include <QCoreApplication>
#include <QFileDialog>

namespace halcyte {

std::vector<std::filesystem::path> QtFileChooser::choose(const Request& request) {
  QStringList filters;
  for (const auto& filter : request.nameFilters) filters << QString::fromStdString(filter);
  // Added last, so the dialog starts on the request's first filter when it has one.
  filters << QCoreApplication::translate("FileChooser", "All files (*)");
  QString filter = filters.join(QStringLiteral(";;"));
  std::vector<std::filesystem::path> chosen;
  if (request.allowsMultipleSelection) {
    for (const QString& file : QFileDialog::getOpenFileNames(parent_, {}, {}, filter))
      chosen.emplace_back(file.toStdString());
  } else if (QString file = QFileDialog::getOpenFileName(parent_, {}, {}, filter); !file.isEmpty()) {
    chosen.emplace_back(file.toStdString());
  }
  return chosen;
}

}  // namespace halcyte
