#pragma once

// The trace database's SQL: schema, pragmas and the fixed statements. Values
// are always bound parameters; nothing from outside is ever part of this text.

namespace halcyte::trace_sql {

// Write-ahead logging with normal syncing (one commit per event stays cheap),
// about 8,000 KiB of page cache, temporary tables in memory, up to 64 MiB of
// memory-mapped I/O.
inline constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 67108864;";

inline constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " id TEXT PRIMARY KEY, timestamp REAL NOT NULL, method TEXT NOT NULL, url TEXT NOT NULL,"
    " hostname TEXT, status_code INTEGER, duration REAL, mime_type TEXT, initiator TEXT, tab_id INTEGER,"
    " error_text TEXT, document_url TEXT, frame_url TEXT, nav_type TEXT, redirect_from TEXT);"
    "CREATE TABLE IF NOT EXISTS headers ("
    " event_id TEXT NOT NULL, direction TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bodies ("
    " event_id TEXT NOT NULL, direction TEXT NOT NULL, content TEXT, truncated INTEGER DEFAULT 0,"
    " PRIMARY KEY (event_id, direction));"
    "CREATE TABLE IF NOT EXISTS form_snapshots ("
    " event_id TEXT NOT NULL, field_name TEXT NOT NULL, field_type TEXT, field_value TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_events_hostname ON events(hostname);"
    "CREATE INDEX IF NOT EXISTS idx_events_tab_id ON events(tab_id);"
    "CREATE INDEX IF NOT EXISTS idx_events_document_url ON events(document_url);"
    "CREATE INDEX IF NOT EXISTS idx_headers_event_id ON headers(event_id);"
    "CREATE INDEX IF NOT EXISTS idx_bodies_event_id ON bodies(event_id);"
    "CREATE INDEX IF NOT EXISTS idx_form_event_id ON form_snapshots(event_id);";

inline constexpr const char* kInsertEvent =
    "INSERT OR REPLACE INTO events (id, timestamp, method, url, hostname, status_code, duration, mime_type,"
    " initiator, tab_id, error_text, document_url, frame_url, nav_type, redirect_from)"
    " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr const char* kInsertHeader =
    "INSERT INTO headers (event_id, direction, name, value) VALUES (?,?,?,?)";
inline constexpr const char* kInsertBody =
    "INSERT OR REPLACE INTO bodies (event_id, direction, content, truncated) VALUES (?,?,?,?)";
inline constexpr const char* kInsertForm =
    "INSERT INTO form_snapshots (event_id, field_name, field_type, field_value) VALUES (?,?,?,?)";
// A re-sent event replaces its earlier rows in every table.
inline constexpr const char* kDeleteHeaders = "DELETE FROM headers WHERE event_id = ?";
inline constexpr const char* kDeleteBodies = "DELETE FROM bodies WHERE event_id = ?";
inline constexpr const char* kDeleteForms = "DELETE FROM form_snapshots WHERE event_id = ?";

// The fifteen event columns of a query row, in table order.
inline constexpr const char* kSelectEventColumns =
    "SELECT e.id, e.timestamp, e.method, e.url, e.hostname, e.status_code, e.duration, e.mime_type,"
    " e.initiator, e.tab_id, e.error_text, e.document_url, e.frame_url, e.nav_type, e.redirect_from";
// Rows of one event come in insertion order through the event_id indexes.
inline constexpr const char* kLoadHeaders = "SELECT direction, name, value FROM headers WHERE event_id = ?";
inline constexpr const char* kLoadBodies = "SELECT direction, content, truncated FROM bodies WHERE event_id = ?";
inline constexpr const char* kLoadForms =
    "SELECT field_name, field_type, field_value FROM form_snapshots WHERE event_id = ?";
// Writes a consistent copy of the database into an empty file.
inline constexpr const char* kSnapshotInto = "VACUUM INTO ?";
inline constexpr const char* kFirstTimestamp = "SELECT MIN(timestamp) FROM events";
inline constexpr const char* kDistinctHostnames =
    "SELECT DISTINCT hostname FROM events WHERE hostname IS NOT NULL ORDER BY hostname";

inline constexpr const char* kRequest = "request";
inline constexpr const char* kResponse = "response";

}  // namespace halcyte::trace_sql
