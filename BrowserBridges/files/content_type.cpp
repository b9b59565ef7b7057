#include "BrowserBridges/files/content_type.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <array>
#include <map>

namespace halcyte {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";

std::string contentTypeText(const QString& value) { return value.toStdString(); }

std::vector<std::string> globs(const QMimeType& type) {
  std::vector<std::string> out;
  for (const QString& glob : type.globPatterns()) out.push_back(contentTypeText(glob));
  return out;
}

// Extensions become file-name patterns of a panel's filter, where "*", "?",
// brackets, blanks and parentheses have meanings of their own: only plain
// name characters are taken.
bool isPlainExtension(std::string_view extension) {
  return !extension.empty() && std::all_of(extension.begin(), extension.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.' || c == '~' || c >= 0x80;
  });
}

// The database's suffix tree marks a pattern's end with a NUL entry, and Qt
// reads a NUL in the name as a step into that entry's data: no file name
// holds one, so such a name has no type.
QMimeType typeForExtension(std::string_view extension) {
  if (extension.find('\0') != std::string_view::npos) return {};
  QMimeDatabase database;
  return database.mimeTypeForFile(QStringLiteral("x.") + QString::fromUtf8(extension.data(), qsizetype(extension.size())),
                                  QMimeDatabase::MatchExtension);
}

// The generic types, built once from the whole database: every type under
// the prefix and every type that inherits one.
const std::map<std::string, ContentType>& genericTypes() {
  static const std::map<std::string, ContentType> types = [] {
    std::map<std::string, ContentType> out;
    constexpr std::array<const char*, 4> prefixes = {"image", "video", "audio", "text"};
    for (const char* prefix : prefixes) out[prefix] = ContentType{std::string(prefix) + "/*", {}};
    QMimeDatabase database;
    for (const QMimeType& type : database.allMimeTypes()) {
      QStringList lineage = type.allAncestors();
      lineage.prepend(type.name());
      for (const char* prefix : prefixes) {
        QString head = QString::fromLatin1(prefix) + QLatin1Char('/');
        bool member = std::any_of(lineage.begin(), lineage.end(), [&](const QString& name) { return name.startsWith(head); });
        if (!member) continue;
        auto& patterns = out[prefix].globPatterns;
        for (auto& glob : globs(type)) {
          if (std::find(patterns.begin(), patterns.end(), glob) == patterns.end()) patterns.push_back(std::move(glob));
        }
      }
    }
    return out;
  }();
  return types;
}

// What follows the last dot of the name; a leading dot does not start one.
std::string pathExtension(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::optional<ContentType> ContentType::forExtension(std::string_view extension) {
  if (!isPlainExtension(extension)) return std::nullopt;
  QMimeType type = typeForExtension(extension);
  if (!type.isValid() || type.isDefault()) return ContentType{kOctetStream, {"*." + std::string(extension)}};
  return ContentType{contentTypeText(type.name()), globs(type)};
}

std::optional<ContentType> ContentType::forMIMEType(std::string_view mimeType) {
  QMimeDatabase database;
  QMimeType type = database.mimeTypeForName(QString::fromUtf8(mimeType.data(), qsizetype(mimeType.size())));
  if (!type.isValid()) return std::nullopt;
  return ContentType{contentTypeText(type.name()), globs(type)};
}

std::optional<ContentType> ContentType::generic(std::string_view prefix) {
  const auto& types = genericTypes();
  auto it = types.find(std::string(prefix));
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::string ContentType::preferredMIMEType(const std::filesystem::path& file) {
  std::string extension = pathExtension(file);
  if (extension.empty()) return kOctetStream;
  QMimeType type = typeForExtension(extension);
  if (!type.isValid() || type.isDefault()) return kOctetStream;
  return contentTypeText(type.name());
}

}  // namespace halcyte
