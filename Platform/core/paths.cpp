/*
 * Locates the per-user directories from the environment and does file work with direct system
 * calls. The path functions only compute names; runtimeDirectory also creates and checks its
 * directory through ensurePrivateDirectory. Failures come back as a SystemError naming the step
 * and the path, and FdCloser releases an open descriptor on every return.
 */
#include "Platform/core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace halcyte {
namespace fs = std::filesystem;
namespace {

fs::path xdgDirectory(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  // A relative value is ignored, as the XDG specification requires.
  if (value && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / fallbackUnderHome;
}

// Closes a descriptor on every path out of a function.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path storageRoot() { return xdgDirectory("XDG_DATA_HOME", ".local/share") / "halcyte"; }

fs::path configDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config") / "halcyte"; }

fs::path temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value && value[0] == '/') return fs::path(value);
  return fs::path("/tmp");
}

Result<void, SystemError> ensurePrivateDirectory(const fs::path& path, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // The result of creating the parents is not checked because a missing parent makes this mkdir
  // fail with its own errno. An existing entry is examined below.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(SystemError::fromErrno("mkdir " + path.string()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is refused as not a directory.
  if (::lstat(path.c_str(), &st) != 0) return fail(SystemError::fromErrno("stat " + path.string()));
  if (!S_ISDIR(st.st_mode)) return fail(SystemError{"not a directory: " + path.string(), ENOTDIR});
  if (st.st_uid != ::geteuid()) return fail(SystemError{"owned by another user: " + path.string(), EPERM});
  // mkdir's mode is narrowed by the umask and an existing directory may have another mode, so the
  // exact mode is set here.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
    return fail(SystemError::fromErrno("chmod " + path.string()));
  return {};
}

fs::path runtimeDirectoryPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return (runtime && runtime[0] == '/') ? fs::path(runtime) / "halcyte"
                                        : fs::path("/tmp") / ("halcyte-" + std::to_string(::geteuid()));
}

Result<fs::path, SystemError> runtimeDirectory() {
  fs::path dir = runtimeDirectoryPath();
  auto made = ensurePrivateDirectory(dir, 0700);
  if (!made) return fail(made.error());
  return dir;
}

Result<void, SystemError> syncDirectory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(SystemError::fromErrno("open " + path.string()));
  FdCloser closer{fd};
  if (::fsync(fd) != 0) return fail(SystemError::fromErrno("fsync " + path.string()));
  return {};
}

Result<void, SystemError> writeFileAtomically(const fs::path& path, std::string_view contents, unsigned mode) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // rename works only within one file system, hence the temporary file beside the target. mkostemp
  // replaces the X's in `pattern`, which from then on holds the real name.
  std::string pattern = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(SystemError::fromErrno("create temporary file in " + dir.string()));
  FdCloser closer{fd};
  auto failAndRemove = [&](std::string operation) {
    // errno is saved before unlink can overwrite it.
    SystemError error = SystemError::fromErrno(std::move(operation));
    ::unlink(pattern.c_str());
    return fail(error);
  };
  // mkostemp creates the file with 0600, and fchmod ignores the umask, so `mode` applies exactly.
  if (::fchmod(fd, mode) != 0) return failAndRemove("chmod " + pattern);
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failAndRemove("write " + pattern);
    }
    written += static_cast<std::size_t>(n);
  }
  // Data reaches the disk before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) return failAndRemove("fsync " + pattern);
  if (::rename(pattern.c_str(), path.c_str()) != 0) return failAndRemove("rename to " + path.string());
  (void)syncDirectory(dir);
  return {};
}

Result<std::string, SystemError> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(SystemError::fromErrno("open " + path.string()));
  FdCloser closer{fd};
  std::string data;
  char buffer[65536];
  for (;;) {
    // Reads to end of file rather than to a reported size, so files that report size 0 work too.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SystemError::fromErrno("read " + path.string()));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace halcyte
