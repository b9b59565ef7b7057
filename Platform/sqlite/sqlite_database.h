#pragma once

// One SQLite connection, closed when the object dies. Every call that can fail
// returns a Result carrying SQLite's result code and text, so callers cannot
// forget to check. Outside text reaches SQL only as bound parameters of
// prepare()d statements; execute() is for the program's own fixed scripts.
//
// Connections are opened in SQLite's serialized mode, but a connection and its
// statements are meant to be used from one sequence; nothing here locks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/core/result.h"
#include "Platform/sqlite/sqlite_error.h"
#include "Platform/sqlite/sqlite_statement.h"

struct sqlite3;

namespace halcyte {

class SQLiteDatabase {
 public:
  // Opens `path` read-write. A missing file is created with `fileMode`; SQLite
  // gives its "-wal", "-shm" and journal side files the mode of the database
  // file, so a private database stays private. A symbolic link as the last
  // path component is refused.
  static Result<SQLiteDatabase, SQLiteError> open(const std::filesystem::path& path, unsigned fileMode = 0600);
  // A fresh private in-memory database.
  static Result<SQLiteDatabase, SQLiteError> openInMemory();

  SQLiteDatabase() = default;
  SQLiteDatabase(SQLiteDatabase&& other) noexcept;
  SQLiteDatabase& operator=(SQLiteDatabase&& other) noexcept;
  SQLiteDatabase(const SQLiteDatabase&) = delete;
  SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;
  ~SQLiteDatabase();

  bool valid() const { return db_ != nullptr; }

  // Runs every statement of a fixed script (schema, pragmas, BEGIN/COMMIT).
  // Never pass text that came from outside the program.
  Result<void, SQLiteError> execute(const std::string& script);

  // Compiles exactly one statement (a trailing ';' is allowed).
  Result<SQLiteStatement, SQLiteError> prepare(std::string_view sql);

  // Copies every committed write-ahead-log frame into the database file, so
  // that the file alone holds every committed row.
  Result<void, SQLiteError> checkpointFull();

  // Closes the connection (also done by the destructor). Statements still alive
  // keep the connection open until they are finalized.
  void close();

 private:
  explicit SQLiteDatabase(sqlite3* db) : db_(db) {}
  static Result<SQLiteDatabase, SQLiteError> openPath(const std::string& path, int extraFlags);
  SQLiteError errorFor(int code) const;

  sqlite3* db_ = nullptr;
};

// BEGIN ... COMMIT; rolled back when it dies without a successful commit().
class SQLiteTransaction {
 public:
  static Result<SQLiteTransaction, SQLiteError> begin(SQLiteDatabase& db);

  SQLiteTransaction(SQLiteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SQLiteTransaction& operator=(SQLiteTransaction&&) = delete;
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  ~SQLiteTransaction();

  Result<void, SQLiteError> commit();

 private:
  explicit SQLiteTransaction(SQLiteDatabase& db) : db_(&db) {}
  SQLiteDatabase* db_;  // null once committed or rolled back
};

}  // namespace halcyte
