#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/net/datagram_socket_interface.h"
#include "Platform/net/framed_stream_interface.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frameOf(std::size_t size, std::uint8_t seed) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 7);
  return frame;
}

std::pair<UniqueFd, UniqueFd> streamPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void writeAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

Bytes prefixed(const Bytes& frame, std::uint32_t length) {
  Bytes out = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Bytes receiveFrame(PacketInterface& interface) {
  Bytes buffer(kEthernetMaxFrame);
  auto got = interface.receive(buffer);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().description());
  buffer.resize(got.ok() ? *got : 0);
  return buffer;
}

// --- datagram socketpair ---

TEST(DatagramSocketInterface, CarriesSmallAndFullSizeFramesWholeInBothDirections) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  DatagramSocketInterface a(std::move(pair->first));
  DatagramSocketInterface b(std::move(pair->second));
  for (std::size_t size : {std::size_t{14}, std::size_t{64}, kEthernetMaxFrame}) {
    Bytes frame = frameOf(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(a.send(frame).ok());
    EXPECT_EQ(receiveFrame(b), frame);
    ASSERT_TRUE(b.send(frame).ok());
    EXPECT_EQ(receiveFrame(a), frame);
  }
}

// A datagram longer than the reader's buffer must be dropped, never passed on
// cut short, and must not disturb the frame after it.
TEST(DatagramSocketInterface, ReportsAnOversizedDatagramAsTruncatedAndKeepsTheNextFrame) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  UniqueFd raw = std::move(pair->first);
  DatagramSocketInterface reader(std::move(pair->second));
  Bytes jumbo = frameOf(9000, 1);
  ASSERT_EQ(::send(raw.get(), jumbo.data(), jumbo.size(), 0), 9000);
  Bytes next = frameOf(60, 2);
  ASSERT_EQ(::send(raw.get(), next.data(), next.size(), 0), 60);

  Bytes buffer(kEthernetMaxFrame);
  auto got = reader.receive(buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().error, PacketError::truncated);
  EXPECT_EQ(got.error().frameSize, 9000u);
  EXPECT_EQ(receiveFrame(reader), next);
}

TEST(DatagramSocketInterface, RefusesToSendAFrameAboveItsMaximum) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  DatagramSocketInterface a(std::move(pair->first));
  auto sent = a.send(frameOf(kEthernetMaxFrame + 1, 0));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().error, PacketError::truncated);
}

// A receiver that does not read must cost the sender a dropped frame, not a
// blocked thread.
TEST(DatagramSocketInterface, DropsFramesWithoutBlockingWhenThePeersQueueIsFull) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  DatagramSocketInterface a(std::move(pair->first));
  Bytes frame = frameOf(kEthernetMaxFrame, 3);
  bool sawWouldBlock = false;
  for (int i = 0; i < 100000 && !sawWouldBlock; ++i) {
    auto sent = a.send(frame);
    if (!sent.ok()) {
      EXPECT_EQ(sent.error().error, PacketError::wouldBlock);
      sawWouldBlock = true;
    }
  }
  EXPECT_TRUE(sawWouldBlock);
}

TEST(DatagramSocketInterface, ReportsClosedWhenSendingToAClosedPeer) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  DatagramSocketInterface a(std::move(pair->first));
  pair->second.reset();
  auto sent = a.send(frameOf(64, 0));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().error, PacketError::closed);
}

// A zero-length datagram is an (invalid) frame, not the end of the link: a
// guest must not be able to stop its port's reader with one.
TEST(DatagramSocketInterface, ReturnsAnEmptyDatagramAsAZeroLengthFrame) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  UniqueFd raw = std::move(pair->first);
  DatagramSocketInterface reader(std::move(pair->second));
  ASSERT_EQ(::send(raw.get(), "", 0, 0), 0);
  Bytes buffer(64);
  auto got = reader.receive(buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
}

