#include "SandboxEngine/vm/mac_address_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

std::vector<std::string> poolFile(const testing::TempDir& dir) {
  return nlohmann::json::parse(readFile(dir / "mac-pool.json").value()).get<std::vector<std::string>>();
}

TEST(MACAddressPool, GeneratesPersistsAndReusesTheOldestFreeAddress) {
  testing::TempDir dir;
  MACAddressPool pool(dir.path());
  LogCapture log;
  auto a = pool.claim();
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::regex_match(*a, std::regex("02(:[0-9a-f]{2}){5}")));
  EXPECT_TRUE(log.contains("[MACPool] claimed (new): " + *a + " (1/1 in use)"));
  EXPECT_EQ(readFile(dir / "mac-pool.json").value(), "[\"" + *a + "\"]");
  auto b = pool.claim();
  pool.release(*a);
  EXPECT_EQ(pool.claim(), a);  // oldest free first
  EXPECT_TRUE(log.contains("[MACPool] claimed (reused): " + *a + " (2/2 in use)"));
  EXPECT_EQ(pool.claimSpecific(*b), std::nullopt);
  EXPECT_TRUE(log.contains("[MACPool] claimSpecific failed \u2014 " + *b + " already in use"));
  EXPECT_EQ(poolFile(dir).size(), 2u);
}

TEST(MACAddressPool, StopsAtThirtyTwoAndHandsOutAReleasedAddress) {
  testing::TempDir dir;
  MACAddressPool pool(dir.path());
  std::vector<std::string> claimed;
  for (std::size_t i = 0; i < MACAddressPool::kLimit; ++i) claimed.push_back(pool.claim().value());
  LogCapture log;
  EXPECT_EQ(pool.claim(), std::nullopt);
  EXPECT_TRUE(log.contains("[MACPool] ERROR: all 32 addresses in use \u2014 cannot create more VMs"));
  pool.release(claimed[7]);
  EXPECT_EQ(pool.claim(), claimed[7]);
  EXPECT_EQ(pool.claimSpecific("02:00:00:00:00:01"), "02:00:00:00:00:01");  // beyond the limit
  EXPECT_EQ(poolFile(dir).size(), 33u);
}

// When the files cannot be written, the process still remembers what it holds:
// no second VM of this process gets an address already in use.
TEST(MACAddressPool, ClaimsHoldInMemoryWhenTheFilesCannotBeWritten) {
  testing::TempDir dir;
  MACAddressPool pool(dir.path());
  auto a = pool.claim();
  ASSERT_TRUE(a);
  pool.release(*a);
  // A directory in place of the lease file: every lease write now fails.
  std::filesystem::remove(dir / "mac-pool.leases.json");
  std::filesystem::create_directories(dir / "mac-pool.leases.json" / "blocked");
  auto first = pool.claim();
  auto second = pool.claim();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *a);
  EXPECT_NE(*second, *first);
  pool.release(*first);
  EXPECT_EQ(pool.claim(), first);
}

// A pool file that is not an array of strings counts as empty and is
// replaced by the next new address.
TEST(MACAddressPool, TreatsAnUnreadablePoolFileAsEmpty) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "mac-pool.json", "{\"not\": \"a list\"}"));
  MACAddressPool pool(dir.path());
  auto mac = pool.claim().value();
  EXPECT_EQ(poolFile(dir), std::vector<std::string>{mac});
}

