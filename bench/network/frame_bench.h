#pragma once

// A small driver for frame-rate benchmarks: every path is timed against the
// raw loop of this run (one send and one recv on an AF_UNIX datagram
// socketpair), so the ratios hold on any machine.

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

// The ratio is time per frame against the raw loop: 1.00 costs the same, 2.00 twice as much.
inline void printRow(const char* path, std::size_t size, double fps, double rawFps) {
  std::printf("%-34s %6zu %14.0f %11.2fx\n", path, size, fps, rawFps / fps);
}

}  // namespace halcyte::bench
