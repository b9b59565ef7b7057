#pragma once

// Fetches one artifact of the prebuilt image, proves it against the signed
// catalog and writes it expanded to a destination: download to a scratch
// file, SHA-256 of the compressed bytes, gzip expansion (zlib) into a sparse
// file of exactly the catalog's size.
//
// Everything here blocks the calling thread (network and file work), so
// callers run it on a worker thread. Progress callbacks are called on the
// calling thread; receivers hand the values to the main thread themselves.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

class HTTPClient;

// The errors of the prebuilt-image path. description() is the user's text.
class ImageFetchError : public std::exception {
 public:
  enum class Code { downloadFailed, checksumInvalid, unsupportedCompression, expandFailed, catalogUnavailable };

  static ImageFetchError downloadFailed(int status);
  static ImageFetchError checksumInvalid(std::string detail);
  static ImageFetchError unsupportedCompression(std::string compression);
  static ImageFetchError expandFailed(std::string detail);
  static ImageFetchError catalogUnavailable();

  Code code() const { return code_; }
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ImageFetchError(Code code, std::string detail, int status = 0);
  Code code_;
  std::string detail_;
  int status_ = 0;
  std::string what_;
};

// Carries out one download into `destination`: the body goes to a private
// temporary file beside it, which takes the destination's place only after a
// complete 2xx response. Stall limit 60 s, whole transfer 6 h.
class LargeFileDownloader {
 public:
  // (bytes written so far, bytes the server announced or -1)
  using Progress = std::function<void(std::int64_t written, std::int64_t expected)>;

  LargeFileDownloader(std::filesystem::path destination, Progress onProgress);

  // The transfer stops with checksumInvalid as soon as more than
  // `expectedBytes` arrive or the server announces another length; absent
  // or below 1 means no size is known. Throws HTTPError for transport
  // failures, ImageFetchError::downloadFailed for a non-2xx status, and
  // std::filesystem::filesystem_error for file failures.
  void run(const std::string& url, HTTPClient& client, std::optional<std::int64_t> expectedBytes = std::nullopt,
           std::string_view label = {});

 private:
  std::filesystem::path destination_;
  Progress onProgress_;
  std::int64_t lastReportedBytes_ = 0;
};

namespace ImageFetch {

using LineProgress = std::function<void(const std::string& line)>;

// Downloads `path` (resolved against ImageCatalogStore::publicBase()) to
// `scratchGz`, checks its digest, expands it to `destination` and removes
// the scratch file. On return `destination` holds exactly
// `uncompressedBytes` bytes; after a throw it is incomplete (or absent) and
// the scratch file is left for the caller.
void fetchVerifiedArtifact(HTTPClient& client, const std::string& path, const std::string& sha256,
                           const std::string& compression, std::int64_t compressedBytes,
                           std::int64_t uncompressedBytes, const std::string& label,
                           const std::filesystem::path& scratchGz, const std::filesystem::path& destination,
                           const LineProgress& progress);

void download(HTTPClient& client, const std::string& url, const std::filesystem::path& to,
              const LargeFileDownloader::Progress& onProgress,
              std::optional<std::int64_t> expectedBytes = std::nullopt);

// Lower-case hex SHA-256 of a file, read in 4 MiB pieces.
std::string sha256Streaming(const std::filesystem::path& file);

// Expands the gzip file `from` (one or more members) into `to`, which must
// come out exactly `expectedBytes` long. All-zero 4 MiB chunks are never
// written and the final length is set by truncation, so the file occupies
// only its data blocks. Throws ImageFetchError::expandFailed for bad data or
// a wrong length.
void expandGzipSparse(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::int64_t expectedBytes, const LineProgress& progress);

// A byte count in decimal units with a unit name ("1.2 GB", "512 bytes").
std::string formatByteCount(std::int64_t bytes);

}  // namespace ImageFetch

}  // namespace halcyte
