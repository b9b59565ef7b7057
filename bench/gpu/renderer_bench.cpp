// The GPU command path against raw socketpairs, both measured in this run:
//  - upload: a 128 MiB backing through the command processor, the renderer
//    client and the stand-in renderer process, against the same bytes
//    streamed through a socketpair (target ratio >= 0.5; every chunk is one
//    request and one reply, where the baseline never waits);
//  - round trips of 24-byte commands against a socketpair ping-pong.
//
//   renderer_bench [megabytes, default 128] [round trips, default 20000]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/worker_pool.h"
#include "SandboxEngine/gpu/renderer_command_processor.h"
#include "SandboxEngine/gpu/renderer_protocol.h"
#include "SandboxEngine/gpu/virtio_gpu_commands.h"
#include "testing/built_paths.h"
#include "testing/fake_guest_memory.h"

namespace {

using namespace halcyte;
namespace vg = virtio_gpu;
namespace rp = renderer_protocol;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 5;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::pair<int, int> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

// Seconds to stream `bytes` of `source` through a socketpair in transfer-sized chunks.
double rawStream(std::span<const std::uint8_t> source) {
  auto [a, b] = socketPair();
  std::thread reader([b = b, total = source.size()] {
    std::vector<std::uint8_t> buffer(rp::maximumCommandSize);
    std::size_t got = 0;
    while (got < total) {
      ssize_t n = ::read(b, buffer.data(), buffer.size());
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
  });
  auto start = Clock::now();
  for (std::size_t at = 0; at < source.size();) {
    std::size_t n = std::min(source.size() - at, rp::maximumTransferChunk);
    ssize_t sent = ::write(a, source.data() + at, n);
    if (sent <= 0) std::abort();
    at += static_cast<std::size_t>(sent);
  }
  reader.join();
  double elapsed = seconds(start);
  ::close(a);
  ::close(b);
  return elapsed;
}

// Seconds for `count` 24-byte ping-pongs over a socketpair.
double rawPingPong(int count) {
  auto [a, b] = socketPair();
  std::thread echo([b = b, count] {
    std::uint8_t message[24];
    for (int i = 0; i < count; ++i) {
      if (::read(b, message, sizeof message) != sizeof message || ::write(b, message, sizeof message) != sizeof message)
        std::abort();
    }
  });
  std::uint8_t message[24] = {};
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (::write(a, message, sizeof message) != sizeof message || ::read(a, message, sizeof message) != sizeof message)
      std::abort();
  }
  double elapsed = seconds(start);
  echo.join();
  ::close(a);
  ::close(b);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::size_t bytes = megabytes << 20;

  AsioMainExecutor timers;  // never run: no request here gets near its time limit
  RendererLaunch launch;
  launch.executable = built::kFakeRendererPath;
  // One worker for the client's strand: a post then wakes one thread, not a crowd of idle ones.
  WorkerPool pool(1);
  auto client = MacOS27RendererClient::connect(launch, timers, pool);
  if (!client) {
    std::fprintf(stderr, "[bench] %s\n", client.error().message.c_str());
    return 1;
  }
  constexpr std::uint64_t base = 0x100000;
  testing::FakeGuestMemory memory(base, bytes);
  for (std::size_t i = 0; i < bytes; i += 4096) memory.bytes()[i] = static_cast<std::uint8_t>(i >> 12);

  std::vector<double> path, raw, trip, rawTrip;
  // The processor's transport blocks, so it must not run on the executor's main thread.
  std::thread worker([&] {
    auto processor = RendererCommandProcessor::create(*client, nullptr, {});
    if (!processor) std::abort();
    auto& p = **processor;
    auto attach = vg::makeCommand(vg::cmdResourceAttachBacking, 48);
    vg::put32(1, 24, attach);
    vg::put32(1, 28, attach);
    vg::put64(base, 32, attach);
    vg::put32(static_cast<std::uint32_t>(bytes), 40, attach);
    auto read = memory.reader();
    auto write = memory.writer();
    if (!p.forward(attach, read, write)) std::abort();
    auto transfer = vg::makeCommand(vg::cmdTransferToHost2D, 56);
    vg::put32(1, 48, transfer);
    auto command = vg::makeCommand(vg::cmdCtxDestroy, 24);
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      if (!p.forward(transfer, read, write)) std::abort();
      path.push_back(seconds(start));
      raw.push_back(rawStream(memory.bytes()));

      start = Clock::now();
      for (int i = 0; i < trips; ++i) {
        if (!p.forward(command, read, write)) std::abort();
      }
      trip.push_back(seconds(start));
      rawTrip.push_back(rawPingPong(trips));
    }
  });
  worker.join();

  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double uploadRatio = median(raw) / median(path);
  const double tripRatio = median(rawTrip) / median(trip);
  std::printf("[bench] upload %zu MiB: renderer path %.0f MiB/s, raw socketpair %.0f MiB/s, ratio %.2f (goal >= 0.5)\n",
              megabytes, mib / median(path), mib / median(raw), uploadRatio);
  std::printf("[bench] 24-byte round trips: renderer path %.1f us, raw ping-pong %.1f us, ratio %.2f\n",
              median(trip) / trips * 1e6, median(rawTrip) / trips * 1e6, tripRatio);
  return 0;
}
