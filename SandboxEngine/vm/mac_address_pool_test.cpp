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
