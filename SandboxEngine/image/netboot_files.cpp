/*
 * Fetches a published checksum and then a release archive, compares digests, unpacks the kernel
 * and initramfs into a scratch folder and moves them to their destinations. ensureNetbootFiles
 * skips all this when both results exist; downloadNetbootFiles runs the steps in a fixed order,
 * because unpacking relies on the digest comparison before it. Downloads, unpacked members and the
 * inflated kernel are written through OutputFile, which removes a file that was not committed. The
 * NetbootSource must carry its architecture and pins beforehand, as a download only reads them.
 */
#include "SandboxEngine/image/netboot_files.h"

#include "Platform/core/log.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "Platform/crypto/sha256.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/cancellable_http_client.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// These names serve twice: unpackMembers compares archive entries with them and also joins them to
// the extraction folder as output paths, which is why it creates "boot" there first.
constexpr const char* kKernelMember = "boot/vmlinuz-virt";
constexpr const char* kInitrdMember = "boot/initramfs-virt";

[[noreturn]] void throwFileError(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string readNetbootFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, so a zero falls back to EIO; otherwise the
  // exception would carry an error code that means success.
  if (!in) throwFileError("cannot read", path, errno ? errno : EIO);
  std::string data{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) throwFileError("cannot read", path, EIO);
  return data;
}

// An open file written in pieces, removed again unless committed.
class OutputFile {
 public:
  // Truncates an existing file at once. When the open fails the constructor throws, so the
  // destructor does not run and whatever was at the path is left alone.
  explicit OutputFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throwFileError("cannot write", path_, errno);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    // Runs during unwinding too, so an exception between opening and commit() takes the partial
    // file with it. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    if (!committed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void write(const void* data, std::size_t size) {
    auto bytes = static_cast<const char*>(data);
    // One write may take fewer bytes than asked: with 10 bytes given and 4 accepted, the loop goes
    // on with the remaining 6. An interrupted call is repeated, and a result of zero counts as EIO
    // because repeating it could loop forever.
    while (size > 0) {
      ssize_t n = ::write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throwFileError("cannot write", path_, n < 0 ? errno : EIO);
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void commit() {
    int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same descriptor number
    // again. If the close reports an error, committed_ is still false and the file is removed.
    fd_ = -1;
    if (::close(fd) != 0) throwFileError("cannot write", path_, errno);
    committed_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

void replaceWith(const fs::path& source, const fs::path& destination) {
  std::error_code ignored;
  // A failed removal is ignored because the rename after it decides: it throws when the
  // destination cannot be replaced. The callers keep source and destination on one file system,
  // since a rename cannot cross to another.
  fs::remove(destination, ignored);
  fs::rename(source, destination);
}

constexpr const char* kPinFile = "vm-setup/netboot-sha256";

bool isHTTPS(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// One download to `destination` (through a temporary file beside it); the
// URL that answered, after redirects. An HTTP error status still leaves the
// body at the destination, as the next attempt replaces it.
std::string downloadFile(HTTPClient& client, const NetbootSource& source, const std::string& url,
                         HTTPRequest::RedirectTargets redirects, const fs::path& destination,
                         const std::function<void(const ProgressEvent&)>& progress) {
  fs::path partial = destination;
  partial += ".part";
  HTTPResponse response;
  {
    // The inner scope ends the file's life before the rename. If perform() or a write throws, the
    // ".part" file is removed and an existing destination stays as it was.
    OutputFile out(partial);
    HTTPRequest request;
    request.url = url;
    request.stallTimeout = std::chrono::seconds(60);
    request.trustedCertificatesPEM = source.trustedCertificatesPEM;
    request.redirectTargets = redirects;
    HTTPTransferHandlers handlers;
    handlers.onBody = [&](std::string_view chunk) {
      out.write(chunk.data(), chunk.size());
      return true;
    };
    handlers.onProgress = [&](const HTTPProgress& moved) {
      if (progress) progress(ProgressEvent::download(moved.received, moved.expectedToReceive));
      return true;
    };
    response = client.perform(request, handlers);
    out.commit();
  }
  replaceWith(partial, destination);
  // Checked only after the move, so on a 404 the caller gets an exception while the server's error
  // page lies at the destination.
  if (!response.successful()) throw SandboxError::downloadFailed("HTTP " + std::to_string(response.status));
  // The caller checks the scheme of this URL, so a response that names none is taken to come from
  // the URL asked for.
  return response.url.empty() ? url : response.url;
}

std::string sha256OfFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileError("cannot read", path, errno);
  SHA256Hasher hasher;
  // Reading in pieces of 1 MiB keeps memory use the same however large the archive is.
  std::string chunk(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      throwFileError("cannot read", path, error);
    }
    if (n == 0) break;
    hasher.update(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto byte : hasher.finish()) {
    // The high four bits come first: a byte of 0xA7 becomes "a7".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// The expected digest: the checksum file's first blank-separated token,
// exactly 64 characters, in lower case as sha256OfFile writes it.
std::string expectedDigest(const fs::path& checksumFile) {
  std::string text = readNetbootFile(checksumFile);
  std::size_t start = text.find_first_not_of(" \t\r\n");
  std::string token;
  // With no blank after the token, find_first_of gives npos and the count is still large enough
  // for substr to run to the end of the text. For "abc123  file" the token is "abc123", whose 6
  // characters are refused below. Characters are not checked for being hex digits here; such a
  // token can never equal a computed digest.
  if (start != std::string::npos) token = text.substr(start, text.find_first_of(" \t\r\n", start) - start);
  if (token.size() != 64) throw SandboxError::diskCreationFailed("Invalid SHA-256 checksum file");
  for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return token;
}

std::string memberName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  // A null name becomes an empty string, which matches neither wanted member. Leading "./" is
  // stripped repeatedly, so "././boot/vmlinuz-virt" is still found.
  std::string path = name ? name : "";
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  return path;
}

// Writes the kernel and initramfs members into `directory` under fixed names
// of our own (nothing in the archive chooses a path here).
void unpackMembers(const fs::path& archivePath, const fs::path& directory) {
  // The smart pointer frees the reader on each of the throws below as well as on the normal
  // return.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    throw SandboxError::diskCreationFailed("Failed to extract netboot tarball");
  fs::create_directories(directory / "boot");
  bool kernel = false, initrd = false;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry; other results, apart from the end of the archive,
    // refuse the whole archive.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      throw SandboxError::diskCreationFailed("Failed to extract netboot tarball");
    std::string name = memberName(entry);
    // Picks the flag to set for a wanted member, or null for an entry to skip. The flag is set
    // only after commit(), so it stands for a completely written file.
    bool* seen = name == kKernelMember ? &kernel : name == kInitrdMember ? &initrd : nullptr;
    // A link or directory under a wanted name is skipped and so counts as missing. The data of a
    // skipped entry needs no reading, as the next header call moves past it.
    if (!seen || archive_entry_filetype(entry) != AE_IFREG) continue;
    OutputFile out(directory / name);
    char buffer[1 << 16];
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) throw SandboxError::diskCreationFailed("Failed to extract netboot tarball");
      if (n == 0) break;
      out.write(buffer, static_cast<std::size_t>(n));
    }
    out.commit();
    *seen = true;
  }
  // Both members are required, so an archive holding just the kernel fails here, before either
  // destination has been touched.
  if (!kernel || !initrd) throw SandboxError::diskCreationFailed("Failed to extract netboot tarball");
}

}  // namespace

