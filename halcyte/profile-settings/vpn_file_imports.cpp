/*
 * Lets the user pick a file and returns its content, or nothing when any step fails.
 * Configurations come back as text that must be valid UTF-8, certificates as Base64 with the
 * file's name.
 */
#include "halcyte/profile-settings/vpn_file_imports.h"

#include <QCoreApplication>

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace {

std::string importText(const char* text) { return QCoreApplication::translate("VPNAdsPage", text).toStdString(); }

// A cancelled choice and a failed read look the same to the caller; only the failed read leaves a
// log line, which names the file without its folder.
std::optional<std::string> readOne(FileChooser& chooser, FileChooser::Request request) {
  auto chosen = chooser.choose(request);
  if (chosen.empty()) return std::nullopt;
  auto bytes = readChosenFile(chosen.front());
  if (!bytes) {
    logLine("ProfileSettings", "import of " + chosen.front().filename().string() + " refused: " +
                                   bytes.error().description);
    return std::nullopt;
  }
  return std::move(bytes.value());
}

}  // namespace

std::optional<std::string> importVPNConfiguration(FileChooser& chooser, VPNConfigurationKind kind) {
  FileChooser::Request request;
  request.nameFilters = {kind == VPNConfigurationKind::wireGuard ? importText("WireGuard configuration (*.conf)")
                                                                 : importText("OpenVPN configuration (*.ovpn)")};
  auto text = readOne(chooser, request);
  if (!text || !isValidUTF8(*text)) return std::nullopt;
  return text;
}

std::optional<ImportedClientCertificate> importClientCertificate(FileChooser& chooser) {
  FileChooser::Request request;
  request.nameFilters = {importText("Client certificate (*.p12 *.pfx)")};
  // Does the choosing and reading itself because readOne would drop the file name needed below.
  // The content is binary, so it gets no UTF-8 check.
  auto chosen = chooser.choose(request);
  if (chosen.empty()) return std::nullopt;
  auto bytes = readChosenFile(chosen.front());
  if (!bytes) return std::nullopt;
  return ImportedClientCertificate{base64Encode(bytes.value()), chosen.front().filename().string()};
}

}  // namespace halcyte
