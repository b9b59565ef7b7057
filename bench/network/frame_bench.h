#pragma once

// A small driver for frame-rate benchmarks: every path is timed against the
// raw loop of this run (one send and one recv on an AF_UNIX datagram
// socketpair), so the ratios hold on any machine.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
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

inline void printHeader() { std::printf("%-34s %6s %14s %12s\n", "path", "bytes", "frames/s", "time vs raw"); }

// The ratio is time per frame against the raw loop: 1.00 costs the same, 2.00 twice as much.
inline void printRow(const char* path, std::size_t size, double fps, double rawFps) {
  std::printf("%-34s %6zu %14.0f %11.2fx\n", path, size, fps, rawFps / fps);
}

}  // namespace halcyte::bench