// A batch takes what is already queued, in order and up to its slots; an
// oversized datagram fills its slot as truncated without disturbing the
// others, and an empty datagram is a zero-length frame as with receive().
TEST(DatagramSocketInterface, TakesTheWaitingFramesInOneBatchInOrderAndDropsOversizedOnesAlone) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  UniqueFd raw = std::move(pair->first);
  DatagramSocketInterface reader(std::move(pair->second));
  const std::size_t sizes[] = {64, 9000, 0, kEthernetMaxFrame, 200};
  std::vector<Bytes> sent;
  for (std::size_t size : sizes) {
    sent.push_back(frameOf(size, static_cast<std::uint8_t>(sent.size() + 1)));
    ASSERT_EQ(::send(raw.get(), sent.back().data(), size, 0), static_cast<ssize_t>(size));
  }

  std::vector<Bytes> storage(4, Bytes(kEthernetMaxFrame));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<ReceivedFrame> frames(buffers.size());
  auto got = reader.receiveBatch(buffers, frames);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].length, sizes[i]);
    EXPECT_EQ(frames[i].truncated, sizes[i] > kEthernetMaxFrame);
    if (!frames[i].truncated) {
      EXPECT_EQ(Bytes(storage[i].begin(), storage[i].begin() + sizes[i]), sent[i]);
    }
  }
  got = reader.receiveBatch(buffers, frames);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(Bytes(storage[0].begin(), storage[0].begin() + frames[0].length), sent[4]);
}

// More frames than one system call moves, one of them above the maximum:
// the rest arrive in order. A peer that does not read loses frames without
// blocking the sender, and what it does get is the start of the batch.
TEST(DatagramSocketInterface, SendsABatchInOrderAndLosesOnlyTheFramesItCannotCarry) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "the peer's queue fills" : "room for all");
    auto pair = createDatagramSocketPair(full ? 16 << 10 : 1 << 20);
    ASSERT_TRUE(pair.ok());
    DatagramSocketInterface sender(std::move(pair->first));
    DatagramSocketInterface reader(std::move(pair->second));
    const std::size_t count = kMaxFrameBatch * 2 + 3;
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t size = i == kMaxFrameBatch - 1 ? kEthernetMaxFrame + 1 : (i % 3 == 0 ? kEthernetMaxFrame : 14 + i);
      frames.push_back(frameOf(size, static_cast<std::uint8_t>(i)));
    }
    std::vector<std::span<const std::uint8_t>> batch(frames.begin(), frames.end());
    std::size_t sent = sender.sendBatch(batch);

    std::vector<Bytes> expected;
    for (const Bytes& frame : frames) {
      if (frame.size() <= kEthernetMaxFrame) expected.push_back(frame);
    }
    if (full) {
      EXPECT_LT(sent, expected.size());
      expected.resize(sent);
    } else {
      EXPECT_EQ(sent, expected.size());
    }
    std::vector<Bytes> arrived;
    Bytes buffer(kEthernetMaxFrame);
    for (;;) {
      ssize_t n = ::recv(reader.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      arrived.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(arrived, expected);
  }
}

