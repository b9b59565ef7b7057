/*
 * Downloads a gzip artifact, checks its SHA-256 and expands it into a sparse file, each stage
 * handing its result to the next through a file on disk. fetchVerifiedArtifact sets the order:
 * LargeFileDownloader fills the scratch file, sha256Streaming reads it back, and expandGzipSparse
 * runs once the digest matches, so bytes that fail the check are not inflated. The catalog's sizes
 * bound both ends, the download by the compressed count and the expansion by the uncompressed one.
 * Wrong content surfaces as ImageFetchError, while transport errors from the HTTP client pass
 * through unchanged.
 */
#include "SandboxEngine/catalog/image_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/core/encoding.h"
#include "Platform/core/unique_fd.h"
#include "Platform/crypto/sha256.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/image_catalog_store.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

// Hashing and expansion stream in chunks of this size, so memory stays flat
// however large the image; expansion chunk boundaries fall on multiples of
// it, and an all-zero chunk is a hole in the sparse output.
constexpr std::size_t kChunkBytes = 4u << 20;
// Compressed input is read in smaller pieces; zero-heavy images compress
// about a thousandfold.
constexpr std::size_t kInputBytes = 1u << 20;
// Download progress at most once per 16 MiB, expansion at most once per 128 MiB.
constexpr std::int64_t kDownloadReportBytes = 16 * 1024 * 1024;
constexpr std::int64_t kExpandReportBytes = 128 * 1024 * 1024;
// Artifacts are several gigabytes: six hours for the whole transfer, and
// 60 s without data counts as a dead connection.
constexpr std::chrono::hours kArtifactTimeout{6};
constexpr std::chrono::seconds kArtifactStallTimeout{60};

// The default argument reads errno at the point of the call, so call this directly after the
// failing system call, before anything else can change errno.
[[noreturn]] void throwFileError(const std::string& what, const fs::path& path, int code = errno) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// A negative offset appends at the descriptor's own position; otherwise pwrite places the bytes at
// `offset`, which leaves gaps as holes. Short writes are continued from where they stopped, and
// interrupted calls are repeated.
void writeAll(int fd, const char* data, std::size_t length, off_t offset, const fs::path& path) {
  while (length > 0) {
    ssize_t n = offset >= 0 ? ::pwrite(fd, data, length, offset) : ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("write", path);
    }
    data += n;
    length -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
}

// True when all `length` bytes are zero: the first 16 are checked directly,
// then the buffer is compared with itself shifted by 16, which by induction
// covers the rest in one pass without a separate zero buffer.
bool isAllZero(const char* data, std::size_t length) {
  const std::size_t head = length < 16 ? length : 16;
  for (std::size_t i = 0; i < head; ++i)
    if (data[i] != 0) return false;
  // For 40 bytes this compares bytes 0-23 with bytes 16-39: the first 16 are known zeros, so
  // equality carries zero forward to the end. An empty range counts as zero, which flushChunk
  // relies on to write nothing.
  return length <= 16 || std::memcmp(data, data + 16, length - 16) == 0;
}

// Multiplies in 128 bits so that part * 100 cannot overflow, and truncates: 128 MiB of 1 GiB is
// 12. `whole` must not be zero; the callers check for at least 1 first.
std::int64_t percent(std::int64_t part, std::int64_t whole) {
  return static_cast<std::int64_t>(static_cast<__int128>(part) * 100 / whole);
}

// The cast to unsigned char matters because tolower is undefined for negative char values.
std::string imageFetchLowerCased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Releases zlib's state on every way out of expandGzipSparse, including a throw. The flag keeps
// inflateEnd away from a stream whose inflateInit2 failed.
struct InflateStream {
  z_stream stream{};
  bool initialised = false;
  ~InflateStream() {
    if (initialised) inflateEnd(&stream);
  }
};

}  // namespace

// ---- ImageFetchError ----

ImageFetchError::ImageFetchError(Code code, std::string detail, int status)
    : code_(code), detail_(std::move(detail)), status_(status) {
  // Built once the other fields are set, since description() reads them. Storing the text lets
  // what() return a stable pointer without allocating.
  what_ = description();
}

ImageFetchError ImageFetchError::downloadFailed(int status) { return {Code::downloadFailed, {}, status}; }
ImageFetchError ImageFetchError::checksumInvalid(std::string detail) { return {Code::checksumInvalid, std::move(detail)}; }
ImageFetchError ImageFetchError::unsupportedCompression(std::string compression) {
  return {Code::unsupportedCompression, std::move(compression)};
}
ImageFetchError ImageFetchError::expandFailed(std::string detail) { return {Code::expandFailed, std::move(detail)}; }
ImageFetchError ImageFetchError::catalogUnavailable() { return {Code::catalogUnavailable, {}}; }

