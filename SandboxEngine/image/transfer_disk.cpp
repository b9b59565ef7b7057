/*
 * Creates the blank disk that a guest fills and later takes two boot files back out of it. Reading
 * goes from cheap to costly: the sizes are parsed and bounded, the digests are checked for form,
 * and only then does copyOut stream each file while hashing it. The second file's offset depends
 * on the first one's rounded size, so the bounds check must come before both copies. Content
 * errors go through fail as SandboxError, while failures to open or write a file become
 * filesystem_error.
 */
#include "SandboxEngine/image/transfer_disk.h"

#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/core/encoding.h"
#include "Platform/core/unique_fd.h"
#include "Platform/crypto/sha256.h"
#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte::TransferDisk {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kDigestOffset = 32;
constexpr std::size_t kDigestHexBytes = 64;
constexpr std::size_t kCopyChunkBytes = 1u << 20;

[[noreturn]] void fail(const std::string& text) { throw SandboxError::diskCreationFailed(text); }

// The default argument reads errno at the point of the call, so the call must directly follow the
// system call that failed.
[[noreturn]] void throwFileError(const char* what, const fs::path& path, int code = errno) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Reads up to `length` bytes at `offset`; the count read, or none on error.
std::optional<std::size_t> readAt(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    // pread takes its own offset and leaves the descriptor's position alone; a short read is
    // continued from where it stopped.
    ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The end of the file is no error here: the count comes back short, and callers compare it
    // with what they asked for.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool validUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Ill-formed sequences give a negative code point. The macros in the two offset functions
    // below do not validate, so this check has to run before them.
    if (c < 0) return false;
  }
  return true;
}

// The byte offset after the first `count` characters of valid UTF-8 text.
std::size_t offsetAfterCharacters(std::string_view text, int count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size()), i = 0;
  for (int n = 0; n < count && i < length; ++n) U8_FWD_1(bytes, i, length);
  return static_cast<std::size_t>(i);
}

// The byte offset where the last `count` characters begin.
std::size_t offsetOfLastCharacters(std::string_view text, int count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(text.size());
  for (int n = 0; n < count && i > 0; ++n) U8_BACK_1(bytes, 0, i);
  return static_cast<std::size_t>(i);
}

std::string_view transferDiskTrimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  // The early return guarantees a non-space character, so find_last_not_of cannot fail here.
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// An optional sign, then decimal digits only.
std::optional<std::int64_t> parseSize(std::string_view text) {
  // from_chars accepts a minus sign but no plus, hence this step. "-12" parses as -12 and is
  // refused by the caller's range check; leading zeros are harmless, "0000000000000012" is 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing text: for "12 kB" the parse stops at the space.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Copies `length` bytes from `offset` of the disk to `destination`, in
// bounded pieces, and checks their digest. The destination is removed again
// on any failure.
void copyOut(int disk, std::uint64_t offset, std::uint64_t length, const std::string& expectedDigest,
             const fs::path& destination, const char* shortReadText, const char* mismatchText) {
  std::error_code ignored;
  // Removing first lets the open below make a new file; a symbolic link at this path is itself
  // removed, not its target.
  fs::remove(destination, ignored);
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) throwFileError("open", destination);
  // Set up only once the open has succeeded. It is destroyed before `out`, so on failure the file
  // is unlinked while still open, which POSIX allows.
  struct RemoveUnlessDone {
    const fs::path& path;
    bool done = false;
    ~RemoveUnlessDone() {
      std::error_code ec;
      if (!done) fs::remove(path, ec);
    }
  } guard{destination};

  SHA256Hasher hasher;
  // Sized by the smaller of the file and one piece. The caller has refused zero lengths, so the
  // buffer is not empty and each round makes progress.
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunkBytes)));
  for (std::uint64_t copied = 0; copied < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, buffer.size()));
    auto got = readAt(disk, buffer.data(), want, offset + copied);
    if (!got || *got != want) fail(shortReadText);
    // The hash takes the same buffer that is written, so the digest covers exactly the bytes that
    // reach the destination and the disk is read once.
    hasher.update(buffer.data(), want);
    for (std::size_t written = 0; written < want;) {
      ssize_t n = ::write(out.get(), buffer.data() + written, want - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwFileError("write", destination);
      }
      written += static_cast<std::size_t>(n);
    }
    copied += want;
  }
  auto digest = hasher.finish();
  // The verdict comes after the last byte is written, which is why the guard must still be armed
  // here.
  if (hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) != expectedDigest)
    fail(mismatchText);
  // Closed by hand because a late write error can surface in close, which a destructor could not
  // report. release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(out.release()) != 0) throwFileError("close", destination);
  guard.done = true;
}

}  // namespace