// A frame the socket itself refuses (here EMSGSIZE: above the send buffer,
// though within the interface's maximum) is lost alone, as one that fails
// with ENOBUFS would be; the frames after it in the batch still go.
TEST(DatagramSocketInterface, ABatchGoesOnPastAFrameTheSocketRefuses) {
  auto pair = createDatagramSocketPair(16 << 10);
  ASSERT_TRUE(pair.ok());
  DatagramSocketInterface sender(std::move(pair->first), 1 << 20);
  DatagramSocketInterface reader(std::move(pair->second), 1 << 20);
  const std::vector<Bytes> frames = {frameOf(100, 1), frameOf(256 << 10, 2), frameOf(120, 3), frameOf(140, 4)};
  std::vector<std::span<const std::uint8_t>> batch(frames.begin(), frames.end());
  EXPECT_EQ(sender.sendBatch(batch), 3u);

  std::vector<Bytes> arrived;
  Bytes buffer(1 << 10);
  for (;;) {
    ssize_t n = ::recv(reader.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) break;
    arrived.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  EXPECT_EQ(arrived, (std::vector<Bytes>{frames[0], frames[2], frames[3]}));
}

// --- framed stream ---

TEST(FramedStreamInterface, WritesEachFrameAfterItsBigEndianLength) {
  auto [ours, theirs] = streamPair();
  FramedStreamInterface stream(std::move(ours));
  Bytes frame = frameOf(300, 9);
  ASSERT_TRUE(stream.send(frame).ok());
  Bytes raw(400);
  ssize_t n = ::read(theirs.get(), raw.data(), raw.size());
  ASSERT_EQ(n, 304);
  raw.resize(304);
  EXPECT_EQ(raw, prefixed(frame, 300));
}

// Stream reads split frames anywhere; the reader must reassemble them.
TEST(FramedStreamInterface, ReassemblesFramesWrittenOneByteAtATime) {
  auto [ours, theirs] = streamPair();
  FramedStreamInterface stream(std::move(ours));
  Bytes first = frameOf(64, 1), second = frameOf(kEthernetMaxFrame, 2);
  Bytes wire = prefixed(first, 64);
  Bytes more = prefixed(second, kEthernetMaxFrame);
  wire.insert(wire.end(), more.begin(), more.end());
  std::thread writer([&, fd = theirs.get()] {
    for (std::uint8_t byte : wire) ASSERT_EQ(::write(fd, &byte, 1), 1);
  });
  EXPECT_EQ(receiveFrame(stream), first);
  EXPECT_EQ(receiveFrame(stream), second);
  writer.join();
}

TEST(FramedStreamInterface, SkipsAFrameLargerThanTheBufferAndKeepsTheStreamInStep) {
  auto [ours, theirs] = streamPair();
  FramedStreamInterface stream(std::move(ours), 9014);
  Bytes big = frameOf(9000, 4), small = frameOf(80, 5);
  writeAll(theirs.get(), prefixed(big, 9000));
  writeAll(theirs.get(), prefixed(small, 80));
  Bytes buffer(kEthernetMaxFrame);
  auto got = stream.receive(buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().error, PacketError::truncated);
  EXPECT_EQ(got.error().frameSize, 9000u);
  EXPECT_EQ(receiveFrame(stream), small);
}

// A length no peer would write means the stream is out of step; reading on
// would turn arbitrary payload bytes into frames.
TEST(FramedStreamInterface, StopsReadingAtALengthBeyondAnyFrame) {
  auto [ours, theirs] = streamPair();
  FramedStreamInterface stream(std::move(ours));
  writeAll(theirs.get(), prefixed(frameOf(16, 0), 0x7fffffff));
  writeAll(theirs.get(), prefixed(frameOf(64, 1), 64));
  Bytes buffer(kEthernetMaxFrame);
  auto got = stream.receive(buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().error, PacketError::ioFailed);
  auto after = stream.receive(buffer);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().error, PacketError::closed);
}

TEST(FramedStreamInterface, ReportsClosedWhenThePeerHangsUpMidFrame) {
  auto [ours, theirs] = streamPair();
  FramedStreamInterface stream(std::move(ours));
  Bytes partial = prefixed(frameOf(100, 0), 100);
  partial.resize(50);
  writeAll(theirs.get(), partial);
  theirs.reset();
  Bytes buffer(kEthernetMaxFrame);
  auto got = stream.receive(buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().error, PacketError::closed);
}

