#pragma once

// The optional DHCP lease database: one SQLite table `leases` (mac, ip,
// updated_at) that keeps the most recently written `capacity` rows, so that a
// VM's MAC finds its address again after a restart. Every statement is
// prepared once and bound; nothing from a guest ever becomes SQL text.
//
// Thread-safe: one lock serialises the connection, which is also opened in
// SQLite's serialized mode.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace halcyte {

class DHCPLeaseStore {
 public:
  // Opens or creates the database (and its folder); nothing when it cannot be opened.
  static std::unique_ptr<DHCPLeaseStore> open(const std::filesystem::path& file, int capacity);
  ~DHCPLeaseStore();
  DHCPLeaseStore(const DHCPLeaseStore&) = delete;
  DHCPLeaseStore& operator=(const DHCPLeaseStore&) = delete;

  std::optional<std::uint32_t> ip(std::uint64_t mac);
  // Writes the row with the current time, then prunes to the capacity.
  void record(std::uint64_t mac, std::uint32_t ip);
  // Every row as (mac, ip), ordered by address.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> all();

  int capacity() const { return capacity_; }

 private:
  DHCPLeaseStore(sqlite3* db, int capacity);

  std::mutex lock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* prune_ = nullptr;
  int capacity_;
};

}  // namespace halcyte
