#include "Platform/vm/vsock_device.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <vector>

#include "testing/test_support.h"

namespace halcyte {
namespace {

std::pair<UniqueFd, UniqueFd> unixStreamPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// With vhost-vsock every guest reaches the same host listener: a connection
// must reach the listener of the VM whose CID it came from, and nobody else.
// (The AF_VSOCK acceptors feed route(); this host may have no vsock at all.)
TEST(VsockMultiplexer, RoutesEachConnectionByItsPeerCIDAndRefusesTheRest) {
  WorkerPool pool(1);
  testing::TempDir locks;
  VsockMultiplexer multiplexer(pool, locks.path());
  VsockCID first = multiplexer.allocateCID(), second = multiplexer.allocateCID();
  EXPECT_GE(first, 3u);
  EXPECT_NE(first, second);

  std::atomic<int> firstCalls{0}, secondCalls{0};
  UniqueFd received;
  if (!multiplexer.addListener(first, 5000, [&](UniqueFd fd) { ++firstCalls; received = std::move(fd); }))
    GTEST_SKIP() << "this host cannot open AF_VSOCK listeners";
  ASSERT_TRUE(multiplexer.addListener(second, 5810, [&](UniqueFd) { ++secondCalls; }));

  auto [mine, mineGuest] = unixStreamPair();
  multiplexer.route(5000, first, std::move(mine));
  EXPECT_EQ(firstCalls.load(), 1);
  ASSERT_TRUE(received);

  // The second VM's guest on port 5000: closed at once, never handed over.
  auto [theirs, theirsGuest] = unixStreamPair();
  multiplexer.route(5000, second, std::move(theirs));
  char byte;
  EXPECT_EQ(::read(theirsGuest.get(), &byte, 1), 0);
  EXPECT_EQ(firstCalls.load(), 1);
  EXPECT_EQ(secondCalls.load(), 0);

  multiplexer.removeListener(first, 5000);
  auto [late, lateGuest] = unixStreamPair();
  multiplexer.route(5000, first, std::move(late));
  EXPECT_EQ(firstCalls.load(), 1);
  multiplexer.removeListener(second, 5810);
  multiplexer.releaseCID(first);
  EXPECT_EQ(multiplexer.allocateCID(), first);
}

// The application and a command-line runner start VMs at the same moment:
// their CIDs never meet, and a process that ends frees its CIDs.
TEST(VsockMultiplexer, ProcessesChoosingCIDsAtOnceNeverShareOne) {
  testing::TempDir locks;
  constexpr int kProcesses = 3, kEach = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  std::vector<int> results;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) _exit(2);  // all start when the parent closes the pipe
      WorkerPool pool(1);
      VsockMultiplexer multiplexer(pool, locks.path());
      std::string list;
      for (int n = 0; n < kEach; ++n) list += std::to_string(multiplexer.allocateCID()) + " ";
      (void)!::write(out[1], list.data(), list.size());
      ::close(out[1]);
      ::pause();  // holds its CIDs until killed
      _exit(0);
    }
    ::close(out[1]);
    children.push_back(child);
    results.push_back(out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);

  std::multiset<VsockCID> all;
  for (int fd : results) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::istringstream words(text);
    for (VsockCID cid; words >> cid;) all.insert(cid);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProcesses * kEach));
  for (VsockCID cid : all) EXPECT_EQ(all.count(cid), 1u) << "CID " << cid << " given twice";

  WorkerPool pool(1);
  VsockMultiplexer mine(pool, locks.path());
  EXPECT_FALSE(all.count(mine.allocateCID()));
  for (pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(mine.allocateCID(), 3u);
}

}  // namespace
}  // namespace halcyte
