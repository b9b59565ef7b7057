/*
 * Checks the queue's acceptance and merge rules, its number format, and draining into a real
 * socketpair. The first tests look at the queued text directly; the last one shrinks the socket
 * buffers so that drain() has to stop and resume.
 */
#include "SandboxEngine/bridges/pointer_wire_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <system_error>

#include "Platform/core/unique_fd.h"

namespace halcyte {
namespace {

// The length includes the line feed, so line(1025) is exactly the longest frame allowed.
std::string line(std::size_t length) { return std::string(length - 1, 'x') + "\n"; }

TEST(PointerWireQueue, FrameRulesAndCoalescing) {
  PointerWireQueue queue;
  EXPECT_TRUE(queue.enqueueFrame(line(1025), false));
  EXPECT_FALSE(queue.enqueueFrame(line(1026), false));
  EXPECT_FALSE(queue.enqueueFrame("", false));
  EXPECT_FALSE(queue.enqueueFrame("no line feed", false));

  queue.clear();
  EXPECT_TRUE(queue.enqueue(0.1, 0.1, 0, true));
  EXPECT_TRUE(queue.enqueue(0.2, 0.2, 0, true));
  ASSERT_EQ(queue.frameCount(), 1u) << "two motion frames leave the newer";
  EXPECT_EQ(queue.frame(0), "{\"x\":0.2,\"y\":0.2,\"buttons\":0}\n");
  // A button frame is not motion, so it is appended and also shields itself from the motion that
  // follows: three frames remain.
  EXPECT_TRUE(queue.enqueue(0.2, 0.2, 1, false));
  EXPECT_TRUE(queue.enqueue(0.3, 0.3, 1, true));
  EXPECT_EQ(queue.frameCount(), 3u) << "motion after a button frame is appended";

  queue.clear();
  // 255 button frames plus one motion frame reach the limit of 256 and leave motion at the tail,
  // which the merge check below needs.
  for (std::size_t i = 0; i < PointerWireQueue::kMaxFrames - 1; ++i) ASSERT_TRUE(queue.enqueue(0, 0, 1, false));
  EXPECT_TRUE(queue.enqueue(0.5, 0.5, 0, true));
  EXPECT_FALSE(queue.enqueue(0, 0, 1, false)) << "full";
  EXPECT_TRUE(queue.enqueue(0.7, 0.7, 0, true)) << "a full queue still merges into its motion tail";
  EXPECT_EQ(queue.frame(PointerWireQueue::kMaxFrames - 1), "{\"x\":0.7,\"y\":0.7,\"buttons\":0}\n");
}

TEST(PointerWireQueue, NumberForms) {
  EXPECT_EQ(PointerWireQueue::pointerJSON(0, 1, 7), "{\"x\":0.0,\"y\":1.0,\"buttons\":7}");
  EXPECT_EQ(PointerWireQueue::formatDouble(0.00001), "1e-05");
  EXPECT_EQ(PointerWireQueue::formatDouble(0.5), "0.5");
  EXPECT_EQ(PointerWireQueue::formatDouble(0.25), "0.25");
  EXPECT_EQ(PointerWireQueue::formatDouble(0.1), "0.1");
}

// Against a socket that takes little: would-block keeps the rest queued, every
// byte arrives once and in order, and a closed peer raises EPIPE.
TEST(PointerWireQueue, DrainsIntoANonBlockingSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd host(fds[0]), guest(fds[1]);
  int minimal = 1;  // the kernel rounds this up to its minimum
  ::setsockopt(host.get(), SOL_SOCKET, SO_SNDBUF, &minimal, sizeof minimal);
  ::setsockopt(guest.get(), SOL_SOCKET, SO_RCVBUF, &minimal, sizeof minimal);
  ::fcntl(host.get(), F_SETFL, ::fcntl(host.get(), F_GETFL) | O_NONBLOCK);

  PointerWireQueue queue;
  EXPECT_TRUE(queue.drain(host.get())) << "an empty queue is drained";
  // 256 frames of 1025 bytes make 262,400 bytes, far more than the shrunken buffers hold.
  for (std::size_t i = 0; i < PointerWireQueue::kMaxFrames; ++i) ASSERT_TRUE(queue.enqueueFrame(line(1025), false));
  EXPECT_FALSE(queue.drain(host.get())) << "would block";
  std::size_t left = queue.frameCount();
  EXPECT_GT(left, 0u);
  // Fewer frames than before shows that at least one went out whole before the socket blocked.
  EXPECT_LT(left, PointerWireQueue::kMaxFrames);

  std::string received;
  char buffer[65536];
  // drain() runs first in each round and refills the socket, then recv makes room again. The loop
  // ends once the queue is empty and all 262,400 bytes have arrived; an empty read just leads to
  // another round.
  while (!queue.drain(host.get()) || received.size() < PointerWireQueue::kMaxFrames * 1025) {
    ssize_t n = ::recv(guest.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, [] {
    std::string all;
    for (std::size_t i = 0; i < PointerWireQueue::kMaxFrames; ++i) all += line(1025);
    return all;
  }());

  ASSERT_TRUE(queue.enqueueFrame(line(10), false));
  // With the peer closed, the next write fails with EPIPE. drain() suppresses SIGPIPE, so the
  // failure arrives as an exception instead of ending the process.
  guest.reset();
  try {
    queue.drain(host.get());
    ADD_FAILURE() << "a closed peer is an error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPIPE);
  }
}

}  // namespace
}  // namespace halcyte
