/*
 * Keeps MAC-to-address leases in SQLite, limited to the most recently written rows. open() creates
 * the folder, the database and the table before the constructor prepares the lookup, write and
 * prune statements, which need the table to exist. ip(), record() and all() hold the same lock,
 * because they share one connection and the prepared statements carry bindings and a cursor
 * between calls. A statement that could not be prepared stays null, and its work is skipped
 * without an error.
 */
#include "SandboxEngine/network/dhcp_lease_store.h"

#include <sqlite3.h>

#include <chrono>

namespace halcyte {

namespace {

// With the MAC as primary key there is one row for each MAC, so INSERT OR REPLACE overwrites the
// earlier lease.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS leases (\n"
    "    mac INTEGER PRIMARY KEY,\n"
    "    ip INTEGER NOT NULL,\n"
    "    updated_at REAL NOT NULL\n"
    ");";

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return statement;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<DHCPLeaseStore> DHCPLeaseStore::open(const std::filesystem::path& file, int capacity) {
  std::error_code ignored;
  // An error here is ignored, since a missing folder makes the open below fail anyway.
  std::filesystem::create_directories(file.parent_path(), ignored);
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
  // At least 1: a LIMIT of 0 would make the prune delete every row, and a negative one means no
  // limit in SQLite.
  return std::unique_ptr<DHCPLeaseStore>(new DHCPLeaseStore(db, capacity < 1 ? 1 : capacity));
}

DHCPLeaseStore::DHCPLeaseStore(sqlite3* db, int capacity) : db_(db), capacity_(capacity) {
  select_ = prepare(db_, "SELECT ip FROM leases WHERE mac = ?");
  upsert_ = prepare(db_, "INSERT OR REPLACE INTO leases (mac, ip, updated_at) VALUES (?, ?, ?)");
  // The capacity is bound, not written into the statement.
  prune_ = prepare(db_, "DELETE FROM leases WHERE mac NOT IN (SELECT mac FROM leases ORDER BY updated_at DESC LIMIT ?)");
}

DHCPLeaseStore::~DHCPLeaseStore() {
  // Statements go before the connection, because sqlite3_close refuses to close while any are
  // open. Finalizing null does nothing.
  sqlite3_finalize(select_);
  sqlite3_finalize(upsert_);
  sqlite3_finalize(prune_);
  sqlite3_close(db_);
}

std::optional<std::uint32_t> DHCPLeaseStore::ip(std::uint64_t mac) {
  std::lock_guard guard(lock_);
  if (!select_) return std::nullopt;
  // Resetting first also clears up after an earlier lookup that found no row and returned without
  // a reset.
  sqlite3_reset(select_);
  sqlite3_clear_bindings(select_);
  sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(mac));
  if (sqlite3_step(select_) != SQLITE_ROW) return std::nullopt;
  auto value = static_cast<std::uint32_t>(sqlite3_column_int64(select_, 0) & 0xFFFFFFFF);
  sqlite3_reset(select_);
  return value;
}

void DHCPLeaseStore::record(std::uint64_t mac, std::uint32_t ip) {
  std::lock_guard guard(lock_);
  if (!upsert_) return;
  sqlite3_reset(upsert_);
  sqlite3_clear_bindings(upsert_);
  sqlite3_bind_int64(upsert_, 1, static_cast<sqlite3_int64>(mac));
  sqlite3_bind_int64(upsert_, 2, ip);
  // Recording a known MAC again renews its time and so protects it from the prune. With capacity
  // 2, a third MAC pushes out the row with the oldest time.
  sqlite3_bind_double(upsert_, 3, now());
  sqlite3_step(upsert_);
  sqlite3_reset(upsert_);
  if (prune_) {
    sqlite3_reset(prune_);
    sqlite3_bind_int(prune_, 1, capacity_);
    sqlite3_step(prune_);
    sqlite3_reset(prune_);
  }
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> DHCPLeaseStore::all() {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> rows;
  sqlite3_stmt* statement = prepare(db_, "SELECT mac, ip FROM leases ORDER BY ip");
  if (!statement) return rows;
  // Stops at the last row or at an error, so a failed read returns the rows gathered so far.
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.emplace_back(static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)),
                      static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1) & 0xFFFFFFFF));
  }
  sqlite3_finalize(statement);
  return rows;
}

}  // namespace halcyte
