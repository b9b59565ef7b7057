#include "SandboxEngine/catalog/image_promotion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

fs::path journalPath(const fs::path& dir) { return dir / ImagePromotion::kJournalName; }

fs::path committedPath(const fs::path& dir) { return dir / ImagePromotion::kCommittedJournalName; }

// The directory itself, spelled one way: absolute, without "." or ".."
// elements and with one trailing separator, so "dir", "dir/" and
// "dir/./" compare equal.
fs::path normalDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  return (absolute / "").lexically_normal();
}

// A journal name that is a plain name directly inside the directory.
// Anything else was never written by a promotion and must not steer a
// rename or a removal.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

fs::path backupPath(const fs::path& live) { return fs::path(live.string() + ".previous"); }

bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void throwPromotionError(const std::string& what, const fs::path& path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// A rename that fails when the destination exists, so that a promotion can
// never silently destroy a file it did not journal.
void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // The file system has no RENAME_NOREPLACE; the lock keeps other
    // promoters out between the check and the rename.
    if (pathExists(to)) throwPromotionError("move", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    error = errno;
  }
  throw fs::filesystem_error("move", from, to, std::error_code(error, std::generic_category()));
}

// Failures are ignored: a missing sync only weakens durability, and the
// journal still describes what to undo.
void syncDirectoryQuietly(const fs::path& dir) { (void)syncDirectory(dir); }

void syncFileQuietly(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string encodeJournal(const std::vector<ImagePromotion::Entry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& entry : entries) array.push_back({{"live", entry.live}, {"hadLive", entry.hadLive}});
  return array.dump();
}

std::optional<std::vector<ImagePromotion::Entry>> decodeJournal(const std::string& text) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_array()) return std::nullopt;
  std::vector<ImagePromotion::Entry> entries;
  for (const auto& item : document) {
    if (!item.is_object()) return std::nullopt;
    auto live = item.find("live");
    auto hadLive = item.find("hadLive");
    if (live == item.end() || !live->is_string() || hadLive == item.end() || !hadLive->is_boolean())
      return std::nullopt;
    entries.push_back({live->get<std::string>(), hadLive->get<bool>()});
  }
  return entries;
}

}  // namespace

// ---- ImagePromotionError ----

ImagePromotionError::ImagePromotionError(Code code, fs::path path, int posixError)
    : code_(code), path_(std::move(path)), posixError_(posixError) {
  what_ = description();
  if (posixError_) what_ += std::string(" (") + std::strerror(posixError_) + ")";
}

std::string ImagePromotionError::description() const {
  const std::string name = path_.filename().string();
  switch (code_) {
    case Code::fileWriteUnknown:
      return "The file \u201c" + name + "\u201d couldn\u2019t be saved.";
    case Code::fileLocking:
      return "The file \u201c" + name + "\u201d couldn\u2019t be locked.";
    case Code::fileReadCorruptFile:
      return "The file \u201c" + name + "\u201d couldn\u2019t be opened because it isn\u2019t in the correct format.";
  }
  return {};
}

// ---- ImagePromotion ----

ImagePromotion::Lock::Lock(const fs::path& dir, bool wait) {
  const fs::path path = dir / kLockName;
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) throw ImagePromotionError(ImagePromotionError::Code::fileWriteUnknown, path);
  int result;
  do {
    result = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    fd_.reset();
    throw ImagePromotionError(ImagePromotionError::Code::fileLocking, path);
  }
}

void ImagePromotion::promote(const std::vector<StagedFile>& files, const fs::path& dir) {
  promote(files, dir, {});
}