std::string ImageFetchError::description() const {
  switch (code_) {
    case Code::downloadFailed:
      return "Download failed (HTTP " + std::to_string(status_) + ").";
    case Code::checksumInvalid:
      return "Checksum invalid: " + detail_;
    case Code::unsupportedCompression:
      return "Unsupported image compression \u201c" + detail_ + "\u201d.";
    case Code::expandFailed:
      return "Could not expand the downloaded image: " + detail_;
    case Code::catalogUnavailable:
      return "The image catalog could not be downloaded.";
  }
  return {};
}

// ---- LargeFileDownloader ----

LargeFileDownloader::LargeFileDownloader(fs::path destination, Progress onProgress)
    : destination_(std::move(destination)), onProgress_(std::move(onProgress)) {}

// The handlers can only stop a transfer by returning false, so they note the reason in local
// variables, and the catch block below turns that note into the matching exception.
void LargeFileDownloader::run(const std::string& url, HTTPClient& client, std::optional<std::int64_t> expectedBytes,
                              std::string_view label) {
  const std::optional<std::int64_t> cap =
      expectedBytes && *expectedBytes >= 1 ? expectedBytes : std::optional<std::int64_t>();
  const std::string name = label.empty() ? destination_.filename().string() : std::string(label);

  // The body goes to a private file beside the destination, which it
  // replaces only once the whole response has arrived.
  std::string pattern = destination_.string() + ".download-XXXXXX";
  // mkostemp replaces the X's inside `pattern` with the name it chose, so `partial` must be copied
  // from it after this call.
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) throwFileError("create", pattern);
  const fs::path partial = pattern;
  // Deletes the temporary file on every exit before the rename has succeeded. It refers to
  // `partial`, so it has to be declared after it and is destroyed first.
  struct RemoveUnlessKept {
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{partial};

  // At most one of these three reasons is set per transfer, because the handler that sets it also
  // ends the transfer.
  std::optional<long> refusedStatus;
  std::optional<std::int64_t> announced;
  bool overran = false;
  std::int64_t written = 0;
  // Stays -1 when the server sends no length; the progress callback receives it as it is.
  std::int64_t expected = -1;

  HTTPTransferHandlers handlers;
  handlers.onResponse = [&](const HTTPResponse& head) {
    if (head.status != 0 && !head.successful()) {
      refusedStatus = head.status;
      return false;
    }
    if (auto length = head.contentLength()) {
      expected = *length;
      // A wrong announced length ends the transfer before any body is written: with a cap of 4000,
      // an announced 5000 stops here.
      if (cap && *length != *cap) {
        announced = *length;
        return false;
      }
    }
    return true;
  };
  handlers.onBody = [&](std::string_view chunk) {
    // Checked before writing, so the file never grows past the cap. With a cap of 100 and 90
    // written, a chunk of 20 is refused whole and 90 bytes stay on disk.
    if (cap && written + static_cast<std::int64_t>(chunk.size()) > *cap) {
      overran = true;
      return false;
    }
    writeAll(file.get(), chunk.data(), chunk.size(), -1, partial);
    written += static_cast<std::int64_t>(chunk.size());
    // The second condition gives a closing report at the announced length, even if less than 16
    // MiB came since the last one; with no announced length it cannot match. run does not reset
    // the mark, so each download uses a new downloader.
    if (written - lastReportedBytes_ > kDownloadReportBytes - 1 || written == expected) {
      lastReportedBytes_ = written;
      if (onProgress_) onProgress_(written, expected);
    }
    return true;
  };

  HTTPRequest request;
  request.url = url;
  request.timeout = kArtifactTimeout;
  request.stallTimeout = kArtifactStallTimeout;
  request.noCache = true;
  try {
    client.perform(request, handlers);
  } catch (const HTTPError& error) {
    // Other codes are genuine transport failures and go to the caller as HTTPError.
    if (error.code() != HTTPError::Code::stopped) throw;
    if (refusedStatus) throw ImageFetchError::downloadFailed(static_cast<int>(*refusedStatus));
    if (announced)
      throw ImageFetchError::checksumInvalid(name + ": the server announced " + std::to_string(*announced) +
                                             " bytes, catalog says " + std::to_string(*cap));
    if (overran)
      throw ImageFetchError::checksumInvalid(name + ": the server sent more than the catalog's " +
                                             std::to_string(*cap) + " bytes");
    throw;
  }

  // Flushes the data before the rename, so that the final name does not come to stand for contents
  // still waiting to reach the disk.
  if (::fsync(file.get()) != 0) throwFileError("fsync", partial);
  // release() gives up ownership first, so UniqueFd does not close the descriptor a second time.
  // Closing by hand also lets a late write error be reported.
  if (::close(file.release()) != 0) throwFileError("close", partial);
  // Both names are in the same directory, so the rename replaces an older destination in one step;
  // readers see the old file or the complete new one.
  if (::rename(partial.c_str(), destination_.c_str()) != 0) throwFileError("rename", destination_);
  cleanup.keep = true;
}

