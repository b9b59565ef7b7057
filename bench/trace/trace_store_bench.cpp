// Trace store throughput against plain SQLite doing the same work with
// hand-written statements, in the same run: events stored per second (one
// transaction per event, write-ahead log) and queryEvents(all) over 10,000 and
// 100,000 events with headers. Prints each ratio (baseline time / store time;
// 1.0 means as fast as the baseline, the goal is at least 0.8).
//
//   trace_store_bench [--events N]   (N events for the insert rate, default 20000)

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SandboxEngine/trace/trace_store.h"

namespace {

using namespace halcyte;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The same index gives the same event on each run. For i = 35 this is a POST (35 % 5 is 0) with
// status 404 (35 % 7 is 0), duration 0.085 and tab 3. Baseline::insert dereferences the optional
// fields set here, so they have to stay set.
TraceEvent makeEvent(int i) {
  // Timestamps rise by a millisecond per index, so events are inserted in the order that ORDER BY
  // timestamp later returns them.
  TraceEvent event("event-" + std::to_string(i), 1780000000.0 + i * 0.001, i % 5 ? "GET" : "POST",
                   "https://host" + std::to_string(i % 40) + ".example.test/path/" + std::to_string(i) + "?q=1");
  event.statusCode = i % 7 ? 200 : 404;
  event.duration = 0.05 + (i % 100) * 0.001;
  event.mimeType = "text/html";
  event.tabId = i % 4;
  event.documentUrl = "https://example.test/";
  event.requestHeaders = TraceEvent::Headers{{"Accept", "text/html,application/xhtml+xml"},
                                             {"Accept-Language", "en-GB,en;q=0.9"},
                                             {"Cookie", "session=" + std::to_string(i)},
                                             {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
  event.responseHeaders = TraceEvent::Headers{{"Cache-Control", "no-store"},
                                              {"Content-Type", "text/html; charset=utf-8"},
                                              {"Server", "bench"}};
  return event;
}

// The hand-written baseline: the same schema, pragmas, per-event transaction
// and per-event loads, straight on the C interface with statements prepared
// once, and no replacement of earlier rows.
class Baseline {
 public:
  // The path must name a new file: the CREATE TABLE statements have no IF NOT EXISTS, and
  // sqlite3_exec stops at the first statement that fails.
  explicit Baseline(const fs::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // A negative cache_size counts in KiB, so this is about 8 MB of page cache; mmap_size is 64
    // MiB. With WAL and synchronous = NORMAL a commit does not wait for a disk sync, which
    // dominates the cost of one transaction per event.
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000;"
                 "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 67108864;"
                 "CREATE TABLE events (id TEXT PRIMARY KEY, timestamp REAL NOT NULL, method TEXT NOT NULL,"
                 " url TEXT NOT NULL, hostname TEXT, status_code INTEGER, duration REAL, mime_type TEXT,"
                 " initiator TEXT, tab_id INTEGER, error_text TEXT, document_url TEXT, frame_url TEXT,"
                 " nav_type TEXT, redirect_from TEXT);"
                 "CREATE TABLE headers (event_id TEXT NOT NULL, direction TEXT NOT NULL, name TEXT NOT NULL,"
                 " value TEXT NOT NULL);"
                 "CREATE TABLE bodies (event_id TEXT NOT NULL, direction TEXT NOT NULL, content TEXT,"
                 " truncated INTEGER DEFAULT 0, PRIMARY KEY (event_id, direction));"
                 "CREATE TABLE form_snapshots (event_id TEXT NOT NULL, field_name TEXT NOT NULL, field_type TEXT,"
                 " field_value TEXT);"
                 "CREATE INDEX idx_events_timestamp ON events(timestamp);"
                 "CREATE INDEX idx_events_hostname ON events(hostname);"
                 "CREATE INDEX idx_events_tab_id ON events(tab_id);"
                 "CREATE INDEX idx_events_document_url ON events(document_url);"
                 "CREATE INDEX idx_headers_event_id ON headers(event_id);"
                 "CREATE INDEX idx_bodies_event_id ON bodies(event_id);"
                 "CREATE INDEX idx_form_event_id ON form_snapshots(event_id);",
                 nullptr, nullptr, nullptr);
    // Preparing has to come after the schema exists, since SQLite resolves table and column names
    // here. The 15 placeholders follow the column order of CREATE TABLE. Only the event row is
    // replaced on a repeated id, while headers are just added, so ids must be unique.
    prepare(&insertEvent_, "INSERT OR REPLACE INTO events VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    prepare(&insertHeader_, "INSERT INTO headers (event_id, direction, name, value) VALUES (?,?,?,?)");
    // queryAll reads these columns by position, so a change of order here must be made there too.
    prepare(&selectEvents_,
            "SELECT id, timestamp, method, url, hostname, status_code, duration, mime_type, initiator, tab_id,"
            " error_text, document_url, frame_url, nav_type, redirect_from FROM events ORDER BY timestamp");
    prepare(&selectHeaders_, "SELECT direction, name, value FROM headers WHERE event_id = ?");
    prepare(&selectBodies_, "SELECT direction, content, truncated FROM bodies WHERE event_id = ?");
    prepare(&selectForms_, "SELECT field_name, field_type, field_value FROM form_snapshots WHERE event_id = ?");
  }
  ~Baseline() {
    // Statements go before the connection, because sqlite3_close refuses to close while any is
    // still open. Finalizing a null pointer does nothing.
    for (sqlite3_stmt* s : {insertEvent_, insertHeader_, selectEvents_, selectHeaders_, selectBodies_, selectForms_})
      sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Writes one event row and its headers; bodies and form fields are not stored. Status, duration,
  // MIME type, tab, document URL and both header maps must hold values, as they are dereferenced
  // unchecked.
  void insert(const TraceEvent& e, const std::string& host) {
    // One explicit transaction covers the event row and its headers. For an event from makeEvent
    // that is 1 + 4 + 3 = 8 inserts and one commit; without it each insert would commit by itself.
    sqlite3_exec(db_, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    // A statement that has been stepped must be reset before it takes new bindings. Doing it ahead
    // of each use works for the first call as well.
    sqlite3_reset(insertEvent_);
    text(insertEvent_, 1, e.id);
    sqlite3_bind_double(insertEvent_, 2, e.timestamp);
    text(insertEvent_, 3, e.method);
    text(insertEvent_, 4, e.url);
    text(insertEvent_, 5, host);
    sqlite3_bind_int64(insertEvent_, 6, *e.statusCode);
    sqlite3_bind_double(insertEvent_, 7, *e.duration);
    text(insertEvent_, 8, *e.mimeType);
    // Parameters 9, 11 and 13 to 15 are columns that makeEvent leaves unset.
    sqlite3_bind_null(insertEvent_, 9);
    sqlite3_bind_int64(insertEvent_, 10, *e.tabId);
    sqlite3_bind_null(insertEvent_, 11);
    text(insertEvent_, 12, *e.documentUrl);
    for (int i = 13; i <= 15; ++i) sqlite3_bind_null(insertEvent_, i);
    sqlite3_step(insertEvent_);
    auto headers = [&](const TraceEvent::Headers& map, const char* direction) {
      for (const auto& [name, value] : map) {
        sqlite3_reset(insertHeader_);
        text(insertHeader_, 1, e.id);
        // The direction is a string literal that outlives the step, so SQLite may use it without
        // copying.
        sqlite3_bind_text(insertHeader_, 2, direction, -1, SQLITE_STATIC);
        text(insertHeader_, 3, name);
        text(insertHeader_, 4, value);
        sqlite3_step(insertHeader_);
      }
    };
    headers(*e.requestHeaders, "request");
    headers(*e.responseHeaders, "response");
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

  // Plain rows rebuilt like the store's records, without the wrapper.
  struct Row {
    std::string id, method, url;
    double timestamp;
    // column() turns NULL into an empty string, so after queryAll these always hold a value, even
    // for a NULL column.
    std::optional<std::string> hostname, mimeType, documentUrl;
    std::optional<std::int64_t> statusCode, tabId;
    std::optional<double> duration;
    std::map<std::string, std::string> request, response;
  };
  // Loads the events first, then runs three lookups for each one: 10,000 events take 1 + 30,000
  // statement runs.
  std::vector<Row> queryAll() {
    std::vector<Row> rows;
    sqlite3_reset(selectEvents_);
    // The loop ends on an error just as it does after the last row; query() notices a short result
    // by its count.
    while (sqlite3_step(selectEvents_) == SQLITE_ROW) {
      Row row;
      row.id = column(selectEvents_, 0);
      row.timestamp = sqlite3_column_double(selectEvents_, 1);
      row.method = column(selectEvents_, 2);
      row.url = column(selectEvents_, 3);
      row.hostname = column(selectEvents_, 4);
      row.statusCode = sqlite3_column_int64(selectEvents_, 5);
      row.duration = sqlite3_column_double(selectEvents_, 6);
      row.mimeType = column(selectEvents_, 7);
      // Columns 8, 10 and 12 to 14 are selected but not copied, as insert binds them to NULL.
      row.tabId = sqlite3_column_int64(selectEvents_, 9);
      row.documentUrl = column(selectEvents_, 11);
      rows.push_back(std::move(row));
    }
    for (auto& row : rows) {
      sqlite3_reset(selectHeaders_);
      text(selectHeaders_, 1, row.id);
      while (sqlite3_step(selectHeaders_) == SQLITE_ROW) {
        // Each header row goes to one of the two maps by its direction; if a name repeats within a
        // direction, the last value read wins.
        auto& map = column(selectHeaders_, 0) == "request" ? row.request : row.response;
        map[column(selectHeaders_, 1)] = column(selectHeaders_, 2);
      }
      // insert leaves both tables empty, so these loops find no rows, but each lookup still costs
      // an index search per event.
      for (sqlite3_stmt* s : {selectBodies_, selectForms_}) {
        sqlite3_reset(s);
        text(s, 1, row.id);
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
      }
    }
    return rows;
  }

 private:
  void prepare(sqlite3_stmt** statement, const char* sql) { sqlite3_prepare_v2(db_, sql, -1, statement, nullptr); }
  // Parameter numbers start at 1, whereas column() counts from 0. SQLITE_TRANSIENT makes SQLite
  // copy the bytes, so the string may be gone before the step.
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static std::string column(sqlite3_stmt* s, int i) {
    // The text is fetched before its length, so that sqlite3_column_bytes gives the size of the
    // UTF-8 form. The pointer lasts only until the next step or reset, hence the copy.
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i)) : std::string();
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *insertEvent_ = nullptr, *insertHeader_ = nullptr, *selectEvents_ = nullptr,
               *selectHeaders_ = nullptr, *selectBodies_ = nullptr, *selectForms_ = nullptr;
};

// Both are seconds for the whole job, not for one event.
struct Timing {
  double store;
  double baseline;
};

// `scale` is how many units the timed job did. With 20,000 events, 2.0 s for the store and 1.6 s
// for the baseline, it prints 10000.0 and 12500.0 events/s and a ratio of 0.80.
void report(const char* what, Timing t, const char* unit, double scale) {
  std::printf("[bench] %-44s store %10.1f %s  baseline %10.1f %s  ratio %.2f\n", what, scale / t.store, unit,
              scale / t.baseline, unit, t.baseline / t.store);
}

// Fills a fresh store and baseline with `count` events; returns the time each took.
Timing fill(TraceStore& store, Baseline& baseline, const std::vector<TraceEvent>& events) {
  Timing t{};
  auto start = Clock::now();
  for (const auto& e : events) store.insert(e);
  t.store = secondsSince(start);
  start = Clock::now();
  for (const auto& e : events) baseline.insert(e, e.url.substr(8, e.url.find('/', 8) - 8));
  t.baseline = secondsSince(start);
  return t;
}

// Best of three runs, the store and the baseline alternating.
Timing query(TraceStore& store, Baseline& baseline, std::size_t expected) {
  // The start values only need to exceed any real run, so that the first one replaces them.
  Timing best{1e9, 1e9};
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    auto events = store.queryEvents(TraceFilter::all);
    best.store = std::min(best.store, secondsSince(start));
    start = Clock::now();
    auto rows = baseline.queryAll();
    best.baseline = std::min(best.baseline, secondsSince(start));
    // A query that returned too few rows would look fast, so a wrong count ends the bench instead
    // of giving a figure. Both results live until the end of the run, which keeps freeing them out
    // of the timings.
    if (events.size() != expected || rows.size() != expected) {
      std::fprintf(stderr, "[bench] wrong row count: %zu / %zu, expected %zu\n", events.size(), rows.size(), expected);
      std::exit(1);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int insertCount = 20000;
  // Stopping one short of argc keeps argv[i + 1] a real argument; a trailing --events without a
  // number is ignored. Zero or text that is not a number becomes 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) insertCount = std::max(1, std::atoi(argv[i + 1]));
  }
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/hx-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path dir = pattern;

  {
    // The events are built before any clock starts. The enclosing block destroys the store and the
    // baseline before the query rounds begin.
    std::vector<TraceEvent> events;
    for (int i = 0; i < insertCount; ++i) events.push_back(makeEvent(i));
    TraceStore store("insert", false, dir / "store");
    Baseline baseline(dir / "baseline-insert.sqlite");
    Timing t = fill(store, baseline, events);
    report(("insert, " + std::to_string(insertCount) + " events").c_str(), t, "events/s", insertCount);
  }
  for (int count : {10000, 100000}) {
    std::vector<TraceEvent> events;
    for (int i = 0; i < count; ++i) events.push_back(makeEvent(i));
    TraceStore store("query-" + std::to_string(count), false, dir / "store");
    Baseline baseline(dir / ("baseline-" + std::to_string(count) + ".sqlite"));
    // Only loads the data; the insert times are dropped here.
    fill(store, baseline, events);
    Timing t = query(store, baseline, count);
    // One whole query is the unit, so a query of 0.5 s prints as 2.0 queries/s.
    report(("queryEvents(all), " + std::to_string(count) + " events").c_str(), t, "queries/s", 1);
  }
  // By now the blocks above have ended and closed the baseline databases, so their files can be
  // deleted.
  fs::remove_all(dir);
  return 0;
}