// Hand-edited or half-written files: entries that do not decode are dropped
// with a log line and the files are rewritten; a live holder's lease
// survives; release never throws.
TEST(MACAddressPool, DropsDamagedEntriesAndKeepsWorking) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    MACAddressPool other(dir.path());
    std::string mac = other.claim().value_or("none");
    (void)!::write(ready[1], mac.data(), mac.size());
    ::pause();
    _exit(0);
  }
  struct Reaper {
    pid_t pid;
    void end() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Reaper() { end(); }
  } reaper{child};  // also when an assertion ends the test early
  char buffer[32] = {};
  ASSERT_EQ(::read(ready[0], buffer, 17), 17);
  const std::string held(buffer);

  auto leases = nlohmann::json::parse(readFile(dir / "mac-pool.leases.json").value());
  leases["02:00:00:00:00:0a"] = {{"pid", ::getpid()}, {"started", "yesterday"}};
  leases["02:00:00:00:00:0b"] = "not a lease";
  leases["02:00:00:00:00:0c"] = {{"pid", 1.5}, {"started", 0}};
  leases["02:00:00:00:00:0d"] = {{"pid", 1ll << 40}, {"started", 0}};
  leases["not an address"] = {{"pid", ::getpid()}, {"started", 0}};
  ASSERT_TRUE(writeFileAtomically(dir / "mac-pool.leases.json", leases.dump()));
  const nlohmann::json addresses = {held, "02:00:00:00:00:0a", 7, "02:00:00:00:00:0e,romfile=/etc/passwd", held};
  ASSERT_TRUE(writeFileAtomically(dir / "mac-pool.json", addresses.dump()));

  MACAddressPool pool(dir.path());
  LogCapture log;
  EXPECT_NO_THROW(pool.release("02:00:00:00:00:0a"));
  EXPECT_TRUE(log.contains("[MACPool] dropping a damaged lease of " + (dir / "mac-pool.leases.json").string() +
                           ": 02:00:00:00:00:0a"));
  EXPECT_TRUE(log.contains("[MACPool] dropping a damaged entry of " + (dir / "mac-pool.json").string() + ": 7"));
  auto rewritten = nlohmann::json::parse(readFile(dir / "mac-pool.leases.json").value());
  EXPECT_EQ(rewritten.size(), 1u);
  EXPECT_TRUE(rewritten.contains(held));
  EXPECT_EQ(poolFile(dir), (std::vector<std::string>{held, "02:00:00:00:00:0a"}));
  EXPECT_EQ(pool.claim(), "02:00:00:00:00:0a");  // the other process keeps its address

  // A file that does not decode at all: no leases, and the next write repairs it.
  reaper.end();
  ASSERT_TRUE(writeFileAtomically(dir / "mac-pool.leases.json", "{\"02:00:00:00:00:0a\": {\"pid\""));
  EXPECT_EQ(pool.claim(), held);
  EXPECT_TRUE(log.contains("[MACPool] ignoring " + (dir / "mac-pool.leases.json").string() + ": not a lease record"));
  EXPECT_TRUE(nlohmann::json::parse(readFile(dir / "mac-pool.leases.json").value()).is_object());
  EXPECT_EQ(pool.claimSpecific("02:00:00:00:00:0f,romfile=/etc/passwd"), std::nullopt);
  ::close(ready[0]);
  ::close(ready[1]);
}

// 0 and negative process ids name process groups, which kill() always
// reaches: such a lease is stale, not held for ever.
TEST(MACAddressPool, ReclaimsLeasesWithoutAValidProcessId) {
  for (int pid : {0, -1}) {
    testing::TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir / "mac-pool.json", R"(["02:00:00:00:00:01"])"));
    ASSERT_TRUE(writeFileAtomically(dir / "mac-pool.leases.json",
                                    R"({"02:00:00:00:00:01":{"pid":)" + std::to_string(pid) + R"(,"started":0}})"));
    MACAddressPool pool(dir.path());
    EXPECT_EQ(pool.claim(), "02:00:00:00:00:01") << "pid " << pid;
  }
}

// Concurrent claims from threads and from another process never hand out one
// address twice.
TEST(MACAddressPool, ThreadsAndProcessesNeverShareAnAddress) {
  testing::TempDir dir;
  MACAddressPool pool(dir.path());
  std::mutex mutex;
  std::set<std::string> held;
  bool duplicate = false;
  auto worker = [&] {
    for (int i = 0; i < 100; ++i) {
      auto mac = pool.claim();
      if (!mac) continue;
      {
        std::lock_guard lock(mutex);
        if (!held.insert(*mac).second) duplicate = true;
      }
      {
        std::lock_guard lock(mutex);
        held.erase(*mac);
      }
      pool.release(*mac);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(duplicate);

  // Another process holds five addresses; this one must not get any of them.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    MACAddressPool other(dir.path());
    std::string list;
    for (int i = 0; i < 5; ++i) list += other.claim().value_or("none") + "\n";
    (void)!::write(ready[1], list.data(), list.size());
    ::pause();
    _exit(0);
  }
  char buffer[512] = {};
  ASSERT_GT(::read(ready[0], buffer, sizeof buffer - 1), 0);
  std::set<std::string> childHeld;
  for (std::string line; auto c : std::string(buffer)) {
    if (c == '\n') {
      childHeld.insert(line);
      line.clear();
    } else {
      line += c;
    }
  }
  std::vector<std::string> mine;
  for (int i = 0; i < 5; ++i) {
    auto mac = pool.claim().value();
    EXPECT_FALSE(childHeld.count(mac)) << mac;
    mine.push_back(mac);
  }
  // Once the other process has ended its leases are stale and reclaimed.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (auto& mac : mine) pool.release(mac);
  std::set<std::string> after;
  for (int i = 0; i < 10; ++i) after.insert(pool.claim().value());
  for (auto& mac : childHeld) EXPECT_TRUE(after.count(mac)) << mac;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace halcyte