// ---- ImageFetch ----

namespace ImageFetch {

// Passes no label, so size errors name the destination's file name. No digest is checked here.
void download(HTTPClient& client, const std::string& url, const fs::path& to,
              const LargeFileDownloader::Progress& onProgress, std::optional<std::int64_t> expectedBytes) {
  LargeFileDownloader downloader(to, onProgress);
  downloader.run(url, client, expectedBytes);
}

std::string sha256Streaming(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throwFileError("open", path);
  SHA256Hasher hasher;
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", path);
    }
    // A read of zero bytes marks the end of the file; an empty file therefore yields the digest of
    // empty input.
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  auto digest = hasher.finish();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Inflates into one 4 MiB buffer and flushes it whenever it is full, so chunks stay aligned in the
// output even across gzip members. `to` is written in place, so a throw can leave it partly
// filled.
void expandGzipSparse(const fs::path& from, const fs::path& to, std::int64_t expectedBytes,
                      const LineProgress& progress) {
  std::error_code ignored;
  // The output has to start empty: skipped zero chunks are never written, so older data at those
  // offsets would show through. A failed removal is ignored because the open below truncates or
  // reports the problem.
  fs::remove(to, ignored);
  UniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!output) throw ImageFetchError::expandFailed("cannot create " + to.string());
  UniqueFd input(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) throwFileError("open", from);

  InflateStream z;
  // 16 + MAX_WBITS: gzip framing only (header and CRC-32/length trailer checked).
  if (inflateInit2(&z.stream, 16 + MAX_WBITS) != Z_OK) throw ImageFetchError::expandFailed("zlib failed to start");
  z.initialised = true;

  std::vector<char> in(kInputBytes);
  std::vector<char> chunk(kChunkBytes);
  std::int64_t offset = 0;        // bytes expanded so far
  std::int64_t lastReported = 0;  // offset at the last progress line
  auto resetOutput = [&] {
    z.stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.stream.avail_out = static_cast<uInt>(chunk.size());
  };
  // Called with a full buffer from the loop, and once more after it for the remainder.
  auto flushChunk = [&] {
    const std::size_t length = chunk.size() - z.stream.avail_out;
    if (length == 0) return;
    // Nothing is written past the catalog's size; the length check below
    // then fails with the full expanded count.
    const std::int64_t room = std::max<std::int64_t>(0, expectedBytes - offset);
    const std::size_t writable = static_cast<std::size_t>(std::min<std::int64_t>(room, length));
    if (!isAllZero(chunk.data(), writable)) writeAll(output.get(), chunk.data(), writable, offset, to);
    offset += static_cast<std::int64_t>(length);
    // Chunks are 4 MiB, so a line comes every 32 full chunks: a 1 GiB image reports 12, 25, 37, 50
    // percent and so on. Without a positive size there is nothing to divide by.
    if (expectedBytes >= 1 && offset - lastReported >= kExpandReportBytes) {
      if (progress) progress("Expanding image\u2026 " + std::to_string(percent(offset, expectedBytes)) + "%");
      lastReported = offset;
    }
    resetOutput();
  };
  resetOutput();