// Frames from several switch ports share one stream; they must never
// interleave inside a frame.
TEST(FramedStreamInterface, KeepsFramesFromConcurrentSendersWhole) {
  auto [ours, theirs] = streamPair();
  auto sender = std::make_shared<FramedStreamInterface>(std::move(ours));
  FramedStreamInterface reader(std::move(theirs));
  constexpr int kThreads = 4, kFrames = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes frame(kEthernetMaxFrame, static_cast<std::uint8_t>(t + 1));
      for (int i = 0; i < kFrames;) {
        auto sent = sender->send(frame);
        if (sent.ok()) {
          ++i;
        } else {
          ASSERT_EQ(sent.error().error, PacketError::wouldBlock);
          std::this_thread::yield();
        }
      }
    });
  }
  Bytes buffer(kEthernetMaxFrame);
  for (int received = 0; received < kThreads * kFrames; ++received) {
    auto got = reader.receive(buffer);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, kEthernetMaxFrame);
    for (std::uint8_t byte : buffer) ASSERT_EQ(byte, buffer[0]);
  }
  for (auto& thread : threads) thread.join();
}

// --- both kinds ---

// Detaching a port ends its reader thread; shutdown() must wake a receive
// that is blocked with nothing to read.
TEST(PacketInterfaceShutdown, WakesABlockedReceiveOfEitherKind) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  auto [ours, theirs] = streamPair();
  std::vector<std::unique_ptr<PacketInterface>> interfaces;
  interfaces.push_back(std::make_unique<DatagramSocketInterface>(std::move(pair->first)));
  interfaces.push_back(std::make_unique<FramedStreamInterface>(std::move(ours)));
  for (auto& interface : interfaces) {
    std::atomic<bool> done{false};
    PacketError error = PacketError::ioFailed;
    std::thread reader([&] {
      Bytes buffer(kEthernetMaxFrame);
      auto got = interface->receive(buffer);
      if (!got.ok()) error = got.error().error;
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    interface->shutdown();
    reader.join();
    EXPECT_EQ(error, PacketError::closed);
  }
}

// A batch never waits to fill: a lone frame comes back alone as soon as it
// is there, and shutdown() ends a blocked batch receive. The framed stream
// takes the default (one frame per batch, one send() per frame).
TEST(PacketInterfaceBatch, TakesALoneFrameAtOnceAndWakesOnShutdownOfEitherKind) {
  auto pair = createDatagramSocketPair();
  ASSERT_TRUE(pair.ok());
  auto [ours, theirs] = streamPair();
  struct Kind {
    std::unique_ptr<PacketInterface> reader;
    std::unique_ptr<PacketInterface> peer;
  };
  std::vector<Kind> kinds;
  kinds.push_back({std::make_unique<DatagramSocketInterface>(std::move(pair->first)),
                   std::make_unique<DatagramSocketInterface>(std::move(pair->second))});
  kinds.push_back({std::make_unique<FramedStreamInterface>(std::move(ours)),
                   std::make_unique<FramedStreamInterface>(std::move(theirs))});
  for (auto& kind : kinds) {
    std::vector<Bytes> storage(8, Bytes(kEthernetMaxFrame));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<ReceivedFrame> frames(buffers.size());
    Result<std::size_t, PacketFailure> got = fail(PacketFailure{PacketError::ioFailed});
    std::thread reader([&] { got = kind.reader->receiveBatch(buffers, frames); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is waiting, most likely
    Bytes lone = frameOf(100, 5);
    ASSERT_TRUE(kind.peer->send(lone).ok());
    reader.join();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, 1u);
    EXPECT_EQ(Bytes(storage[0].begin(), storage[0].begin() + frames[0].length), lone);

    std::vector<Bytes> two = {frameOf(64, 1), frameOf(kEthernetMaxFrame, 2)};
    std::vector<std::span<const std::uint8_t>> batch(two.begin(), two.end());
    EXPECT_EQ(kind.peer->sendBatch(batch), 2u);
    EXPECT_EQ(receiveFrame(*kind.reader), two[0]);
    EXPECT_EQ(receiveFrame(*kind.reader), two[1]);

    reader = std::thread([&] { got = kind.reader->receiveBatch(buffers, frames); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kind.reader->shutdown();
    reader.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().error, PacketError::closed);
  }
}

}  // namespace
}  // namespace halcyte
