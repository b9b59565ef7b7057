/*
 * Owns the life of a trace database: it picks and creates the private directory, opens the file or
 * an in-memory database, writes events, exports them and removes the files at the end.
 * Construction ends in open(), which applies the schema and then prepares the statements that
 * insertRows() and loadDetails() share. When opening fails, db_ stays invalid, and the operations
 * test that before touching statements_. destroy() repeats the close, delete and open cycle on the
 * same path. A borrowed store reads another store's file, so it skips deletion and exports through
 * a snapshot.
 */
#include "SandboxEngine/trace/trace_store.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/core/unique_fd.h"
#include "SandboxEngine/trace/trace_channel.h"
#include "SandboxEngine/trace/trace_store_bind.h"
#include "SandboxEngine/trace/trace_store_sql.h"
#include "SandboxEngine/trace/url_host.h"

namespace halcyte {
namespace fs = std::filesystem;
using trace_sql::runBound;
namespace {

constexpr const char* kTraceStoreTag = "Trace-Store";

// The session id names the file; it must stay one plain path component.
bool isSafeFileComponent(const std::string& text) {
  // A slash would move the file to another directory, and a NUL would cut the path short in system
  // calls. ".." needs no rule of its own: fileName() turns it into "halcyte-trace-...sqlite", a
  // plain name.
  return !text.empty() && text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

// Makes the 0700 directory of a file store; nothing (logged) when it cannot
// be made or the session id cannot name a file in it.
std::optional<fs::path> privateDirectory(const Result<fs::path, SystemError>& directory,
                                         const std::string& sessionID) {
  // Checked before the directory is made, so an unusable id does not leave a new directory behind.
  if (!isSafeFileComponent(sessionID)) {
    logLine(kTraceStoreTag, "failed to open database: session id is not a file name");
    return std::nullopt;
  }
  if (!directory) {
    logLine(kTraceStoreTag, "failed to open database: " + directory.error().description());
    return std::nullopt;
  }
  if (auto made = ensurePrivateDirectory(*directory, 0700); !made) {
    logLine(kTraceStoreTag, "failed to open database: " + made.error().description());
    return std::nullopt;
  }
  return *directory;
}

std::string fileName(const std::string& sessionID) { return "halcyte-trace-" + sessionID + ".sqlite"; }

}  // namespace

// Only computes the path; privateDirectory() is what creates it.
Result<fs::path, SystemError> TraceStore::defaultDirectory() {
  auto runtime = runtimeDirectory();
  if (!runtime) return fail(runtime.error());
  return *runtime / "traces";
}

TraceStore::TraceStore(std::string sessionID, bool inMemory)
    : sessionID_(std::move(sessionID)), inMemory_(inMemory) {
  if (!inMemory_) directory_ = privateDirectory(defaultDirectory(), sessionID_);
  if (directory_) databaseURL_ = *directory_ / fileName(sessionID_);
  // Called even when no directory could be made; open() then returns at once and the store stays
  // closed.
  open();
}

TraceStore::TraceStore(std::string sessionID, bool inMemory, fs::path directory)
    : sessionID_(std::move(sessionID)), inMemory_(inMemory) {
  if (!inMemory_) directory_ = privateDirectory(directory, sessionID_);
  // An in-memory store gets a path here too, though no file is made for it.
  if (directory_ || inMemory_) databaseURL_ = directory / fileName(sessionID_);
  open();
}

// The session id becomes the file's stem, prefix included: "halcyte-trace-A.sqlite" gives
// "halcyte-trace-A", not "A".
TraceStore::TraceStore(Borrowed, const fs::path& databaseFile)
    : sessionID_(databaseFile.stem().string()), inMemory_(false), borrowed_(true) {
  directory_ = databaseFile.parent_path();
  databaseURL_ = databaseFile;
  // Never made here: a reader of a file that is gone finds nothing.
  std::error_code error;
  if (fs::is_regular_file(databaseFile, error)) open();
}

std::unique_ptr<TraceStore> TraceStore::reader(const fs::path& databaseFile) {
  return std::unique_ptr<TraceStore>(new TraceStore(Borrowed{}, databaseFile));
}

TraceStore::~TraceStore() {
  // The connection closes before its files go, so SQLite is finished with the database and its
  // "-wal" and "-shm" files when they are removed.
  close();
  if (!borrowed_) deleteFiles();
}

void TraceStore::logFailure(std::string_view what, const SQLiteError& error) {
  if (traceDebug()) logLine(kTraceStoreTag, std::string(what) + " (" + std::to_string(error.code) + "): " + error.message);
}

// Turns a failure into a log line and an empty optional, so callers need only test for a
// statement.
std::optional<SQLiteStatement> TraceStore::prepare(std::string_view sql) {
  auto statement = db_.prepare(sql);
  if (!statement) {
    logFailure("prepare error", statement.error());
    return std::nullopt;
  }
  return std::move(statement).value();
}

void TraceStore::open() {
  if (!inMemory_ && !directory_) return;  // already logged
  auto opened = inMemory_ ? SQLiteDatabase::openInMemory() : SQLiteDatabase::open(databaseURL_, 0600);
  if (!opened) {
    // Always printed: the session's whole trace is lost without it.
    logLine(kTraceStoreTag, "failed to open database: " + std::to_string(opened.error().code) + " (" + opened.error().message +
                      ")");
    return;
  }
  db_ = std::move(opened).value();
  // A failure here is logged and opening goes on, leaving db_ valid. The schema must come before
  // the statements below, because SQLite cannot prepare a statement on a table that does not
  // exist.
  if (auto configured = db_.execute(trace_sql::kPragmas); !configured) logFailure("exec error", configured.error());
  if (auto schema = db_.execute(trace_sql::kSchema); !schema) logFailure("exec error", schema.error());

  statements_ = std::make_unique<Statements>();
  auto load = [&](SQLiteStatement& slot, const char* sql) {
    // On failure the slot keeps its default, invalid statement and the other slots still load.
    if (auto statement = prepare(sql)) slot = std::move(*statement);
  };
  load(statements_->insertEvent, trace_sql::kInsertEvent);
  load(statements_->insertHeader, trace_sql::kInsertHeader);
  load(statements_->insertBody, trace_sql::kInsertBody);
  load(statements_->insertForm, trace_sql::kInsertForm);
  load(statements_->deleteHeaders, trace_sql::kDeleteHeaders);
  load(statements_->deleteBodies, trace_sql::kDeleteBodies);
  load(statements_->deleteForms, trace_sql::kDeleteForms);
  load(statements_->loadHeaders, trace_sql::kLoadHeaders);
  load(statements_->loadBodies, trace_sql::kLoadBodies);
  load(statements_->loadForms, trace_sql::kLoadForms);
}

void TraceStore::close() {
  // Statements go first: SQLite does not fully close a connection while prepared statements on it
  // remain.
  statements_.reset();
  db_.close();
}

void TraceStore::deleteFiles() {
  // Without a directory databaseURL_ is empty, so there is nothing of this store's to remove.
  if (inMemory_ || !directory_) return;
  std::error_code ignored;  // a missing file is fine
  fs::remove(databaseURL_, ignored);
  // SQLite appends the suffix to the full name, "x.sqlite-wal", so this joins strings instead of
  // replacing the extension.
  fs::remove(fs::path(databaseURL_.string() + "-wal"), ignored);
  fs::remove(fs::path(databaseURL_.string() + "-shm"), ignored);
}

void TraceStore::insert(const TraceEvent& event) {
  if (!db_.valid()) return;
  // A host name set on the event wins over the one in its URL. The derived name goes only into the
  // row; the caller's event is unchanged.
  std::optional<std::string> hostname = event.hostname ? event.hostname : urlHost(event.url);
  auto transaction = SQLiteTransaction::begin(db_);
  if (!transaction) {
    logFailure("insert event failed", transaction.error());
    return;
  }
  if (!insertRows(event, hostname)) return;  // the transaction rolls back
  if (auto committed = transaction->commit(); !committed) logFailure("insert event failed", committed.error());
}

// Must run inside the caller's transaction: it stops at the first failure with some rows already
// written, and only the rollback removes them.
bool TraceStore::insertRows(const TraceEvent& event, const std::optional<std::string>& hostname) {
  Statements& s = *statements_;
  auto check = [&](Result<void, SQLiteError> result, const char* what) {
    if (!result) logFailure(what, result.error());
    return result.ok();
  };
  const std::string& id = event.id;
  // Clears what an earlier event with this id left in the child tables. Otherwise a replacement
  // without a body would still show the old one.
  if (!check(runBound(s.deleteHeaders, id), "insert event failed") ||
      !check(runBound(s.deleteBodies, id), "insert event failed") ||
      !check(runBound(s.deleteForms, id), "insert event failed"))
    return false;
  // The arguments follow the parameter order of kInsertEvent. Swapping two text values would raise
  // no error and store each in the other's column.
  if (!check(runBound(s.insertEvent, id, event.timestamp, event.method, event.url, hostname, event.statusCode,
                      event.duration, event.mimeType, event.initiator, event.tabId, event.errorText,
                      event.documentUrl, event.frameUrl, event.navType, event.redirectFrom),
             "insert event failed"))
    return false;
  auto insertHeaders = [&](const std::optional<TraceEvent::Headers>& headers, const char* direction) {
    // No headers counts as success, not as a failure that would roll back the event.
    if (!headers) return true;
    for (const auto& [name, value] : *headers) {
      if (!check(runBound(s.insertHeader, id, direction, name, value), "insert header failed")) return false;
    }
    return true;
  };
  if (!insertHeaders(event.requestHeaders, trace_sql::kRequest) ||
      !insertHeaders(event.responseHeaders, trace_sql::kResponse))
    return false;
  // Tests presence, not length: an empty body still gets a row, so it stays distinct from no body.
  if (event.postData &&
      !check(runBound(s.insertBody, id, trace_sql::kRequest, *event.postData, std::int64_t{0}), "insert body failed"))
    return false;
  if (event.responseBody &&
      !check(runBound(s.insertBody, id, trace_sql::kResponse, *event.responseBody,
                      std::int64_t{event.responseBodyTruncated.value_or(false) ? 1 : 0}),
             "insert body failed"))
    return false;
  if (event.formFields) {
    for (const auto& field : *event.formFields) {
      if (!check(runBound(s.insertForm, id, field.name, field.type, field.value), "insert form field failed"))
        return false;
    }
  }
  return true;
}

// Closing also discards the prepared statements, which belong to the old connection; open() makes
// new ones. For an in-memory store closing alone drops the data. If opening again fails, the store
// stays closed and ignores later inserts.
void TraceStore::destroy() {
  if (borrowed_) return;
  close();
  deleteFiles();
  open();
}

// Holds the whole trace in memory twice over for a while, as events and as text.
std::string TraceStore::exportAsJSON() { return encodeTraceEvents(queryEvents(TraceFilter::all)); }

void TraceStore::exportDatabase(const fs::path& destination) {
  if (inMemory_) throw TraceStoreError(TraceStoreError::Code::inMemoryStore, destination, EACCES);
  if (borrowed_) return exportSnapshot(destination);
  if (db_.valid()) {
    // Recent commits may still be only in the "-wal" file, which the copy below does not include.
    // The checkpoint moves them into the main file first.
    if (auto checkpointed = db_.checkpointFull(); !checkpointed)
      throw TraceStoreError(TraceStoreError::Code::checkpointFailed, destination, EIO,
                            checkpointed.error().description());
  }
  std::error_code error;
  fs::copy_file(databaseURL_, destination, fs::copy_options::none, error);
  if (error) {
    // copy_file refuses an existing destination before creating anything;
    // any later failure leaves a partial copy of ours, which goes.
    if (error != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(destination, ignored);
    }
    throw TraceStoreError(TraceStoreError::Code::copyFailed, destination, error.value(), error.message());
  }
}

// The owner may commit while a reader exports, and a checkpoint of its
// commits would change the file under a plain copy: a reader writes a
// snapshot of one read transaction instead.
void TraceStore::exportSnapshot(const fs::path& destination) {
  auto failed = [&](int code, std::string detail) {
    return TraceStoreError(TraceStoreError::Code::copyFailed, destination, code, std::move(detail));
  };
  if (!db_.valid()) throw failed(ENOENT, "the recording's database is gone");
  // Made here, private and only when absent; SQLite fills the empty file.
  UniqueFd made(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // An existing destination ends here with EEXIST, before the clean-up below, so a file that was
  // already there is not removed.
  if (!made) throw failed(errno, std::strerror(errno));
  // Closed before SQLite opens the same path: closing any descriptor of a file drops all POSIX
  // locks the process holds on it, which would include SQLite's.
  made.reset();
  // Wrapped in a lambda so that a failed prepare, bind or run reaches the one clean-up below.
  auto written = [&]() -> Result<void, SQLiteError> {
    auto statement = db_.prepare(trace_sql::kSnapshotInto);
    if (!statement) return fail(statement.error());
    // Bound as a parameter, so a quote in the path needs no escaping.
    if (auto bound = statement->bindText(1, destination.string()); !bound) return bound;
    return statement->run();
  }();
  if (!written) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    throw failed(EIO, written.error().message);
  }
}

}  // namespace halcyte