  bool memberEnded = false;
  bool endOfInput = false;
  for (;;) {
    // The input buffer is refilled only after zlib has used all of it, because next_in points into
    // it.
    if (z.stream.avail_in == 0 && !endOfInput) {
      ssize_t n = ::read(input.get(), in.data(), in.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throwFileError("read", from);
      }
      if (n == 0) {
        endOfInput = true;
      } else {
        z.stream.next_in = reinterpret_cast<Bytef*>(in.data());
        z.stream.avail_in = static_cast<uInt>(n);
      }
    }
    if (z.stream.avail_in == 0 && endOfInput) break;
    // The reset waits until further bytes exist. Done right at the member's end, it would clear
    // memberEnded and make a complete file look truncated.
    if (memberEnded) {
      // More bytes after a complete member: gzip allows concatenated
      // members; anything that is not one fails its header check.
      inflateReset(&z.stream);
      memberEnded = false;
    }
    int status = inflate(&z.stream, Z_NO_FLUSH);
    if (z.stream.avail_out == 0) flushChunk();
    if (status == Z_STREAM_END) {
      // Z_BUF_ERROR only means that no progress was possible with the present buffers, so the loop
      // goes on to supply more input.
      memberEnded = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      throw ImageFetchError::expandFailed(std::string("invalid gzip data: ") +
                                          (z.stream.msg ? z.stream.msg : zError(status)));
    }
  }
  flushChunk();
  // Catches input that stops inside a member, and an empty input file, for which no member ever
  // ended.
  if (!memberEnded) throw ImageFetchError::expandFailed("invalid gzip data: unexpected end of stream");
  if (offset != expectedBytes)
    throw ImageFetchError::expandFailed("expanded to " + std::to_string(offset) + " bytes, catalog says " +
                                        std::to_string(expectedBytes));
  // Extends the file over trailing zero chunks without allocating them.
  if (::ftruncate(output.get(), static_cast<off_t>(expectedBytes)) != 0) throwFileError("ftruncate", to);
  if (::fsync(output.get()) != 0) throwFileError("fsync", to);
  if (::close(output.release()) != 0) throwFileError("close", to);
}

// Compression and path are checked before any network traffic. The scratch file is removed on
// success alone; each throw leaves it in place.
void fetchVerifiedArtifact(HTTPClient& client, const std::string& path, const std::string& sha256,
                           const std::string& compression, std::int64_t compressedBytes,
                           std::int64_t uncompressedBytes, const std::string& label, const fs::path& scratchGz,
                           const fs::path& destination, const LineProgress& progress) {
  if (compression != "gzip") throw ImageFetchError::unsupportedCompression(compression);
  auto url = ImageCatalogStore::artifactURL(path, ImageCatalogStore::publicBase());
  if (!url) throw ImageFetchError::expandFailed("bad artifact path " + path);

  auto emit = [&](const std::string& line) {
    if (progress) progress(line);
  };
  const std::string downloading = "Downloading " + label + " (" + formatByteCount(compressedBytes) + ")\u2026";
  emit(downloading);
  // The percentage is taken from the catalog's size, not from the server's announced length, which
  // is ignored here.
  LargeFileDownloader downloader(scratchGz, [&](std::int64_t written, std::int64_t) {
    if (compressedBytes >= 1) emit(downloading + " " + std::to_string(percent(written, compressedBytes)) + "%");
  });
  // The path serves as label, so size errors name the artifact rather than the scratch file.
  downloader.run(*url, client, compressedBytes, path);

  emit("Verifying " + label + " checksum\u2026");
  const std::string digest = sha256Streaming(scratchGz);
  // sha256Streaming returns lower-case hex, so the catalog's digest is lowered before comparing;
  // upper-case entries match too.
  if (digest != imageFetchLowerCased(sha256))
    throw ImageFetchError::checksumInvalid(path + ": expected " + sha256 + ", got " + digest);

  emit("Expanding " + label + "\u2026");
  expandGzipSparse(scratchGz, destination, uncompressedBytes, progress);

  std::error_code ignored;
  // A leftover scratch file does no harm to the finished destination, so failure to delete it is
  // not an error.
  fs::remove(scratchGz, ignored);
}

std::string formatByteCount(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const double magnitude = std::fabs(static_cast<double>(bytes));
  if (magnitude < 1000) return std::to_string(bytes) + (magnitude == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // 999.95 is where one decimal would round up to 1000.0, so 999,950,000 bytes becomes "1 GB"
  // rather than "1000 MB". The second condition stops at the last unit.
  while (std::fabs(value) >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  // Kilobytes whole, megabytes to one decimal, larger units to two, with
  // trailing zeros dropped.
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string number = text;
  // Zeros are dropped only after a decimal point, otherwise "100" KB would shrink to "1". For
  // 2,000,000 bytes, "2.0" becomes "2." and then "2".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + units[unit];
}

}  // namespace ImageFetch
}  // namespace halcyte
