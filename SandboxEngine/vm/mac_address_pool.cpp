#include "SandboxEngine/vm/mac_address_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/core/random.h"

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
  // 0 and negative values name process groups for kill(), which would
  // always answer; they are no process id, so the lease is stale.
  if (lease.pid <= 0) return false;
  if (::kill(lease.pid, 0) != 0 && errno == ESRCH) return false;
  auto started = processStartTime(lease.pid);
  return !started || *started == lease.started;
}

// "xx:xx:xx:xx:xx:xx" in hex digits. Anything else in the files is refused:
// the address ends up in the hypervisor's device options.
bool isAddress(const std::string& text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool separator = i % 3 == 2;
    if (separator ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// A damaged entry as it appears in the log, cut short.
std::string excerpt(const std::string& text) {
  if (text.size() <= 80) return text;
  std::size_t cut = 80;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return text.substr(0, cut) + "\u2026";
}

// One lease record, or none when it does not decode.
std::optional<Lease> decodeLease(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto pid = value.find("pid");
  if (pid == value.end() || !pid->is_number_integer()) return std::nullopt;
  auto started = value.find("started");
  if (started != value.end() && !started->is_number_unsigned()) return std::nullopt;
  // Out of the range of a process id: not a lease this pool wrote.
  if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() > std::numeric_limits<pid_t>::max()
                                : pid->get<std::int64_t>() < std::numeric_limits<pid_t>::min())
    return std::nullopt;
  return Lease{static_cast<pid_t>(pid->get<std::int64_t>()),
               started == value.end() ? 0ull : started->get<unsigned long long>()};
}

// Read afresh each time: a forked child is a holder of its own.
Lease ownLease() { return Lease{::getpid(), processStartTime(::getpid()).value_or(0)}; }

}  // namespace

struct MACAddressPool::State {
  std::vector<std::string> addresses;
  std::map<std::string, Lease> leases;  // address -> holder
  bool damaged = false;                 // a file held entries that did not decode; rewrite both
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
  // A missing pool file counts as empty; it is written with the next new address.
  if (auto text = readFile(file_)) {
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_array()) {
      logLine("MACPool", "ignoring " + file_.string() + ": not a list of addresses");
    } else {
      for (auto& value : json) {
        if (value.is_string() && isAddress(value.get<std::string>()) &&
            std::find(state.addresses.begin(), state.addresses.end(), value.get<std::string>()) ==
                state.addresses.end()) {
          state.addresses.push_back(value.get<std::string>());
        } else {
          logLine("MACPool", "dropping a damaged entry of " + file_.string() + ": " + excerpt(value.dump()));
          state.damaged = true;
        }
      }
    }
  }
  // Only leases of running holders are kept; a damaged file means no leases.
  if (auto text = readFile(leasesFile_)) {
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) {
      logLine("MACPool", "ignoring " + leasesFile_.string() + ": not a lease record");
      state.damaged = true;
    } else {
      for (auto it = json.begin(); it != json.end(); ++it) {
        auto lease = decodeLease(it.value());
        if (!lease || !isAddress(it.key())) {
          logLine("MACPool", "dropping a damaged lease of " + leasesFile_.string() + ": " + excerpt(it.key()));
          state.damaged = true;
          continue;
        }
        if (alive(*lease)) state.leases[it.key()] = *lease;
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
  if (!isAddress(mac)) {
    logLine("MACPool", "claimSpecific failed \u2014 " + excerpt(mac) + " is not a MAC address");
    return std::nullopt;
  }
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

void MACAddressPool::release(const std::string& mac) noexcept {
  // Called from destructors and the retirement task: a failure is logged, never thrown.
  try {
    std::lock_guard guard(mutex_);
    FileLock lock(lockFile_);
    State state = load();
    held_.erase(mac);
    auto it = state.leases.find(mac);
    bool mine = it != state.leases.end() && it->second == ownLease();
    if (mine) state.leases.erase(it);
    if (mine || state.damaged) save(state);
    logLine("MACPool", "released: " + mac + usage(state));
  } catch (const std::exception& error) {
    logLine("MACPool", "ERROR: release of " + mac + " failed: " + error.what());
  } catch (...) {
    logLine("MACPool", "ERROR: release of " + mac + " failed");
  }
}

}  // namespace halcyte
