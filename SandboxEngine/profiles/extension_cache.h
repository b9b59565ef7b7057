#pragma once

// A cache of browser extension packages downloaded from the browser vendor's
// extension update service by extension ID, kept under
// "<storage root>/extensions/<ID>/extension.crx", and the display name read
// from a package's manifest. Used on the host only (the settings window);
// the guest gets the IDs, never the package.
//
// Thread-safe. download() and extractName() block (network, file and zip
// reading): call them off the main sequence. Every operation validates the
// ID before it touches the file system, so no ID can name a path outside
// its folder.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/result.h"
#include "Platform/http/http_client.h"

namespace halcyte {

class ExtensionCacheError : public std::exception {
 public:
  enum class Code { invalidExtensionID, downloadFailed, invalidCRX };

  explicit ExtensionCacheError(Code code, std::string detail = {});
  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }  // for the log
  std::string description() const;                       // user-facing
  const char* what() const noexcept override { return what_.c_str(); }

  static std::string description(Code code);

 private:
  Code code_;
  std::string detail_;
  std::string what_;
};

class ExtensionCache {
 public:
  // A package larger than this is refused: the largest store extensions are
  // a few tens of MiB, and the download must not fill the disk.
  static constexpr std::uint64_t maxPackageBytes = 256ull << 20;
  // Only this much of manifest.json is inflated: manifests are a few KiB,
  // and a zip bomb must not cost more.
  static constexpr std::size_t maxManifestBytes = 1u << 20;
  // An extension's manifest nests a few levels (content scripts and their
  // patterns); only its name is read, and a deeper one is not a manifest.
  static constexpr int maxManifestNesting = 64;

  // The update service: "https://<host>", the host a build setting.
  static std::string defaultUpdateServiceBase();

  ExtensionCache(std::filesystem::path storageRoot, HTTPClient& http,
                 std::string updateServiceBase = defaultUpdateServiceBase());

  // The process's cache over the standard storage root and HTTP client.
  static ExtensionCache& shared();

  // Exactly 32 characters, each a lower-case letter from a to p.
  static bool isValidExtensionID(std::string_view id);

  // Fetches the package (redirects followed) and replaces the cached one
  // atomically. Throws ExtensionCacheError (invalid ID; any answer but a
  // non-empty 200), HTTPError for transport failures, and
  // std::filesystem::filesystem_error for the cache folder. The folder stays
  // when a later step fails; it then holds no package.
  std::filesystem::path download(const std::string& extensionID);

  // The cached package, when it exists (none for an invalid ID).
  std::optional<std::filesystem::path> cachedPath(const std::string& extensionID) const;

  // The "name" of the cached package's manifest.json, as written (also a
  // "__MSG_…__" reference); none without a package, manifest or string name.
  // Throws ExtensionCacheError(invalidCRX) for a malformed package or
  // manifest, std::system_error when the package cannot be read.
  std::optional<std::string> extractName(const std::string& extensionID) const;

  // Removes the extension's folder (nothing for an invalid or unknown ID);
  // throws std::filesystem::filesystem_error when it cannot be removed.
  void clearCache(const std::string& extensionID);

  // A CRX3 package's zip part: bytes 12 + H to the end, H the little-endian
  // header length at offset 8. Data not starting with "Cr24" is taken as a
  // plain zip and returned whole. The view points into `package`.
  static Result<std::string_view, ExtensionCacheError::Code> extractZipFromCRX(std::string_view package);

  // The manifest's name from zip data: only the top-level "manifest.json" is
  // read, in memory. An unreadable archive or a missing manifest gives none;
  // a manifest that is not JSON (or is too large) is invalidCRX.
  static Result<std::optional<std::string>, ExtensionCacheError::Code> readNameFromManifest(std::string_view zipData);

  std::filesystem::path folder(const std::string& validExtensionID) const;

 private:
  std::filesystem::path root_;
  HTTPClient& http_;
  std::string base_;
};

}  // namespace halcyte
