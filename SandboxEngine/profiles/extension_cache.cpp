/*
 * Downloads browser extension packages into one folder per ID and reads the display name back out
 * of a stored package. A download streams into a temporary file that replaces the package only
 * once the transfer has fully succeeded, so readers never see a half-written one. Reading a name
 * goes from the cached path to the file's bytes, then to the zip part inside them, then to the
 * manifest's JSON. The cache keeps no state in memory beyond its settings; the file system holds
 * the rest.
 */
#include "SandboxEngine/profiles/extension_cache.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/json_field_reader.h"
#include "SandboxEngine/vmconfig/vm_config.h"

#ifndef HALCYTE_EXTENSION_UPDATE_HOST
// The browser vendor's extension update service; a build setting
// (cmake -DHALCYTE_EXTENSION_UPDATE_HOST=...).
#define HALCYTE_EXTENSION_UPDATE_HOST "clients2.google.com"
#endif

namespace halcyte {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPackageName = "extension.crx";

// A temporary file beside the package that is renamed into place or removed.
class PartialFile {
 public:
  explicit PartialFile(const fs::path& folder) : path_((folder / (std::string(".") + kPackageName + ".XXXXXX")).string()) {
    // mkostemp overwrites the XXXXXX in path_ with a unique suffix, so parallel downloads of one
    // ID write to separate files. It creates the file readable by its owner only, hence the fchmod
    // below.
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "create temporary file in " + folder.string());
    ::fchmod(fd_, 0644);
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  // Loops because the system may accept only part of a chunk. On false, part of the data may
  // already be in the file.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(std::size_t(n));
    }
    return true;
  }

  void commit(const fs::path& destination) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw std::system_error(errno, std::generic_category(), "write " + path_);
    }
    fd_ = -1;
    // The data is synced before the rename, so the final name never points at content still
    // waiting to be written.
    if (::rename(path_.c_str(), destination.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "rename to " + destination.string());
    // Set only after the rename; if that throws, the destructor still removes the temporary file.
    committed_ = true;
    (void)syncDirectory(destination.parent_path());
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Owns a libarchive reader.
struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};

// Each byte goes through uint8_t first, since a negative char would otherwise sign-extend over the
// higher bits. Bytes 10 02 00 00 (hex) give 0x210, or 528. The caller ensures that at + 3 is
// inside the data.
std::uint32_t littleEndian32(std::string_view data, std::size_t at) {
  return std::uint32_t(std::uint8_t(data[at])) | std::uint32_t(std::uint8_t(data[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(data[at + 2])) << 16 | std::uint32_t(std::uint8_t(data[at + 3])) << 24;
}

}  // namespace

ExtensionCacheError::ExtensionCacheError(Code code, std::string detail)
    : code_(code), detail_(std::move(detail)), what_(description(code)) {}

std::string ExtensionCacheError::description(Code code) {
  switch (code) {
    case Code::invalidExtensionID: return "Invalid extension ID";
    case Code::downloadFailed: return "Failed to download extension";
    case Code::invalidCRX: return "Invalid CRX file format";
  }
  return "Failed to download extension";
}

std::string ExtensionCacheError::description() const { return description(code_); }

std::string ExtensionCache::defaultUpdateServiceBase() { return "https://" HALCYTE_EXTENSION_UPDATE_HOST; }

// Trailing slashes are dropped because download() appends a path that starts with one.
ExtensionCache::ExtensionCache(fs::path storageRoot, HTTPClient& http, std::string updateServiceBase)
    : root_(std::move(storageRoot)), http_(http), base_(std::move(updateServiceBase)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

ExtensionCache& ExtensionCache::shared() {
  // Never deleted, so code still running during static destruction at exit can use it.
  static ExtensionCache* cache = new ExtensionCache(VMConfig::defaultStorageDirectory(), HTTPClient::shared());
  return *cache;
}

bool ExtensionCache::isValidExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// Does not check the ID itself; download(), cachedPath() and clearCache() validate it before
// calling.
fs::path ExtensionCache::folder(const std::string& validExtensionID) const {
  return root_ / "extensions" / validExtensionID;
}

fs::path ExtensionCache::download(const std::string& extensionID) {
  if (!isValidExtensionID(extensionID)) throw ExtensionCacheError(ExtensionCacheError::Code::invalidExtensionID);
  fs::path dir = folder(extensionID);
  fs::create_directories(dir);

  HTTPRequest request;
  // The value of x is "id=<ID>&uc", percent-encoded; the ID is letters only.
  request.url = base_ + "/service/update2/crx?response=redirect&prodversion=130.0&acceptformat=crx3&x=id%3D" +
                extensionID + "%26uc";
  // Declared ahead of the transfer so that every throw below unwinds through its destructor, which
  // deletes the partial file.
  PartialFile partial(dir);
  long status = 0;
  std::uint64_t received = 0;
  bool writeFailed = false;
  HTTPTransferHandlers handlers;
  handlers.onResponse = [&](const HTTPResponse& head) {
    status = head.status;
    return status == 200;  // nothing else is worth reading
  };
  handlers.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    // Counted before writing, so the chunk that crosses the limit never reaches the disk.
    if (received > maxPackageBytes) return false;
    if (!partial.write(chunk)) {
      writeFailed = true;
      return false;
    }
    return true;
  };
  try {
    http_.perform(request, handlers);
  } catch (const HTTPError& error) {
    // Code::stopped is taken to mean that one of the handlers above returned false; any other
    // error passes through to the caller unchanged.
    if (error.code() != HTTPError::Code::stopped) throw;
    if (writeFailed) throw std::system_error(errno, std::generic_category(), "write package");
    // With write failures ruled out, a status of 200 leaves only the size limit as the reason;
    // otherwise onResponse refused the status, for example "HTTP 404".
    throw ExtensionCacheError(ExtensionCacheError::Code::downloadFailed,
                              status == 200 ? "package larger than the limit" : "HTTP " + std::to_string(status));
  }
  if (status != 200 || received == 0)
    throw ExtensionCacheError(ExtensionCacheError::Code::downloadFailed,
                              received == 0 ? "empty body" : "HTTP " + std::to_string(status));
  fs::path package = dir / kPackageName;
  partial.commit(package);
  return package;
}

std::optional<fs::path> ExtensionCache::cachedPath(const std::string& extensionID) const {
  if (!isValidExtensionID(extensionID)) return std::nullopt;
  fs::path package = folder(extensionID) / kPackageName;
  // With the error_code overload, a path that cannot be examined counts as not cached instead of
  // throwing.
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) return std::nullopt;
  return package;
}

