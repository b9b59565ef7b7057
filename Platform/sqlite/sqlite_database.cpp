/*
 * Wraps a SQLite connection and a transaction so that failures come back as results. Opening a
 * file first creates or checks it through plain system calls, then hands the path to SQLite; the
 * in-memory variant goes straight to the shared opening step. The connection pointer is null when
 * closed or moved from, and the calls that run SQL or checkpoint test for that first. A
 * transaction holds a pointer to its database, which must therefore neither move nor die before
 * it.
 */
#include "Platform/sqlite/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/core/unique_fd.h"

namespace halcyte {
namespace {

// Reads errno when called, so it must follow the failed system call before anything else
// overwrites it.
SQLiteError systemFailure(const std::string& operation) {
  return SQLiteError{SQLITE_CANTOPEN, operation + ": " + std::strerror(errno)};
}

// Creates the database file with `mode` before SQLite sees it: SQLite would
// create it with 0644 under the umask, and copies the database file's mode to
// its side files.
Result<void, SQLiteError> prepareFile(const std::filesystem::path& path, unsigned mode) {
  // Without O_EXCL an existing file is opened as it is. O_CREAT applies `mode` only to a new file,
  // and less the umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(systemFailure("open " + path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemFailure("stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(SQLiteError{SQLITE_CANTOPEN, "not a regular file: " + path.string()});
  // Corrects an older file's mode or bits the umask removed: an existing 0644 file opened with
  // 0600 is changed here, before SQLite can derive side files from it.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
    return fail(systemFailure("chmod " + path.string()));
  return {};
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(SQLiteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SQLiteDatabase& SQLiteDatabase::operator=(SQLiteDatabase&& other) noexcept {
  // Without this test a self-move would close the connection and end up with null.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SQLiteDatabase::~SQLiteDatabase() { close(); }

void SQLiteDatabase::close() {
  // close_v2 defers the close until the last statement is finalized instead
  // of failing with SQLITE_BUSY.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<SQLiteDatabase, SQLiteError> SQLiteDatabase::openPath(const std::string& path, int extraFlags) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | extraFlags;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The text belongs to that handle,
    // so it is copied before the close.
    SQLiteError error{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  // From here on, calls report codes such as SQLITE_CONSTRAINT_PRIMARYKEY instead of plain
  // SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  return SQLiteDatabase(db);
}

Result<SQLiteDatabase, SQLiteError> SQLiteDatabase::open(const std::filesystem::path& path, unsigned fileMode) {
  auto prepared = prepareFile(path, fileMode);
  if (!prepared) return fail(prepared.error());
  return openPath(path.string(), SQLITE_OPEN_NOFOLLOW);
}

Result<SQLiteDatabase, SQLiteError> SQLiteDatabase::openInMemory() { return openPath(":memory:", SQLITE_OPEN_MEMORY); }

// sqlite3_errmsg describes the connection's latest call, so call this right after the failure.
SQLiteError SQLiteDatabase::errorFor(int code) const {
  return SQLiteError{code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code)};
}

Result<void, SQLiteError> SQLiteDatabase::execute(const std::string& script) {
  if (!db_) return fail(SQLiteError{SQLITE_MISUSE, "database is closed"});
  char* message = nullptr;
  // Execution stops at the first failing statement; earlier ones keep their effect unless a
  // transaction surrounds them.
  int code = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  SQLiteError error{code, message ? message : "unknown"};
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<SQLiteStatement, SQLiteError> SQLiteDatabase::prepare(std::string_view sql) {
  if (!db_) return fail(SQLiteError{SQLITE_MISUSE, "database is closed"});
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // The explicit length means that `sql` need not end in a zero byte.
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(errorFor(code));
  }
  SQLiteStatement prepared(statement);
  // Empty text or a lone comment compiles successfully to a null statement.
  if (!prepared.valid()) return fail(SQLiteError{SQLITE_MISUSE, "no statement in the text"});
  // A second statement would silently never run.
  for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
    // For "SELECT 1; DROP TABLE t" the tail is " DROP TABLE t": the space passes and 'D' is
    // refused. A trailing comment is refused too.
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';')
      return fail(SQLiteError{SQLITE_MISUSE, "more than one statement in the text"});
  }
  return prepared;
}

Result<void, SQLiteError> SQLiteDatabase::checkpointFull() {
  if (!db_) return fail(SQLiteError{SQLITE_MISUSE, "database is closed"});
  // FULL waits for writers and older readers only as long as the busy handler allows; after that
  // SQLITE_BUSY comes back as an error.
  int code = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  if (code != SQLITE_OK) return fail(errorFor(code));
  return {};
}

Result<SQLiteTransaction, SQLiteError> SQLiteTransaction::begin(SQLiteDatabase& db) {
  // A plain BEGIN takes no lock until the first read or write, and SQLite refuses it inside an
  // open transaction.
  auto begun = db.execute("BEGIN TRANSACTION");
  if (!begun) return fail(begun.error());
  return SQLiteTransaction(db);
}

Result<void, SQLiteError> SQLiteTransaction::commit() {
  if (!db_) return fail(SQLiteError{SQLITE_MISUSE, "transaction already ended"});
  auto committed = db_->execute("COMMIT");
  if (!committed) return committed;  // still open: the destructor rolls it back
  // Disarms the destructor, and makes a second commit() fail with SQLITE_MISUSE.
  db_ = nullptr;
  return {};
}

SQLiteTransaction::~SQLiteTransaction() {
  // A destructor cannot return an error, so the outcome is discarded.
  if (db_) (void)db_->execute("ROLLBACK");
}

}  // namespace halcyte
