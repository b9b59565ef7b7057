#pragma once

// The trace events of one browser session in an SQLite database: a private
// file under the runtime directory, or an in-memory database. The session's
// TraceBridge inserts every received event; the trace viewer, the automation
// callbacks and the scripting commands query, clear and export it.
//
// Lives on the main sequence: every call comes from there, and the store takes
// no locks. Failures never reach the callers of insert(), destroy() or the
// queries: they are logged ("[Trace-Store]", while traceDebug() is on), and a
// store whose database could not be opened accepts every call and does
// nothing (inserts are dropped, queries are empty, the export is "[]").
//
// The database holds cookies, credentials and form values in clear, so its
// directory is 0700, its files (with "-wal" and "-shm") are 0600, and they are
// deleted when the store is released: the session is throw-away, and only an
// export outlives it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/sqlite/sqlite_database.h"
#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_filter.h"
#include "SandboxEngine/trace/trace_store_error.h"

namespace halcyte {

class TraceStore {
 public:
  // A store in the default directory, `traces` in the runtime directory.
  TraceStore(std::string sessionID, bool inMemory);
  // A store whose file lives in `directory` (created 0700 when missing).
  TraceStore(std::string sessionID, bool inMemory, std::filesystem::path directory);
  ~TraceStore();  // closes the database and deletes its files (not a reader's)

  // Reads the database file of another store (one not kept in memory)
  // through a connection of its own, on one other thread while the owner
  // goes on writing: each query sees the events committed when it starts.
  // It never deletes the file, and destroy() does nothing on it.
  static std::unique_ptr<TraceStore> reader(const std::filesystem::path& databaseFile);
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;

  // The private directory for trace databases under the runtime directory.
  static Result<std::filesystem::path, SystemError> defaultDirectory();

  // "<directory>/halcyte-trace-<session id>.sqlite". An in-memory store never
  // touches it (and has it only when given a directory). Empty when the
  // directory could not be made.
  const std::filesystem::path& databaseURL() const { return databaseURL_; }
  const std::string& sessionID() const { return sessionID_; }
  bool inMemory() const { return inMemory_; }
  bool isOpen() const { return db_.valid(); }

  // Stores one event with its headers, bodies and form fields in one
  // transaction. An event whose id is stored already replaces it whole; an
  // event that cannot be stored completely is not stored at all.
  void insert(const TraceEvent& event);

  // Empties the trace: closes the database, deletes its files and opens a
  // fresh empty one in their place.
  void destroy();

  // Every event, oldest first, as one indented JSON array with sorted keys.
  std::string exportAsJSON();

  // Copies the database file, with every committed event, to `destination`,
  // which must not exist yet. Throws TraceStoreError. A reader may export
  // on its thread while the owner goes on writing.
  void exportDatabase(const std::filesystem::path& destination);

  // The matching events, oldest first, each with its headers, bodies and form
  // fields, and with the host name stored for its row.
  std::vector<TraceEvent> queryEvents(const TraceFilter& filter);
  // How many events queryEvents(filter) returns.
  std::int64_t eventCount(const TraceFilter& filter);
  // The time stamp of the oldest stored event; none when the store is empty.
  std::optional<double> firstTimestamp();
  // Every distinct stored host name, in ascending byte order.
  std::vector<std::string> distinctHostnames();

 private:
  // Prepared once per opening and reset for every use. One that failed to
  // prepare stays invalid, and the operations needing it fail (logged).
  struct Statements {
    SQLiteStatement insertEvent, insertHeader, insertBody, insertForm;
    SQLiteStatement deleteHeaders, deleteBodies, deleteForms;
    SQLiteStatement loadHeaders, loadBodies, loadForms;
  };

  void open();
  void close();
  void deleteFiles();
  void exportSnapshot(const std::filesystem::path& destination);
  bool insertRows(const TraceEvent& event, const std::optional<std::string>& hostname);
  std::optional<SQLiteStatement> prepare(std::string_view sql);
  std::optional<SQLiteStatement> prepareFiltered(const std::string& sql, const std::vector<SQLiteValue>& bindings);
  void forEachRow(SQLiteStatement& statement, const std::function<void(const SQLiteStatement&)>& onRow);
  void loadDetails(TraceEvent& event);
  void logFailure(std::string_view what, const SQLiteError& error);

  struct Borrowed {};
  TraceStore(Borrowed, const std::filesystem::path& databaseFile);

  std::string sessionID_;
  bool inMemory_;
  bool borrowed_ = false;  // a reader of another store's file
  std::optional<std::filesystem::path> directory_;  // nothing when it could not be made
  std::filesystem::path databaseURL_;
  SQLiteDatabase db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace halcyte
