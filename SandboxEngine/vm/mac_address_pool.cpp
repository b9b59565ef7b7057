#include "SandboxEngine/vm/mac_address_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/crypto/random.h"

namespace halcyte {
namespace fs = std::filesystem;
namespace {

// The start time of a process (field 22 of /proc/<pid>/stat), which tells a
// live lease holder from a later process that reused its PID.
std::optional<unsigned long long> processStartTime(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  return std::strtoull(stat->c_str() + at, nullptr, 10);
}

struct Lease {
  pid_t pid = 0;
  unsigned long long started = 0;
  bool operator==(const Lease&) const = default;
};

bool alive(const Lease& lease) {
  if (::kill(lease.pid, 0) != 0 && errno == ESRCH) return false;
  auto started = processStartTime(lease.pid);
  return !started || *started == lease.started;
}

// Read afresh each time: a forked child is a holder of its own.
Lease ownLease() { return Lease{::getpid(), processStartTime(::getpid()).value_or(0)}; }

}  // namespace

struct MACAddressPool::State {
  std::vector<std::string> addresses;
  std::map<std::string, Lease> leases;  // address -> holder
};

// Holds the cross-process lock for the life of one operation.
class MACAddressPool::FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_ = -1;
};

MACAddressPool::MACAddressPool(fs::path directory)
    : directory_(std::move(directory)),
      file_(directory_ / "mac-pool.json"),
      leasesFile_(directory_ / "mac-pool.leases.json"),
      lockFile_(directory_ / "mac-pool.lock") {}

MACAddressPool& MACAddressPool::shared() {
  static MACAddressPool* pool = new MACAddressPool(storageRoot());
  return *pool;
}

std::string MACAddressPool::generateAddress() {
  unsigned char octets[5];
  fillRandomBytes(octets, sizeof octets);
  char text[18];
  std::snprintf(text, sizeof text, "02:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2], octets[3],
                octets[4]);
  return text;
}

MACAddressPool::State MACAddressPool::load() const {
  State state;
  // A missing or unreadable pool file counts as empty; it is rewritten by the next new address.
  if (auto text = readFile(file_)) {
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_array() && std::all_of(json.begin(), json.end(), [](auto& v) { return v.is_string(); }))
      state.addresses = json.get<std::vector<std::string>>();
  }
  if (auto text = readFile(leasesFile_)) {
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_object()) {
      for (auto it = json.begin(); it != json.end(); ++it) {
        auto& v = it.value();
        if (!v.is_object() || !v.contains("pid") || !v["pid"].is_number_integer()) continue;
        Lease lease{v["pid"].get<pid_t>(), v.value("started", 0ull)};
        if (alive(lease)) state.leases[it.key()] = lease;
      }
    }
  }
  // The files may be stale or unwritable; what this process holds stays held.
  for (auto& mac : held_) {
    if (!state.leases.count(mac)) state.leases[mac] = ownLease();
    if (std::find(state.addresses.begin(), state.addresses.end(), mac) == state.addresses.end())
      state.addresses.push_back(mac);
  }
  return state;
}

void MACAddressPool::save(const State& state) const {
  std::error_code ec;
  fs::create_directories(directory_, ec);
  // The pool file keeps its plain form: one compact JSON array of strings.
  if (!writeFileAtomically(file_, nlohmann::json(state.addresses).dump(), 0600))
    logLine("MACPool", "could not write " + file_.string());
  nlohmann::json leases = nlohmann::json::object();
  for (auto& [mac, lease] : state.leases) leases[mac] = {{"pid", lease.pid}, {"started", lease.started}};
  if (!writeFileAtomically(leasesFile_, leases.dump(), 0600))
    logLine("MACPool", "could not write " + leasesFile_.string());
}

std::string MACAddressPool::usage(const State& state) {
  return " (" + std::to_string(state.leases.size()) + "/" + std::to_string(state.addresses.size()) + " in use)";
}

std::optional<std::string> MACAddressPool::claim() {
  std::lock_guard guard(mutex_);
  std::error_code ec;
  fs::create_directories(directory_, ec);
  FileLock lock(lockFile_);
  State state = load();
  for (auto& mac : state.addresses) {
    if (state.leases.count(mac)) continue;
    state.leases[mac] = ownLease();
    held_.insert(mac);
    save(state);
    logLine("MACPool", "claimed (reused): " + mac + usage(state));
    return mac;
  }
  if (state.addresses.size() >= kLimit) {
    logLine("MACPool", "ERROR: all " + std::to_string(kLimit) + " addresses in use \u2014 cannot create more VMs");
    return std::nullopt;
  }
  std::string mac = generateAddress();
  state.addresses.push_back(mac);
  state.leases[mac] = ownLease();
  held_.insert(mac);
  save(state);
  logLine("MACPool", "claimed (new): " + mac + usage(state));
  return mac;
}

std::optional<std::string> MACAddressPool::claimSpecific(const std::string& mac) {
  std::lock_guard guard(mutex_);
  std::error_code ec;
  fs::create_directories(directory_, ec);
  FileLock lock(lockFile_);
  State state = load();
  if (state.leases.count(mac)) {
    logLine("MACPool", "claimSpecific failed \u2014 " + mac + " already in use");
    return std::nullopt;
  }
  if (std::find(state.addresses.begin(), state.addresses.end(), mac) == state.addresses.end())
    state.addresses.push_back(mac);
  state.leases[mac] = ownLease();
  held_.insert(mac);
  save(state);
  logLine("MACPool", "claimSpecific: " + mac + usage(state));
  return mac;
}

void MACAddressPool::release(const std::string& mac) {
  std::lock_guard guard(mutex_);
  FileLock lock(lockFile_);
  State state = load();
  held_.erase(mac);
  auto it = state.leases.find(mac);
  if (it != state.leases.end() && it->second == ownLease()) {
    state.leases.erase(it);
    save(state);
  }
  logLine("MACPool", "released: " + mac + usage(state));
}

}  // namespace halcyte
