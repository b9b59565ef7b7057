#pragma once

// File types as the shared MIME database knows them (shared-mime-info,
// through Qt Core's QMimeDatabase): lookups by file-name extension and by
// MIME type, and the generic image, video, audio and text types, each of
// which stands for every MIME type under its prefix and every type that
// inherits one of them (an SVG is an image, a shell script is text).
// Safe on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte {

struct ContentType {
  // A MIME type name ("application/pdf"), a generic type ("image/*"), or,
  // for an extension the database does not know, "application/octet-stream".
  std::string name;
  // The file-name patterns of files of this type ("*.pdf"), for a panel's
  // filter; a type that matches no pattern allows no file.
  std::vector<std::string> globPatterns;

  bool operator==(const ContentType&) const = default;

  // The type of files ending in ".<extension>" (given without its dot,
  // any case). An unknown extension gives a type of its own that matches
  // just that extension; an empty one gives none.
  static std::optional<ContentType> forExtension(std::string_view extension);
  // The type named `mimeType` (or one of its aliases); none when unknown.
  static std::optional<ContentType> forMIMEType(std::string_view mimeType);
  // "image", "video", "audio" or "text"; none for any other prefix.
  static std::optional<ContentType> generic(std::string_view prefix);

  // The preferred MIME type of a file by its name's extension (the text after
  // the last dot); "application/octet-stream" when there is none or the
  // database does not know it.
  static std::string preferredMIMEType(const std::filesystem::path& file);
};

}  // namespace halcyte
