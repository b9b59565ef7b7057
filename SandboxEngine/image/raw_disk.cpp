/*
 * Creates the empty target disk of a local build by replacing whatever is at the path and setting
 * the new file's length without writing data.
 */
#include "SandboxEngine/image/raw_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "SandboxEngine/base/sandbox_error.h"

namespace halcyte {

void createRawDisk(const std::filesystem::path& path, std::uint64_t sizeMB) {
  constexpr std::uint64_t kMiB = 1048576;
  // Checked by division before multiplying, so sizeMB * kMiB below cannot overflow; with a 64-bit
  // off_t the largest size is 8,796,093,022,207 MiB.
  if (sizeMB > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) / kMiB)
    throw SandboxError::diskCreationFailed("Failed to set disk size: " + std::to_string(sizeMB) +
                                           " MiB exceeds the largest file size");
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw SandboxError::diskCreationFailed(std::string("Failed to create disk: ") + std::strerror(errno));
  if (::ftruncate(fd, static_cast<off_t>(sizeMB * kMiB)) != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw SandboxError::diskCreationFailed(std::string("Failed to set disk size: ") + std::strerror(error));
  }
  ::close(fd);
}

}  // namespace halcyte
