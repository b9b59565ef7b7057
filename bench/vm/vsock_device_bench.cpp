// Stream throughput through the user-space vsock device, with a fake front
// end playing QEMU and the guest driver (guest RAM in a memfd, split rings,
// eventfds), against a raw Unix stream socket pair measured in the same run.
// Goal: a ratio of at least 0.5 either way.
//
// Each round measures the raw pair and both directions back to back, and the
// ratio is taken per round, so that load elsewhere on the machine, which
// drifts over seconds, weighs on both sides of a ratio alike; the figures are
// medians over the rounds, after one warm-up round.
//
//   vsock_device_bench [megabytes per run, default 128] [rounds, default 9] [--no-event-index]

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/vsock_front_end_test_support.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;
using Guest = testing::VsockTestFrontEnd;
using Op = virtio_vsock::Operation;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kGuestBuffer = 256 * 1024;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "vsock_device_bench: %s\n", what);
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double processSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One transfer: bytes per second, and CPU seconds (all threads) per GiB.
struct Run {
  double rate = 0, cpuPerGiB = 0;
};

struct Stopwatch {
  Clock::time_point wall = Clock::now();
  double cpu = processSeconds();

  Run finish(std::size_t bytes) const {
    double elapsed = std::chrono::duration<double>(Clock::now() - wall).count();
    double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
    return {static_cast<double>(bytes) / elapsed, (processSeconds() - cpu) / gib};
  }
};

// Bytes per second over a raw Unix stream pair.
Run rawThroughput(std::size_t bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
  UniqueFd a(fds[0]), b(fds[1]);
  std::string chunk(kChunk, '\x42');
  Stopwatch watch;
  std::thread reader([&] {
    std::string buffer(kChunk, '\0');
    for (std::size_t received = 0; received < bytes;) {
      ssize_t n = ::read(b.get(), buffer.data(), buffer.size());
      if (n <= 0) die("raw read");
      received += static_cast<std::size_t>(n);
    }
  });
  for (std::size_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(a.get(), chunk.data(), std::min(kChunk, bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) die("raw write");
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  return watch.finish(bytes);
}

struct Channel {
  std::uint32_t hostPort = 0, guestPort = 0;
  UniqueFd host;
  // The guest's stream counters, which run on over every round.
  std::uint32_t sent = 0, forwarded = 0, announced = 0;
};

// A host-initiated channel the fake guest accepts.
Channel openChannel(Guest& guest, HybridVsockDevice& device, std::uint32_t port) {
  std::promise<Result<UniqueFd, SocketDeviceFailure>> done;
  device.connect(port, [&](Result<UniqueFd, SocketDeviceFailure> c) { done.set_value(std::move(c)); });
  auto request = guest.receive();
  if (!request || request->operation() != Op::request) die("no connection request");
  guest.send(Guest::header(Op::response, port, request->header.sourcePort, kGuestBuffer));
  auto connection = done.get_future().get();
  if (!connection) die("connect failed");
  return {request->header.sourcePort, port, std::move(connection.value()), 0, 0, 0};
}

// Host to guest: the host writes, the guest driver takes packets off rx and
// returns credit every 64 KiB. Credit updates for `other` (the device's
// forward count on the guest-to-host channel) are taken on the way.
Run hostToGuest(Guest& guest, Channel& c, Channel& other, std::size_t bytes) {
  std::string chunk(kChunk, '\x42');
  Stopwatch watch;
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(c.host.get(), chunk.data(), std::min(kChunk, bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) die("host write");
      sent += static_cast<std::size_t>(n);
    }
  });
  std::size_t received = 0;
  while (received < bytes) {
    auto p = guest.receive();
    if (!p) die("guest receive timed out");
    if (p->operation() == Op::creditUpdate && p->header.destinationPort == other.guestPort)
      other.forwarded = p->header.forwardCount;
    if (p->operation() != Op::readWrite) continue;
    received += p->payload.size();
    c.forwarded += static_cast<std::uint32_t>(p->payload.size());
    guest.recycle(std::move(*p));
    if (c.forwarded - c.announced >= kChunk) {
      c.announced = c.forwarded;
      guest.send(Guest::header(Op::creditUpdate, c.guestPort, c.hostPort, kGuestBuffer, c.forwarded));
    }
  }
  writer.join();
  return watch.finish(bytes);
}

