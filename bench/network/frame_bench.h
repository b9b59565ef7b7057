#pragma once

// A small driver for frame-rate benchmarks: every path is timed against the
// raw loop of this run (one send and one recv on an AF_UNIX datagram
// socketpair), so the ratios hold on any machine.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace halcyte::bench {

// Frame sizes the network carries most: minimal frames (ACKs, ARP) and full
// Ethernet frames.
inline constexpr std::size_t kSmallFrame = 64;
inline constexpr std::size_t kFullFrame = 1514;

// Runs `oneFrame` `frames` times, best of three, and returns frames per second.
inline double framesPerSecond(const std::function<void()>& oneFrame, int frames) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) oneFrame();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, frames / took.count());
  }
  return best;
}

// The baseline: send and receive one datagram of `size` bytes per frame.
inline double rawSocketpairLoop(std::size_t size, int frames) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) std::abort();
  std::vector<std::uint8_t> frame(size, 0x5a), buffer(2048);
  double fps = framesPerSecond(
      [&] {
        if (::send(fds[0], frame.data(), frame.size(), 0) != static_cast<ssize_t>(size)) std::abort();
        if (::recv(fds[1], buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(size)) std::abort();
      },
      frames);
  ::close(fds[0]);
  ::close(fds[1]);
  return fps;
}

// Throughput: one thread writes `frames` datagrams into `sendFd` while another
// drains `receiveFd`, best of three. At most `window` frames are in flight, so
// a path that drops when its receiver falls behind (as the switch does) keeps
// every frame; a frame still lost ends the run.
inline double streamedFramesPerSecond(int sendFd, int receiveFd, const std::vector<std::uint8_t>& frame, int frames,
                                      int window = 256) {
  timeval timeout{2, 0};
  if (::setsockopt(receiveFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) std::abort();
  const auto size = static_cast<ssize_t>(frame.size());
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> received{0};
    auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
      std::vector<std::uint8_t> buffer(2048);
      for (int i = 0; i < frames; ++i) {
        if (::recv(receiveFd, buffer.data(), buffer.size(), 0) != size) {
          std::fprintf(stderr, "frame %d of %d lost (%s)\n", i, frames, errno == EAGAIN ? "timed out" : "bad size");
          std::abort();
        }
        received.store(i + 1, std::memory_order_release);
        // The sender sleeps only on a full window: waking it every few frames is enough.
        if ((i & 31) == 0 || i + 1 == frames) received.notify_one();
      }
    });
    for (int sent = 0; sent < frames; ++sent) {
      for (int done = received.load(std::memory_order_acquire); sent - done >= window;
           done = received.load(std::memory_order_acquire)) {
        received.wait(done, std::memory_order_acquire);
      }
      if (::send(sendFd, frame.data(), frame.size(), 0) != size) std::abort();
    }
    receiver.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, frames / took.count());
  }
  return best;
}

// The throughput baseline: a stream of `size`-byte datagrams over one socketpair.
inline double rawSocketpairStream(std::size_t size, int frames) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) std::abort();
  double fps = streamedFramesPerSecond(fds[0], fds[1], std::vector<std::uint8_t>(size, 0x5a), frames);
  ::close(fds[0]);
  ::close(fds[1]);
  return fps;
}

// The throughput baseline for a path with a forwarding thread: the stream goes
// over two socketpairs, and a thread between them moves whatever has arrived
// with one recvmmsg and one sendmmsg per batch, doing nothing per frame. It
// carries each frame over the same two hops, with the same wake-ups, as the
// switch does, so the switch against it is the cost of the switch's own work.
inline double relayedStream(std::size_t size, int frames) {
  constexpr unsigned kBatch = 64;  // the most frames the switch moves per call
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, in) != 0 || ::socketpair(AF_UNIX, SOCK_DGRAM, 0, out) != 0) std::abort();
  std::thread relay([from = in[1], to = out[0]] {
    std::vector<std::vector<std::uint8_t>> buffers(kBatch, std::vector<std::uint8_t>(2048));
    std::vector<iovec> pieces(kBatch);
    std::vector<mmsghdr> headers(kBatch);
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        pieces[i] = iovec{buffers[i].data(), buffers[i].size()};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_iov = &pieces[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(from, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0 && errno == EAGAIN) {
        pollfd readable{from, POLLIN, 0};
        if (::poll(&readable, 1, -1) < 0 && errno != EINTR) std::abort();
        continue;
      }
      if (got <= 0) std::abort();
      bool last = false;
      for (int i = 0; i < got; ++i) {
        if (headers[i].msg_len == 0) {  // the empty datagram ends the relay
          got = i;
          last = true;
          break;
        }
        pieces[i].iov_len = headers[i].msg_len;
      }
      for (int sent = 0; sent < got;) {
        int moved = ::sendmmsg(to, headers.data() + sent, static_cast<unsigned>(got - sent), 0);
        if (moved <= 0) std::abort();
        sent += moved;
      }
      if (last) return;
    }
  });
  double fps = streamedFramesPerSecond(in[0], out[1], std::vector<std::uint8_t>(size, 0x5a), frames);
  if (::send(in[0], nullptr, 0, 0) != 0) std::abort();
  relay.join();
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  return fps;
}

// The latency baseline for a path with a thread in the middle: one frame at a
// time sent to a thread that echoes it back, so each frame pays the same
// two wake-ups a forwarding thread costs.
inline double rawRelayLoop(std::size_t size, int frames) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) std::abort();
  std::thread relay([fd = fds[1]] {
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;  // the empty datagram ends the relay
      if (::send(fd, buffer.data(), static_cast<std::size_t>(got), 0) != got) std::abort();
    }
  });
  std::vector<std::uint8_t> frame(size, 0x5a), buffer(2048);
  double fps = framesPerSecond(
      [&] {
        if (::send(fds[0], frame.data(), frame.size(), 0) != static_cast<ssize_t>(size)) std::abort();
        if (::recv(fds[0], buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(size)) std::abort();
      },
      frames);
  if (::send(fds[0], nullptr, 0, 0) != 0) std::abort();
  relay.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return fps;
}

inline void printHeader() { std::printf("%-34s %6s %14s %12s\n", "path", "bytes", "frames/s", "time vs raw"); }

// The same with a second baseline beside the raw one: frames per second against
// the relay's (1.00 is as fast as the relay, 0.90 a tenth slower).
inline void printHeaderWithRelay() {
  std::printf("%-34s %6s %14s %12s %12s\n", "path", "bytes", "frames/s", "time vs raw", "vs relay");
}
inline void printRowWithRelay(const char* path, std::size_t size, double fps, double rawFps, double relayFps) {
  std::printf("%-34s %6zu %14.0f %11.2fx %12.2f\n", path, size, fps, rawFps / fps, fps / relayFps);
}

// The ratio is time per frame against the raw loop: 1.00 costs the same, 2.00 twice as much.
inline void printRow(const char* path, std::size_t size, double fps, double rawFps) {
  std::printf("%-34s %6zu %14.0f %11.2fx\n", path, size, fps, rawFps / fps);
}

}  // namespace halcyte::bench