NetbootSource NetbootSource::forHost(std::string cdnOrigin) {
  NetbootSource source;
  source.cdnOrigin = std::move(cdnOrigin);
  utsname host{};
  // A failed uname, like a machine name that is not one of the two ARM spellings, ends up as
  // "x86_64".
  std::string machine = ::uname(&host) == 0 ? host.machine : "x86_64";
  source.architecture = (machine == "aarch64" || machine == "arm64") ? "aarch64" : "x86_64";
  source.readPinFile(LinuxImageManager::resourceDirectory() / kPinFile);
  return source;
}

std::string NetbootSource::PinFileError::text() const {
  std::string where = std::string(kPinFile) + " line " + std::to_string(line);
  if (repeated) return where + " pins " + *repeated + " a second time";
  return where + " is not a \"<64 hex digits>  <archive name>\" pin";
}

Result<std::map<std::string, std::string>, NetbootSource::PinFileError> NetbootSource::parsePins(std::string_view text) {
  std::map<std::string, std::string> pins;
  std::istringstream in{std::string(text)};
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines and comments are skipped, so that an error names the line as an
    // editor shows it.
    ++number;
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    std::string digest, name, extra;
    // The third read must fail: a name containing a blank shows up as an extra field and makes the
    // line invalid.
    bool twoFields = (fields >> digest >> name) && !(fields >> extra);
    // "sha256sum -b" marks the name of a file read in binary mode with "*".
    if (twoFields && name.front() == '*') name.erase(0, 1);
    twoFields = twoFields && !name.empty();
    bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!twoFields || !hex) return fail(PinFileError{number, std::nullopt});
    // Tested after the "*" was removed, so "*a.tar.gz" and "a.tar.gz" collide. A repeat is refused
    // even when both digests are equal.
    if (pins.count(name)) return fail(PinFileError{number, name});
    // Digests are later compared as plain strings with the lower-case output of sha256OfFile, so
    // the case has to be settled here.
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pins[name] = digest;
  }
  return pins;
}