void create(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) fail("Failed to create transfer disk");
  // A disk that cannot be sized would only fail after the whole install.
  if (::ftruncate(fd.get(), static_cast<off_t>(kSize)) != 0) fail("Failed to create transfer disk");
}

// The kernel is finished before the initrd is begun, so a failure in the second copy leaves a
// complete kernel file behind. Callers must take both files only when this returns normally.
void readBootFiles(const fs::path& transferDisk, const fs::path& kernelDest, const fs::path& initrdDest) {
  UniqueFd disk(::open(transferDisk.c_str(), O_RDONLY | O_CLOEXEC));
  if (!disk) throwFileError("open", transferDisk);

  char header[kHeaderBytes] = {};
  auto got = readAt(disk.get(), header, sizeof header, 0);
  const std::string_view headerText(header, got.value_or(0));
  if (!got || *got != kHeaderBytes || !validUTF8(headerText))
    fail("Transfer disk has no valid header \u2014 boot file extraction failed in VM");

  // The fields are cut by characters, not bytes; in plain ASCII both halves meet at byte 16. With
  // a multi-byte character the halves can overlap, but it lands in at least one of them and makes
  // that parse fail.
  const std::string kernelText(transferDiskTrimmed(headerText.substr(0, offsetAfterCharacters(headerText, 16))));
  const std::string initrdText(transferDiskTrimmed(headerText.substr(offsetOfLastCharacters(headerText, 16))));
  const auto kernelSize = parseSize(kernelText);
  const auto initrdSize = parseSize(initrdText);
  if (!kernelSize || !initrdSize || *kernelSize <= 0 || *initrdSize <= 0)
    fail("Invalid sizes in transfer header: kernel='" + kernelText + "' initrd='" + initrdText + "'");

  // Both files must fit behind the header block; checked before anything is
  // read or allocated, each size bounded first so the sum cannot overflow.
  const auto k = static_cast<std::uint64_t>(*kernelSize);
  const auto i = static_cast<std::uint64_t>(*initrdSize);
  const std::uint64_t room = kSize - kBlock;
  // Rounds up to whole blocks: 12,345,678 becomes 12,349,440. A size beyond the room is mapped to
  // room + 1, which the next test refuses without adding anything to it.
  const std::uint64_t kernelBlocks = k <= room ? (k + kBlock - 1) / kBlock * kBlock : room + 1;
  // Subtracting from the room avoids a sum that could overflow. Two files of 67,108,864 bytes
  // fail: after the first, 67,104,768 bytes remain.
  if (kernelBlocks > room || i > room - kernelBlocks)
    fail("Boot files in transfer header do not fit the transfer disk: kernel=" + kernelText + " initrd=" +
         initrdText + " bytes");

  char digests[2 * kDigestHexBytes] = {};
  got = readAt(disk.get(), digests, sizeof digests, kDigestOffset);
  const std::string kernelDigest(digests, kDigestHexBytes), initrdDigest(digests + kDigestHexBytes, kDigestHexBytes);
  if (!got || *got != sizeof digests || !isLowerHex(kernelDigest) || !isLowerHex(initrdDigest))
    fail("Transfer disk has no boot file checksums \u2014 boot file extraction failed in VM");

  copyOut(disk.get(), kBlock, k, kernelDigest, kernelDest, "Failed to read kernel from transfer disk",
          "Kernel on transfer disk does not match its checksum");
  // The initrd starts at the block after the kernel's last one, so for a kernel of 12,345,678
  // bytes at 4096 + 12,349,440 = 12,353,536.
  copyOut(disk.get(), kBlock + kernelBlocks, i, initrdDigest, initrdDest, "Failed to read initramfs from transfer disk",
          "Initramfs on transfer disk does not match its checksum");
}

}  // namespace halcyte::TransferDisk