// Guest to host: the guest sends within the device's credit, the host reads.
Run guestToHost(Guest& guest, Channel& c, std::size_t bytes) {
  std::uint32_t& sentTotal = c.sent;
  std::uint32_t& forwarded = c.forwarded;  // the device's count, from its credit updates
  std::vector<std::uint8_t> chunk(kChunk, 0x42);
  Stopwatch watch;
  std::thread reader([&] {
    std::string buffer(kChunk, '\0');
    for (std::size_t received = 0; received < bytes;) {
      ssize_t n = ::read(c.host.get(), buffer.data(), buffer.size());
      if (n <= 0) die("host read");
      received += static_cast<std::size_t>(n);
    }
  });
  const std::uint32_t credit = VsockStreamBridge::Limits{}.bufferSize;
  for (std::size_t sent = 0; sent < bytes;) {
    std::uint32_t room = credit - (sentTotal - forwarded);
    if (room == 0) {
      auto p = guest.receive();
      if (!p) die("no credit came back");
      if (p->operation() == Op::creditUpdate) forwarded = p->header.forwardCount;
      continue;
    }
    std::size_t n = std::min<std::size_t>({room, kChunk, bytes - sent});
    if (!guest.send(Guest::header(Op::readWrite, c.guestPort, c.hostPort, kGuestBuffer), std::span(chunk).first(n)))
      die("guest send timed out");
    sent += n;
    sentTotal += static_cast<std::uint32_t>(n);
  }
  reader.join();
  // Credit not yet announced comes back in the next round.
  return watch.finish(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128) << 20;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  bool eventIndex = !(argc > 3 && std::string_view(argv[3]) == "--no-event-index");
  char pattern[] = "/tmp/hx-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::filesystem::path dir(pattern);
  {
    Guest guest(dir, {}, eventIndex);
    HybridVsockDevice device(dir);
    guest.start();
    Channel toGuest = openChannel(guest, device, 5000);
    Channel toHost = openChannel(guest, device, 5001);

    hostToGuest(guest, toGuest, toHost, bytes);
    guestToHost(guest, toHost, bytes);
    std::vector<double> raw, down, up, downRatio, upRatio, rawCpu, downCpu, upCpu;
    auto kicks = guest.kicksSent(), calls = guest.callsTaken();
    for (int round = 0; round < rounds; ++round) {
      Run r = rawThroughput(bytes), d = hostToGuest(guest, toGuest, toHost, bytes), u = guestToHost(guest, toHost, bytes);
      raw.push_back(r.rate);
      down.push_back(d.rate);
      up.push_back(u.rate);
      downRatio.push_back(d.rate / r.rate);
      upRatio.push_back(u.rate / r.rate);
      rawCpu.push_back(r.cpuPerGiB);
      downCpu.push_back(d.cpuPerGiB);
      upCpu.push_back(u.cpuPerGiB);
    }
    double packets = 2.0 * rounds * static_cast<double>(bytes) / static_cast<double>(kChunk);
    std::printf("raw unix stream     %8.1f MB/s                CPU %.2f s/GiB\n", median(raw) / 1e6, median(rawCpu));
    std::printf("host -> guest       %8.1f MB/s   ratio %.2f   CPU %.2f s/GiB\n", median(down) / 1e6,
                median(downRatio), median(downCpu));
    std::printf("guest -> host       %8.1f MB/s   ratio %.2f   CPU %.2f s/GiB\n", median(up) / 1e6,
                median(upRatio), median(upCpu));
    std::printf("guest kicks %.2f, signals taken %.2f per 64 KiB packet%s\n",
                static_cast<double>(guest.kicksSent() - kicks) / packets,
                static_cast<double>(guest.callsTaken() - calls) / packets, eventIndex ? "" : " (no event index)");
    std::printf("(medians of %d rounds of %zu MiB, ratios per round; goal: ratio >= 0.5)\n", rounds, bytes >> 20);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
