#include "Platform/vm/vsock_device.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace halcyte {
namespace {

std::pair<UniqueFd, UniqueFd> streamPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// With vhost-vsock every guest reaches the same host listener: a connection
// must reach the listener of the VM whose CID it came from, and nobody else.
// (The AF_VSOCK acceptors feed route(); this host may have no vsock at all.)
TEST(VsockMultiplexer, RoutesEachConnectionByItsPeerCIDAndRefusesTheRest) {
  WorkerPool pool(1);
  VsockMultiplexer multiplexer(pool);
  VsockCID first = multiplexer.allocateCID(), second = multiplexer.allocateCID();
  EXPECT_GE(first, 3u);
  EXPECT_NE(first, second);

  std::atomic<int> firstCalls{0}, secondCalls{0};
  UniqueFd received;
  if (!multiplexer.addListener(first, 5000, [&](UniqueFd fd) { ++firstCalls; received = std::move(fd); }))
    GTEST_SKIP() << "this host cannot open AF_VSOCK listeners";
  ASSERT_TRUE(multiplexer.addListener(second, 5810, [&](UniqueFd) { ++secondCalls; }));

  auto [mine, mineGuest] = streamPair();
  multiplexer.route(5000, first, std::move(mine));
  EXPECT_EQ(firstCalls.load(), 1);
  ASSERT_TRUE(received);

  // The second VM's guest on port 5000: closed at once, never handed over.
  auto [theirs, theirsGuest] = streamPair();
  multiplexer.route(5000, second, std::move(theirs));
  char byte;
  EXPECT_EQ(::read(theirsGuest.get(), &byte, 1), 0);
  EXPECT_EQ(firstCalls.load(), 1);
  EXPECT_EQ(secondCalls.load(), 0);

  multiplexer.removeListener(first, 5000);
  auto [late, lateGuest] = streamPair();
  multiplexer.route(5000, first, std::move(late));
  EXPECT_EQ(firstCalls.load(), 1);
  multiplexer.removeListener(second, 5810);
  multiplexer.releaseCID(first);
  EXPECT_EQ(multiplexer.allocateCID(), first);
}

}  // namespace
}  // namespace halcyte
