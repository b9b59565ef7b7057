// Channel throughput of hybrid vsock against a raw Unix stream socket, both
// measured in this run. After its one-line handshake a hybrid-vsock channel
// is a plain Unix stream, so the ratio should stay close to 1 (target >= 0.9).
//
//   vsock_stream_bench [megabytes per run, default 256]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/hybrid_vsock_protocol.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRounds = 9;

sockaddr_un address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

UniqueFd listenAt(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = address(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0) std::abort();
  return fd;
}

UniqueFd connectTo(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Bytes per second from `from` to `to` in one run.
double throughput(int from, int to, std::size_t bytes) {
  std::string chunk(kChunk, '\x42');
  auto begin = Clock::now();
  std::thread reader([&] {
    std::string buffer(kChunk, '\0');
    std::size_t received = 0;
    while (received < bytes) {
      ssize_t n = ::read(to, buffer.data(), buffer.size());
      if (n <= 0) std::abort();
      received += static_cast<std::size_t>(n);
    }
  });
  for (std::size_t sent = 0; sent < bytes;) {
    ssize_t n = ::send(from, chunk.data(), std::min(kChunk, bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return static_cast<double>(bytes) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  char pattern[] = "/tmp/hx-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::filesystem::path dir(pattern);

  // Baseline: a raw Unix stream connection.
  UniqueFd rawListener = listenAt(dir / "raw");
  UniqueFd rawClient = connectTo(dir / "raw");
  UniqueFd rawServer(::accept(rawListener.get(), nullptr, nullptr));

  HybridVsockDevice device(dir);

  // Host-initiated channel: a stand-in guest acknowledges the request.
  UniqueFd guestListener = listenAt(dir / std::string(hybrid_vsock::hostConnectSocketName));
  std::thread guest([&] {
    int fd = ::accept(guestListener.get(), nullptr, nullptr);
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    std::string ok = hybrid_vsock::okLine(5008);
    if (::write(fd, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) std::abort();
    guestListener.reset(fd);
  });
  std::promise<UniqueFd> connected;
  device.connect(5008, [&](Result<UniqueFd, SocketDeviceFailure> result) {
    if (!result) std::abort();
    connected.set_value(std::move(result).value());
  });
  UniqueFd hostChannel = connected.get_future().get();
  guest.join();

  // Guest-initiated channel through the host's listener.
  std::promise<UniqueFd> accepted;
  if (!device.setListener(5900, [&](UniqueFd fd) { accepted.set_value(std::move(fd)); })) return 1;
  UniqueFd guestChannel = connectTo(dir / hybrid_vsock::listenerSocketName(5900));
  UniqueFd hostEnd = accepted.get_future().get();

  // Each round measures the three back to back, so that background load
  // falls on all of them alike; the ratios are taken per round and the
  // median round is reported.
  std::vector<double> raw, hostToGuest, guestToHost, hostRatio, guestRatio;
  for (int round = 0; round < kRounds; ++round) {
    raw.push_back(throughput(rawClient.get(), rawServer.get(), bytes));
    hostToGuest.push_back(throughput(hostChannel.get(), guestListener.get(), bytes));
    guestToHost.push_back(throughput(guestChannel.get(), hostEnd.get(), bytes));
    hostRatio.push_back(hostToGuest.back() / raw.back());
    guestRatio.push_back(guestToHost.back() / raw.back());
  }

  device.shutdown();
  std::filesystem::remove_all(dir);

  auto mb = [](std::vector<double> rates) { return median(std::move(rates)) / (1 << 20); };
  std::printf("%zu MiB per run, %zu KiB writes, median of %d rounds\n", bytes >> 20, kChunk >> 10, kRounds);
  std::printf("raw unix stream              %9.0f MiB/s  (baseline)\n", mb(raw));
  std::printf("hybrid vsock host -> guest   %9.0f MiB/s  ratio %.2f\n", mb(hostToGuest), median(hostRatio));
  std::printf("hybrid vsock guest -> host   %9.0f MiB/s  ratio %.2f\n", mb(guestToHost), median(guestRatio));
  return 0;
}
