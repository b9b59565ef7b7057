#include "halcyte/profile-settings/file_chooser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstring>

#include "Platform/core/unique_fd.h"

namespace halcyte {
namespace {

ChosenFileError systemError(int code) { return {std::strerror(code)}; }

}  // namespace

Result<std::string, ChosenFileError> readChosenFile(const std::filesystem::path& path, std::uint64_t cap) {
  // One descriptor for the checks and the read, so the file checked is the file read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(systemError(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(systemError(errno));
  if (!S_ISREG(info.st_mode)) return fail(systemError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  auto tooLarge = [] {
    return ChosenFileError{QCoreApplication::translate("FileChooser", "The file is larger than 1 MiB.").toStdString()};
  };
  if (std::uint64_t(info.st_size) > cap) return fail(tooLarge());
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(errno));
    }
    if (got == 0) break;
    // The file may grow between fstat and the read.
    if (bytes.size() + std::size_t(got) > cap) return fail(tooLarge());
    bytes.append(buffer, std::size_t(got));
  }
  return bytes;
}

}  // namespace halcyte
