#pragma once

// Swaps staged image files into place as one unit: a crash at any point
// leaves the storage directory with the old set or the new set of live
// files, never a mixture. A journal (".promotion.json") lists the live files
// while a promotion is in flight; until it is deleted (the commit point)
// every change can be rolled back, and a rollback left unfinished is retried
// at the next start. At the commit the journal is renamed to
// ".promotion.committed", which lists the backups still to remove. An advisory lock (".promotion.lock") keeps promoters in
// different processes and threads apart.
//
// All operations are synchronous on the caller's thread. Every live file
// lies directly in the directory given.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/core/unique_fd.h"

namespace halcyte {

class ImagePromotionError : public std::exception {
 public:
  enum class Code {
    fileWriteUnknown,     // the lock file cannot be opened, or a rename failed
    fileLocking,          // the lock is held elsewhere (non-waiting lock)
    fileReadCorruptFile,  // an earlier promotion could not be rolled back
  };

  ImagePromotionError(Code code, std::filesystem::path path, int posixError = 0);

  Code code() const { return code_; }
  const std::filesystem::path& path() const { return path_; }
  int posixError() const { return posixError_; }  // 0 when none applies
  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Code code_;
  std::filesystem::path path_;
  int posixError_;
  std::string what_;
};

class ImagePromotion {
 public:
  struct Entry {
    std::string live;  // file name inside the directory, never a path
    bool hadLive = false;
    bool operator==(const Entry&) const = default;
  };

  // An exclusive advisory lock on <dir>/.promotion.lock (created 0600 and
  // never deleted), released on destruction.
  class Lock {
   public:
    // Throws fileWriteUnknown when the file cannot be opened, fileLocking
    // when `wait` is false and the lock is taken.
    Lock(const std::filesystem::path& dir, bool wait);

   private:
    UniqueFd fd_;  // closing the descriptor releases the lock
  };

  // (staged file, live file inside `dir`)
  using StagedFile = std::pair<std::filesystem::path, std::filesystem::path>;

  // Puts every staged file in place of its live file. On return the old live
  // files are gone and no journal remains; on a throw the directory is as it
  // was (or the journal remains for recover()). Rolls back an earlier
  // interrupted promotion first, and fails with fileReadCorruptFile when that
  // is impossible. Move and write failures throw std::filesystem::filesystem_error.
  static void promote(const std::vector<StagedFile>& files, const std::filesystem::path& dir);

  // The same, calling `afterStep` with a name after each step that changes
  // the directory; tests end the process there to simulate a crash.
  static void promote(const std::vector<StagedFile>& files, const std::filesystem::path& dir,
                      const std::function<void(std::string_view step)>& afterStep);

  // One atomic rename of `source` over `destination`; fileWriteUnknown with
  // the destination's path and errno on failure.
  static void replace(const std::filesystem::path& source, const std::filesystem::path& destination);

  // Rolls back an interrupted promotion when one is pending and no one holds
  // the lock, or removes the backups a committed one left. Never throws; an incomplete rollback is logged (system log and
  // standard output) and retried at the next call.
  static void recover(const std::filesystem::path& dir) noexcept;

  static bool isPending(const std::filesystem::path& dir);

  // The rollback proper, or the removal of a committed promotion's backups
  // (the caller holds the lock). True when no rollback is pending afterwards.
  static bool recoverLocked(const std::filesystem::path& dir);

  static constexpr const char* kJournalName = ".promotion.json";
  static constexpr const char* kCommittedJournalName = ".promotion.committed";
  static constexpr const char* kLockName = ".promotion.lock";

 private:
  ImagePromotion() = delete;
};

}  // namespace halcyte