void ImagePromotion::promote(const std::vector<StagedFile>& files, const fs::path& dir,
                             const std::function<void(std::string_view)>& afterStep) {
  auto step = [&](const std::string& name) {
    if (afterStep) afterStep(name);
  };
  const fs::path directory = normalDirectory(dir);
  for (const auto& [from, to] : files)
    if (normalDirectory(to.parent_path()) != directory || !isPlainName(to.filename().string()))
      throwPromotionError("promote outside " + dir.string(), to, EINVAL);

  Lock lock(dir, /*wait=*/true);
  recoverLocked(dir);
  const fs::path journal = journalPath(dir);
  if (pathExists(journal)) throw ImagePromotionError(ImagePromotionError::Code::fileReadCorruptFile, journal);

  std::vector<Entry> entries;
  for (const auto& [from, to] : files) {
    ::unlink(backupPath(to).c_str());  // a stale backup from a crash after an earlier commit
    entries.push_back({to.filename().string(), pathExists(to)});
  }
  if (auto written = writeFileAtomically(journal, encodeJournal(entries)); !written)
    throwPromotionError("write journal", journal, written.error().code);
  step("journal-written");
  syncFileQuietly(journal);
  step("journal-synced");

  std::vector<fs::path> backups;
  auto undoAndRethrow = [&] {
    recoverLocked(dir);
    throw;
  };
  try {
    for (const auto& [from, to] : files) {
      if (!pathExists(to)) continue;
      moveWithoutReplacing(to, backupPath(to));
      backups.push_back(backupPath(to));
      step("moved-aside:" + to.filename().string());
    }
    for (const auto& [from, to] : files) {
      moveWithoutReplacing(from, to);
      step("moved-in:" + to.filename().string());
    }
    syncDirectoryQuietly(dir);
    step("renames-synced");
    // The commit point: once the journal has left its name the new files are
    // the image. Under its committed name it still lists the backups to
    // remove, for recover() should the process stop before it does.
    if (::rename(journal.c_str(), committedPath(dir).c_str()) != 0)
      throwPromotionError("commit journal", journal, errno);
    step("committed");
  } catch (const fs::filesystem_error&) {
    undoAndRethrow();
  }
  syncDirectoryQuietly(dir);
  step("commit-synced");
  for (const auto& backup : backups) ::unlink(backup.c_str());
  step("backups-removed");
  ::unlink(committedPath(dir).c_str());
  step("committed-journal-removed");
}

void ImagePromotion::replace(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0)
    throw ImagePromotionError(ImagePromotionError::Code::fileWriteUnknown, destination, errno ? errno : EIO);
}

namespace {

// Removes the backups a committed promotion left behind, then its journal.
// Failures are ignored: a later promotion removes a stale backup before it
// makes its own.
void removeCommittedBackups(const fs::path& dir) {
  const fs::path committed = committedPath(dir);
  if (!pathExists(committed)) return;
  auto text = readFile(committed);
  auto entries = text ? decodeJournal(*text) : std::nullopt;
  if (!entries) logLine("ImagePromotion", "discarding an unreadable " + committed.string());
  for (const auto& entry : entries.value_or(std::vector<ImagePromotion::Entry>{}))
    if (isPlainName(entry.live)) ::unlink(backupPath(dir / entry.live).c_str());
  ::unlink(committed.c_str());
  syncDirectoryQuietly(dir);
}

}  // namespace

bool ImagePromotion::recoverLocked(const fs::path& dir) {
  const fs::path journal = journalPath(dir);
  if (!pathExists(journal)) {
    removeCommittedBackups(dir);
    return true;
  }
  auto text = readFile(journal);
  if (!text) return false;
  auto entries = decodeJournal(*text);
  if (!entries) return false;

  bool ok = true;
  for (const auto& entry : *entries) {
    if (!isPlainName(entry.live)) continue;
    const fs::path live = dir / entry.live;
    const fs::path backup = backupPath(live);
    if (pathExists(backup)) {
      try {
        replace(backup, live);  // restores the old file and discards a new one moved in
      } catch (const ImagePromotionError&) {
        ok = false;
      }
    } else if (!entry.hadLive && pathExists(live)) {
      if (::unlink(live.c_str()) != 0) ok = false;  // it was new
    }
  }
  syncDirectoryQuietly(dir);
  if (!ok) return false;
  if (::unlink(journal.c_str()) != 0) return false;
  syncDirectoryQuietly(dir);
  // The rollback has put every backup back; an older committed journal
  // has nothing left to guard.
  removeCommittedBackups(dir);
  return true;
}

void ImagePromotion::recover(const fs::path& dir) noexcept {
  // No lock file is created for a clean directory.
  if (!pathExists(journalPath(dir)) && !pathExists(committedPath(dir))) return;
  try {
    Lock lock(dir, /*wait=*/false);
    if (!recoverLocked(dir)) {
      const std::string line =
          "Halcyte: image promotion rollback in " + dir.string() + " incomplete; will retry at next launch";
      ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
      logLine("ImagePromotion", line);
    }
  } catch (...) {
    // Someone else holds the lock (a promotion in flight) or the lock file
    // cannot be opened: leave the directory alone.
  }
}

bool ImagePromotion::isPending(const fs::path& dir) { return pathExists(journalPath(dir)); }

}  // namespace halcyte
