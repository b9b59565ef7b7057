/*
 * Builds the environment a drawer model uses outside tests, taking its paths from the system and
 * its scanner from the VirusTotal client.
 */
#include <QStandardPaths>

#include "BrowserBridges/files/virus_total_client.h"
#include "Platform/core/paths.h"
#include "halcyte/files-safety/file_drawer_model.h"

namespace halcyte {

FileDrawerModel::Environment FileDrawerModel::standardEnvironment(MainExecutor& mainExecutor) {
  Environment environment;
  // Without a private runtime directory the drawer keeps no files.
  if (auto runtime = runtimeDirectory()) environment.drawerRoot = *runtime / "drawers";
  QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  environment.downloadsDirectory =
      downloads.isEmpty() ? temporaryDirectory() : std::filesystem::path(downloads.toStdString());
  // The executor is captured by reference, so it must outlive this environment and the copy the
  // model keeps.
  environment.makeScanner = [&mainExecutor](const std::string& apiKey) -> std::unique_ptr<FileScanner> {
    return std::make_unique<VirusTotalClient>(apiKey, mainExecutor);
  };
  return environment;
}

}  // namespace halcyte
