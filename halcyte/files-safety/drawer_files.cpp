/*
 * Puts files into a folder under names that are still free, and manages the per-process folders
 * they land in. A move first tries to claim a name by renaming. When source and folder lie on
 * different file systems it falls back to a copy, which fills a temporary file inside the folder
 * and then claims a name the same way, so both routes end in the same loop over numbered names.
 * Errors carry the errno value, which the move itself reads to choose its route.
 */
#include "halcyte/files-safety/drawer_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"

namespace halcyte::drawer_files {
namespace fs = std::filesystem;
namespace {

// Names tried before giving up: a folder does not hold that many copies.
constexpr int kMaxNameAttempts = 100000;

// The text after the last dot; a leading dot does not start an extension.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  auto dot = name.rfind('.');
  // "archive.tar.gz" splits into "archive.tar" and "gz". "README", ".profile" and "name." stay
  // whole, so their number goes at the very end.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Attempt 0 is the name itself; "report.pdf" with n = 2 gives "report (2).pdf", and ".profile"
// with n = 1 gives ".profile (1)".
std::string candidate(const std::string& name, int n) {
  if (n == 0) return name;
  auto [base, extension] = splitExtension(name);
  std::string out = base + " (" + std::to_string(n) + ")";
  if (!extension.empty()) out += "." + extension;
  return out;
}

// Gives the file at `from` the first free name in `folder`, never replacing
// an entry: rename without replacing, or a hard link where the file system
// cannot do that. EXDEV when `from` is on another file system.
Result<fs::path, SystemError> place(const fs::path& from, const std::string& name, const fs::path& folder) {
  for (int n = 0; n < kMaxNameAttempts; ++n) {
    fs::path target = folder / candidate(name, n);
    // The kernel checks for an existing entry and renames in one step, so two transfers racing for
    // a name cannot overwrite each other. The loser gets EEXIST and tries the next number.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(SystemError::fromErrno("rename to " + target.string()));
    // link() also fails with EEXIST when the name is taken, which keeps the no-replace rule. The
    // old name is removed only once the new one exists.
    if (::link(from.c_str(), target.c_str()) == 0) {
      ::unlink(from.c_str());
      return target;
    }
    if (errno == EEXIST) continue;
    return fail(SystemError::fromErrno("link " + target.string()));
  }
  return fail(SystemError{"no free name for " + name + " in " + folder.string(), EEXIST});
}

Result<void, SystemError> copyContents(int in, int out, const fs::path& from) {
  for (;;) {
    // Null offsets make both calls use and advance the descriptors' own positions, so each round,
    // including one that falls back to sendfile, continues where the last stopped. A call moves at
    // most 1 GiB, hence the loop until 0 marks the end of the input.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      n = ::sendfile(out, in, nullptr, 1 << 30);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SystemError::fromErrno("copy " + from.string()));
    if (n == 0) return {};
  }
}

bool processEnded(const std::string& folderName) {
  // "session-<pid>-XXXXXX"
  const std::string prefix = "session-";
  if (folderName.rfind(prefix, 0) != 0) return false;
  char* end = nullptr;
  long pid = std::strtol(folderName.c_str() + prefix.size(), &end, 10);
  // Zero and negative numbers are refused because kill() would address process groups with them.
  if (pid <= 0 || end == nullptr || *end != '-') return false;
  // Signal 0 delivers nothing and only tests for the process. EPERM means it exists under another
  // user, so only ESRCH counts as ended.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void removeEndedFolders(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    struct stat info {};
    // lstat() does not follow links, so a symbolic link is skipped here even when it points to a
    // directory.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (processEnded(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

bool isPlainName(const std::string& name) {
  // A NUL must be refused because the system calls take c_str(): "a\0b" would reach them as "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Result<fs::path, SystemError> makeDrawerFolder(const fs::path& root) {
  auto made = ensurePrivateDirectory(root, 0700);
  if (!made) return fail(made.error());
  removeEndedFolders(root);
  // mkdtemp() overwrites the X's in place, so the string must be writable and afterwards holds the
  // real path. The pid in it is what processEnded() reads in later calls.
  std::string pattern = (root / ("session-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(SystemError::fromErrno("mkdtemp " + pattern));
  return fs::path(pattern);
}

fs::path uniqueURL(const std::string& name, const fs::path& folder) {
  for (int n = 0;; ++n) {
    fs::path target = folder / candidate(name, n);
    struct stat info {};
    // Nothing is reserved here: the name is free only at the moment of the check. place() does its
    // own atomic claim instead of relying on this.
    if (::lstat(target.c_str(), &info) != 0 || n >= kMaxNameAttempts) return target;
  }
}

Result<fs::path, SystemError> moveInto(const fs::path& from, const std::string& name, const fs::path& folder) {
  if (!isPlainName(name)) return fail(SystemError{"not a plain file name: " + name, EINVAL});
  auto placed = place(from, name, folder);
  // Only EXDEV leads to a copy; success and every other error are returned as they are.
  if (placed || placed.error().code != EXDEV) return placed;
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) return fail(SystemError::fromErrno("stat " + from.string()));
  auto copied = copyInto(from, name, folder, info.st_mode & 07777);
  // The original is removed only after a complete copy has its name, so a failed copy leaves it in
  // place.
  if (!copied) return copied;
  ::unlink(from.c_str());
  return copied;
}

Result<fs::path, SystemError> copyInto(const fs::path& from, const std::string& name, const fs::path& folder,
                                      mode_t mode) {
  if (!isPlainName(name)) return fail(SystemError{"not a plain file name: " + name, EINVAL});
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(SystemError::fromErrno("open " + from.string()));
  std::string temporary = (folder / ".halcyte-XXXXXX.part").string();
  // The 5 is the length of ".part", which mkostemps() needs to find the X's before it. Creating
  // the file in the target folder lets place() rename it without crossing file systems.
  UniqueFd out(::mkostemps(temporary.data(), 5, O_CLOEXEC));
  if (!out) return fail(SystemError::fromErrno("create a file in " + folder.string()));
  auto discard = [&](SystemError error) {
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  };
  // mkostemps() creates the file as 0600; fchmod() sets the exact mode, which the umask does not
  // reduce.
  if (::fchmod(out.get(), mode) != 0) return discard(SystemError::fromErrno("chmod " + temporary));
  auto copied = copyContents(in.get(), out.get(), from);
  if (!copied) return discard(copied.error());
  // Some file systems report a write error only at close, so it is checked before the file gets
  // its final name. release() keeps UniqueFd from closing the descriptor again.
  if (::close(out.release()) != 0) return discard(SystemError::fromErrno("write " + temporary));
  auto placed = place(temporary, name, folder);
  if (!placed) return discard(placed.error());
  return placed;
}

}  // namespace halcyte::drawer_files