void NetbootSource::readPinFile(const fs::path& file) {
  std::error_code missing;
  // Only a file known to be absent counts as having no pins. When the check itself fails, for
  // instance on a folder that may not be searched, the code goes on to the open, whose failure
  // sets the refusal.
  if (!fs::exists(file, missing) && !missing) return;
  std::ifstream in(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (!in.is_open() || in.bad()) {
    pinFileRefusal = std::string("Cannot read ") + kPinFile;
  } else if (auto pins = parsePins(text)) {
    pinnedSHA256 = std::move(*pins);
    return;
  } else {
    pinFileRefusal = pins.error().text();
  }
  // Drops pins from an earlier successful read, so a refused file leaves none in force.
  pinnedSHA256.clear();
  logLine("Netboot", "pin file refused: " + *pinFileRefusal + "; netboot archives are not downloaded until it is mended");
}

std::string NetbootSource::releasesBase() const {
  return cdnOrigin + "/alpine/v" + LinuxImageManager::alpineVersion + "/releases/" + architecture;
}

std::string NetbootSource::archiveName() const {
  return std::string("alpine-netboot-") + LinuxImageManager::alpineRelease + "-" + architecture + ".tar.gz";
}

void extractRawKernel(const fs::path& from, const fs::path& to) {
  std::string image = readNetbootFile(from);
  std::size_t start = std::string::npos;
  // The bound asks for a byte beyond the three-byte signature: in a 13-byte image a signature at
  // offset 10 is not examined, as 10 + 4 exceeds 13. Adding to i, not subtracting from the size,
  // also keeps images under 4 bytes from wrapping around.
  for (std::size_t i = 0; i + 4 <= image.size(); ++i) {
    if (static_cast<unsigned char>(image[i]) == 0x1F && static_cast<unsigned char>(image[i + 1]) == 0x8B &&
        static_cast<unsigned char>(image[i + 2]) == 0x08) {
      start = i;
      break;
    }
  }
  if (start == std::string::npos)
    throw SandboxError::diskCreationFailed("Could not find gzip stream in EFI stub kernel");

  // A stale output of an earlier run must never pass for this run's.
  fs::path raw = to.parent_path() / "kernel-raw";
  std::error_code ignored;
  fs::remove(raw, ignored);

  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and check the trailer, so damaged
  // contents end in an error and not in Z_STREAM_END.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw SandboxError::diskCreationFailed("Failed to decompress kernel");
  // Set up only after the initialisation succeeded; from here each way out releases zlib's state.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(image.data() + start);
  stream.avail_in = static_cast<uInt>(image.size() - start);
  bool ended = false;
  {
    OutputFile out(raw);
    std::string buffer(1 << 20, '\0');
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      int status = inflate(&stream, Z_NO_FLUSH);
      // avail_out is what inflate left unused, so the difference is the number of bytes produced.
      // They are written before the status is looked at, because the last call can deliver data
      // along with Z_STREAM_END.
      out.write(buffer.data(), buffer.size() - stream.avail_out);
      if (status == Z_STREAM_END) {
        ended = true;  // the end of the first member; the stub's remaining bytes follow
        break;
      }
      if (status != Z_OK) break;  // corrupt data, or the input ran out before the member's end
    }
    // Without the commit, the end of this scope deletes the partial output, so it is gone before
    // the exception below is thrown.
    if (ended) out.commit();
  }
  if (!ended) throw SandboxError::diskCreationFailed("Failed to decompress kernel");
  replaceWith(raw, to);
}