std::optional<std::string> ExtensionCache::extractName(const std::string& extensionID) const {
  auto package = cachedPath(extensionID);
  if (!package) return std::nullopt;
  auto data = readFile(*package);
  if (!data) throw std::system_error(data.error().code, std::generic_category(), data.error().operation);
  // The result is a view into data, which must therefore outlive the manifest reading below.
  auto zip = extractZipFromCRX(*data);
  if (!zip) throw ExtensionCacheError(zip.error());
  auto name = readNameFromManifest(*zip);
  if (!name) throw ExtensionCacheError(name.error());
  // May itself be empty: a package without a usable name is not an error.
  return *name;
}

void ExtensionCache::clearCache(const std::string& extensionID) {
  if (!isValidExtensionID(extensionID)) return;
  fs::remove_all(folder(extensionID));
}

Result<std::string_view, ExtensionCacheError::Code> ExtensionCache::extractZipFromCRX(std::string_view package) {
  // Applies to plain zips too, and guarantees that the length field at bytes 8 to 11 can be read.
  if (package.size() < 17) return fail(ExtensionCacheError::Code::invalidCRX);
  if (package.substr(0, 4) != "Cr24") return package;
  // 64-bit arithmetic: a header length near 2^32 cannot wrap.
  std::uint64_t zipStart = 12 + std::uint64_t(littleEndian32(package, 8));
  // The zip part must have at least one byte: with a header length of 100 it starts at 112, so a
  // 112-byte package is refused and a 113-byte one passes.
  if (zipStart >= package.size()) return fail(ExtensionCacheError::Code::invalidCRX);
  return package.substr(std::size_t(zipStart));
}

Result<std::optional<std::string>, ExtensionCacheError::Code> ExtensionCache::readNameFromManifest(
    std::string_view zipData) {
  ArchiveReader reader;
  archive_read_support_format_zip(reader.handle);
  if (archive_read_open_memory(reader.handle, zipData.data(), zipData.size()) != ARCHIVE_OK)
    return std::optional<std::string>();
  archive_entry* entry = nullptr;
  std::optional<std::string> manifest;
  for (;;) {
    int status = archive_read_next_header(reader.handle, &entry);
    // A warning still delivers a usable entry. End of archive and real errors both end the search,
    // leaving manifest empty.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) break;
    const char* path = archive_entry_pathname(entry);
    // Compares the full path, so "sub/manifest.json" is skipped.
    if (!path || std::string_view(path) != "manifest.json") continue;
    std::string text;
    char buffer[16384];
    for (;;) {
      la_ssize_t n = archive_read_data(reader.handle, buffer, sizeof buffer);
      if (n < 0) return std::optional<std::string>();  // encrypted or damaged: as if absent
      if (n == 0) break;
      text.append(buffer, std::size_t(n));
      // Checked after each append, so text exceeds the limit by at most one 16 KiB buffer before
      // inflating stops.
      if (text.size() > maxManifestBytes) return fail(ExtensionCacheError::Code::invalidCRX);
    }
    manifest = std::move(text);
    break;
  }
  if (!manifest) return std::optional<std::string>();
  auto json = parseJSON(*manifest, maxManifestNesting);
  if (!json) return fail(ExtensionCacheError::Code::invalidCRX);
  // Valid JSON that is not an object, or whose name is not a string, yields no name, whereas a
  // parse failure is invalidCRX.
  if (json->is_object()) {
    auto name = json->find("name");
    if (name != json->end() && name->is_string()) return std::optional<std::string>(name->get<std::string>());
  }
  return std::optional<std::string>();
}

}  // namespace halcyte
