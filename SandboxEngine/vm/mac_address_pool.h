#pragma once

// Locally administered MAC addresses for the VMs of every process of this
// user. Addresses are generated once (at most kLimit), kept oldest first in
// mac-pool.json and reused; the oldest free one is handed out first.
//
// Several processes (the application and command-line runners) share the
// pool: every operation holds an flock on mac-pool.lock, and each claim is
// recorded as a lease of the claiming process in mac-pool.leases.json, so no
// two running VMs get the same address. Leases of processes that have ended
// are reclaimed. Damaged entries of either file are dropped with a log line
// and the file is rewritten. Thread-safe.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halcyte {

class MACAddressPool {
 public:
  static constexpr std::size_t kLimit = 32;

  // The pool in `directory` (mac-pool.json and its lock and lease files).
  explicit MACAddressPool(std::filesystem::path directory);

  // The pool of the default storage root.
  static MACAddressPool& shared();

  // An address for a new VM, or none when all kLimit addresses are in use.
  std::optional<std::string> claim();
  // Claims the given address; none when it is already claimed or is no MAC
  // address. Not bound by kLimit.
  std::optional<std::string> claimSpecific(const std::string& mac);
  // Returns an address this process claimed. Never throws: a failure is logged.
  void release(const std::string& mac) noexcept;

  const std::filesystem::path& fileURL() const { return file_; }

  // "02:xx:xx:xx:xx:xx" from the system's secure random source.
  static std::string generateAddress();

 private:
  struct State;
  class FileLock;
  State load() const;
  void save(const State& state) const;
  static std::string usage(const State& state);

  std::filesystem::path directory_;
  std::filesystem::path file_;
  std::filesystem::path leasesFile_;
  std::filesystem::path lockFile_;
  std::mutex mutex_;
  // What this process holds, also when the files cannot be written (guarded by mutex_).
  std::set<std::string> held_;
};

}  // namespace halcyte