void downloadNetbootFiles(const fs::path& storageDir, const fs::path& kernelDest, const fs::path& initrdDest,
                          const std::function<void(const ProgressEvent&)>& progress, HTTPClient& client,
                          const NetbootSource& source, const CancellationToken& cancellation) {
  auto report = [&](const char* text) {
    if (progress) progress(ProgressEvent::message(text));
  };
  auto checkCancelled = [&] {
    if (cancellation.isCancelled()) throw OperationCancelled();
  };
  CancellableHTTPClient http(client, cancellation);
  const std::string archiveName = source.archiveName();
  const fs::path archivePath = storageDir / archiveName;
  const fs::path checksumPath = storageDir / (archiveName + ".sha256");
  const fs::path extractDir = storageDir / "netboot-extract";
  const std::string archiveURL = source.releasesBase() + "/" + archiveName;
  // Comes before the first transfer, so a refused pin file fails the download without a request
  // being sent.
  if (source.pinFileRefusal) throw SandboxError::diskCreationFailed(*source.pinFileRefusal);

  // The server that serves the archive cannot vouch for it: a pinned digest
  // in the resources decides. A release without one is taken only over
  // HTTPS, where the checksum at least comes from the server named, and is
  // checked against that (transfer damage, not substitution); the log says so.
  auto pin = source.pinnedSHA256.find(archiveName);
  const bool pinned = pin != source.pinnedSHA256.end();
  auto refuseUnpinned = [&](const std::string& url) {
    throw SandboxError::diskCreationFailed("No pinned SHA-256 for " + archiveName + " in " + kPinFile + ", and " +
                                           url + " is not HTTPS: an archive without a pin is taken only over HTTPS");
  };
  if (!pinned && !isHTTPS(archiveURL)) refuseUnpinned(source.cdnOrigin);
  // Without a pin a redirect to plain HTTP is refused before it is followed,
  // so nobody on that hop is ever asked for the archive or its checksum.
  const auto redirects = pinned ? HTTPRequest::RedirectTargets::httpOrHTTPS : HTTPRequest::RedirectTargets::httpsOnly;
  auto transfer = [&](const std::string& url, const fs::path& destination) {
    std::string answered;
    try {
      answered = downloadFile(http, source, url, redirects, destination, progress);
    } catch (const HTTPError& error) {
      // A stopped transfer becomes OperationCancelled only if this token was cancelled; otherwise
      // the HTTP error is passed on unchanged.
      if (error.code() == HTTPError::Code::stopped && cancellation.isCancelled()) throw OperationCancelled();
      if (error.code() == HTTPError::Code::redirectRefused && !pinned) {
        std::error_code ignored;
        // The refused transfer wrote nothing here, but an earlier run may have left a file under
        // this name.
        fs::remove(destination, ignored);
        refuseUnpinned(error.detail());
      }
      throw;
    }
    // Judges the URL that finally answered, not the one asked for. With a pin the scheme does not
    // matter, since the digest comparison decides.
    if (!pinned && !isHTTPS(answered)) {
      std::error_code ignored;
      fs::remove(destination, ignored);
      refuseUnpinned(answered);
    }
  };

  report("Downloading checksum...");
  // The checksum goes first because a disagreement with the pin is then found before the much
  // larger archive is fetched.
  transfer(archiveURL + ".sha256", checksumPath);
  std::string published = expectedDigest(checksumPath);
  if (!pinned)
    logLine("Netboot", "no pinned SHA-256 for " + archiveName + " in " + kPinFile +
                           ": checked against the server's checksum only");
  const std::string expected = pinned ? pin->second : published;
  std::error_code ignored;
  // Can differ only when there is a pin, as otherwise both strings are the published digest.
  if (published != expected) {
    fs::remove(checksumPath, ignored);
    throw SandboxError::diskCreationFailed("Checksum mismatch for " + archiveName + ": expected " + expected +
                                           ", the server publishes " + published);
  }

  checkCancelled();
  report("Downloading the tools\u2026");
  transfer(archiveURL, archivePath);

  checkCancelled();
  report("Verifying checksum...");
  std::string actual = sha256OfFile(archivePath);
  // Must stay ahead of unpackMembers, so that an archive with the wrong digest is never opened as
  // an archive.
  if (actual != expected) {
    fs::remove(archivePath, ignored);
    throw SandboxError::diskCreationFailed("Checksum mismatch for " + archiveName + ": expected " + expected +
                                           ", got " + actual);
  }

  checkCancelled();
  report("Unpacking the tools\u2026");
  // Clears what an interrupted run left, so the members moved below come from this archive. A
  // failure is ignored here, whereas the creation after it throws.
  fs::remove_all(extractDir, ignored);
  fs::create_directories(extractDir);
  unpackMembers(archivePath, extractDir);

  checkCancelled();
  if (source.kernelNeedsExtraction()) {
    report("Extracting raw kernel...");
    extractRawKernel(extractDir / kKernelMember, kernelDest);
  } else {
    replaceWith(extractDir / kKernelMember, kernelDest);
  }
  // Moved last: if a first run fails between the two moves, only the kernel exists, and
  // ensureNetbootFiles will download both again.
  replaceWith(extractDir / kInitrdMember, initrdDest);

  // Both results are in place by now, so a failed clean-up is not reported as a failed download.
  fs::remove_all(extractDir, ignored);
  fs::remove(archivePath, ignored);
  fs::remove(checksumPath, ignored);
}

void ensureNetbootFiles(const fs::path& storageDir, const std::function<void(const ProgressEvent&)>& progress,
                        HTTPClient& client, const NetbootSource& source, const CancellationToken& cancellation) {
  const fs::path kernel = storageDir / "netboot-vmlinuz";
  const fs::path initrd = storageDir / "netboot-initramfs";
  std::error_code ignored;
  // Presence alone decides; contents and release are not compared, so removing either file forces
  // a new download. A check that fails with an error counts as missing.
  if (fs::exists(kernel, ignored) && fs::exists(initrd, ignored)) return;
  if (progress) progress(ProgressEvent::message("Customizing the image: downloading tools\u2026"));
  downloadNetbootFiles(storageDir, kernel, initrd, progress, client, source, cancellation);
}

}  // namespace halcyte
