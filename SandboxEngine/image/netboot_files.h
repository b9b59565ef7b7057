#pragma once

// The Alpine Linux netboot environment that build VMs boot when no
// provisioner environment exists: the release archive and its published
// SHA-256 checksum are downloaded, the archive is verified, its kernel and
// initramfs are unpacked (in-process, only those two members), and on arm64
// the kernel, an EFI stub with a gzip-compressed payload, is turned into the
// raw image QEMU's arm64 loader needs. On x86_64 the bzImage boots as it is.
//
// Verification: an archive with a digest pinned in the resources must match
// it (and the server's checksum must agree), over HTTP or HTTPS. An archive
// without a pin is taken only over HTTPS, on its server's own checksum (which
// catches a damaged transfer, not a substituted archive), and the log says
// so; over plain HTTP it is refused, and so is a redirect to plain HTTP,
// before any request goes there. Digests match in either case. A pin file
// with a malformed line is refused whole, and so is every download until it
// is mended.
//
// Blocks the calling thread: run it on a worker thread.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/result.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/base/progress_event.h"

namespace halcyte {

struct NetbootSource {
  // The Alpine Linux content-delivery network (a setting: tests use a
  // loopback server).
  static constexpr const char* kDefaultCDNOrigin = "https://dl-cdn.alpinelinux.org";

  std::string cdnOrigin = kDefaultCDNOrigin;
  std::string architecture;  // "x86_64" or "aarch64"
  // Trusted roots (PEM) for the CDN in place of the system's, when set.
  std::optional<std::string> trustedCertificatesPEM;
  // SHA-256 (lower-case hex) of each release archive, by archive name. An
  // archive without a pin is downloaded only over HTTPS (see above).
  std::map<std::string, std::string> pinnedSHA256;
  // Why the pin file was refused, when it was: downloads then fail with it.
  std::optional<std::string> pinFileRefusal;

  // The host's architecture (the guest's is the host's), with the pins of
  // "vm-setup/netboot-sha256" in the engine's resources.
  static NetbootSource forHost(std::string cdnOrigin = kDefaultCDNOrigin);

  // A line of a pin file that is neither blank, a comment nor a pin.
  struct PinFileError {
    std::size_t line = 0;                 // 1-based
    std::optional<std::string> repeated;  // the name pinned twice, when that is the fault
    std::string text() const;
  };
  // The pins of a digest list: "<64 hex digits>  <archive name>" lines, the
  // digits in either case (kept in lower case), the name marked "*" or not
  // (as "sha256sum -b" writes it or not); blank lines and lines whose first
  // non-blank character is "#" are skipped. Any other line, or a second pin
  // for one name, refuses the list.
  static Result<std::map<std::string, std::string>, PinFileError> parsePins(std::string_view text);
  // Reads the pins of `file` into pinnedSHA256; a missing file pins nothing.
  // A file that cannot be read or parsed sets pinFileRefusal (logged).
  void readPinFile(const std::filesystem::path& file);

  // "<origin>/alpine/v3.22/releases/<architecture>"
  std::string releasesBase() const;
  // "alpine-netboot-3.22.3-<architecture>.tar.gz"
  std::string archiveName() const;
  // Only arm64 kernels need their payload extracted.
  bool kernelNeedsExtraction() const { return architecture == "aarch64"; }
};

// Downloads, verifies and unpacks the netboot kernel and initramfs into
// `kernelDest` and `initrdDest`, using `storageDir` for the downloads and the
// "netboot-extract" scratch folder. Each destination is replaced only at the
// end of its own step. Reports step messages and the downloads' byte counts.
// Throws SandboxError (downloadFailed "HTTP <code>", diskCreationFailed with
// the pin file, unpinned-over-HTTP, checksum, unpacking and kernel texts),
// HTTPError, filesystem_error, or OperationCancelled.
void downloadNetbootFiles(const std::filesystem::path& storageDir, const std::filesystem::path& kernelDest,
                          const std::filesystem::path& initrdDest,
                          const std::function<void(const ProgressEvent&)>& progress, HTTPClient& client,
                          const NetbootSource& source,
                          const CancellationToken& cancellation = CancellationToken::none());

// When `storageDir` lacks "netboot-vmlinuz" or "netboot-initramfs" (a single
// leftover counts as missing): reports "Customizing the image: downloading
// tools…" and downloads both there. Otherwise does nothing.
void ensureNetbootFiles(const std::filesystem::path& storageDir,
                        const std::function<void(const ProgressEvent&)>& progress, HTTPClient& client,
                        const NetbootSource& source, const CancellationToken& cancellation = CancellationToken::none());

// The raw kernel inside an EFI stub image: the first gzip member found in
// `from` (trailing bytes after it are ignored) inflated into `to`. A stale
// "kernel-raw" beside `to` is removed first, and only a complete member is
// ever moved into place. Throws SandboxError::diskCreationFailed ("Could not
// find gzip stream in EFI stub kernel", "Failed to decompress kernel") or
// filesystem_error.
void extractRawKernel(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace halcyte
