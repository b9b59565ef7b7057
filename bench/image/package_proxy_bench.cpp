// The package proxy against direct transfers, in the same run:
//  - four concurrent 256 MiB GETs through the proxy (HTTPS upstream on
//    loopback) against libcurl fetching the same four directly; prints the
//    throughput ratio and the resident-memory growth (goal: bounded, a few
//    MiB, whatever the body size);
//  - a CONNECT tunnel relaying 1 GiB against a direct loopback TCP copy of
//    the same size, over several rounds; prints the median ratio (goal >= 0.8).
//    A bare splice(2) relay (accept, connect, one 64 KiB pipe per direction,
//    nothing else) is timed in the same rounds as a second baseline: the
//    cost of any relay with a hop of its own, which the tunnel cannot beat.
//
//   package_proxy_bench [tunnel rounds, default 5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/image/alpine_package_proxy.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBodyBytes = 256ull << 20;
constexpr int kConcurrent = 4;
constexpr std::uint64_t kTunnelBytes = 1ull << 30;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

sockaddr_in loopback(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

UniqueFd connectTo(std::uint16_t port, const char* from = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    auto local = loopback(from, 0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  auto remote = loopback("127.0.0.1", port);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  return fd;
}

std::uint64_t drain(int fd) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

// A listening socket on a free loopback port, which lands in `port`.
UniqueFd listenOnLoopback(std::uint16_t& port) {
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopback("127.0.0.1", 0);
  ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  ::listen(listening.get(), 4);
  return listening;
}

// A server that sends kTunnelBytes to every connection, then closes.
class SourceServer {
 public:
  SourceServer() {
    listen_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 16, 'x');
      for (;;) {
        int fd = ::accept(listen_.get(), nullptr, nullptr);
        if (fd < 0) return;
        for (std::uint64_t sent = 0; sent < kTunnelBytes;) {
          ssize_t n = ::send(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), kTunnelBytes - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
      }
    });
  }
  ~SourceServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The second baseline: a relay that only splices. Each connection gets a
// connection to `upstreamPort` and a pump per direction, each through a
// 64 KiB pipe; an end of input is passed on as a half close.
class SpliceRelay {
 public:
  explicit SpliceRelay(std::uint16_t upstreamPort) : upstreamPort_(upstreamPort) {
    listen_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        UniqueFd upstream = connectTo(upstreamPort_);
        std::thread upward(pump, client.get(), upstream.get());
        pump(upstream.get(), client.get());
        upward.join();
      }
    });
  }
  ~SpliceRelay() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void pump(int from, int to) {
    constexpr std::size_t kPipe = 64 * 1024;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();
    ::fcntl(pipe[0], F_SETPIPE_SZ, static_cast<int>(kPipe));
    for (;;) {
      ssize_t in = ::splice(from, nullptr, pipe[1], nullptr, kPipe, SPLICE_F_MOVE);
      if (in < 0 && errno == EINTR) continue;
      if (in <= 0) break;
      for (ssize_t left = in; left > 0;) {
        ssize_t out = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR) continue;
        if (out <= 0) std::abort();
        left -= out;
      }
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t upstreamPort_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int tunnelRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto ca = testing::makeTestCA("bench CA");
  testing::HTTPTestServer upstream(
      testing::HTTPTestServer::TLSOptions{testing::makeTestLeaf("127.0.0.1", ca, true), std::nullopt});
  testing::HTTPTestServer::Response large;
  large.source = testing::HTTPTestServer::repeating('p', kBodyBytes);
  large.contentLength = kBodyBytes;
  upstream.serve("/large", large);
  SourceServer source;

  AlpinePackageProxy::Settings settings;
  settings.cdnOrigin = "https://127.0.0.1:" + std::to_string(upstream.port());
  settings.trustedCertificatesPEM = ca.certificatePEM;
  settings.allowedUpstreams = {"127.0.0.1:" + std::to_string(source.port())};
  settings.addressAllowed = [](const sockaddr* a) { return a->sa_family == AF_INET; };
  AlpinePackageProxy proxy(settings);
  proxy.start("127.0.0.1");

  // Direct: libcurl fetches.
  auto directStart = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i)
      threads.emplace_back([&] {
        HTTPRequest request;
        request.url = upstream.url("large");
        request.trustedCertificatesPEM = ca.certificatePEM;
        HTTPTransferHandlers handlers;
        handlers.onBody = [](std::string_view) { return true; };
        HTTPClient::shared().perform(request, handlers);
      });
    for (auto& t : threads) t.join();
  }
  double direct = seconds(Clock::now() - directStart);

  long before = residentKiB();
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      long now = residentKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto proxiedStart = Clock::now();
  std::atomic<std::uint64_t> proxiedBytes{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i)
      threads.emplace_back([&, i] {
        std::string from = "127.0.0." + std::to_string(2 + i);
        auto fd = connectTo(proxy.port(), from.c_str());
        std::string request = "GET /large HTTP/1.1\r\n\r\n";
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        proxiedBytes += drain(fd.get());
      });
    for (auto& t : threads) t.join();
  }
  double proxied = seconds(Clock::now() - proxiedStart);
  sampling = false;
  sampler.join();
  std::printf("concurrent GETs: %d x %llu MiB; direct %.2f s, through the proxy %.2f s; ratio %.2f; "
              "resident growth %ld KiB (bytes received %llu)\n",
              kConcurrent, static_cast<unsigned long long>(kBodyBytes >> 20), direct, proxied, direct / proxied,
              peak - before, static_cast<unsigned long long>(proxiedBytes.load()));

  // Tunnel against a direct copy and against the bare relay: per round one
  // of each, the order turning, so that load elsewhere on the machine weighs
  // on all alike; the medians of the rounds' ratios are printed.
  auto directCopy = [&] {
    auto start = Clock::now();
    auto fd = connectTo(source.port());
    std::uint64_t copied = drain(fd.get());
    if (copied != kTunnelBytes) std::fprintf(stderr, "direct copy: %llu bytes\n", static_cast<unsigned long long>(copied));
    return seconds(Clock::now() - start);
  };
  auto throughTunnel = [&] {
    auto start = Clock::now();
    auto fd = connectTo(proxy.port(), "127.0.0.2");
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(source.port()) + " HTTP/1.1\r\n\r\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char established[39];
    ::recv(fd.get(), established, sizeof established, MSG_WAITALL);
    ::shutdown(fd.get(), SHUT_WR);
    std::uint64_t tunnelled = drain(fd.get());
    if (tunnelled != kTunnelBytes) std::fprintf(stderr, "tunnel: %llu bytes\n", static_cast<unsigned long long>(tunnelled));
    return seconds(Clock::now() - start);
  };
  SpliceRelay relay(source.port());
  auto throughRelay = [&] {
    auto start = Clock::now();
    auto fd = connectTo(relay.port());
    ::shutdown(fd.get(), SHUT_WR);
    std::uint64_t relayed = drain(fd.get());
    if (relayed != kTunnelBytes) std::fprintf(stderr, "splice relay: %llu bytes\n", static_cast<unsigned long long>(relayed));
    return seconds(Clock::now() - start);
  };
  std::vector<double> copies, tunnels, relays, ratios, relayRatios;
  for (int round = 0; round < tunnelRounds; ++round) {
    double copy = 0, tunnel = 0, bare = 0;
    // The order turns each round, so that load elsewhere weighs on all alike.
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          copy = directCopy();
          break;
        case 1:
          tunnel = throughTunnel();
          break;
        default:
          bare = throughRelay();
          break;
      }
    }
    copies.push_back(copy);
    tunnels.push_back(tunnel);
    relays.push_back(bare);
    ratios.push_back(copy / tunnel);
    relayRatios.push_back(bare / tunnel);
  }
  std::printf("tunnel: 1 GiB; direct copy %.2f s, through the tunnel %.2f s; ratio %.2f (goal >= 0.8; medians of %d rounds)\n",
              median(copies), median(tunnels), median(ratios), tunnelRounds);
  std::printf("tunnel: 1 GiB; bare splice relay %.2f s, through the tunnel %.2f s; ratio %.2f (the relay's hop alone: "
              "direct copy / relay %.2f)\n",
              median(relays), median(tunnels), median(relayRatios), median(copies) / median(relays));
  proxy.stop();
  return 0;
}
