// The DevTools pump's throughput with 1 and 64 concurrent streams, against a
// plain read-write relay between the same kind of sockets; and GET /health
// answers per second, against a minimal accept-write-close loop. Both
// baselines are measured in the same run; the rows print ratios.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/automation/automation_server.h"
#include "halcyte/automation/devtools_proxy.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the automation code with small hand-written equivalents over the same kinds of sockets.
// For streams, a relay thread joins two socket pairs while a writer feeds one far end and a reader
// empties the other. For requests, one blocking client connects, asks and reads to the end of the
// stream, first against a local loop and then against the real server. The writer, the reader and
// the client abort through check when a transfer fails, which unlike assert stays active when
// NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

// Owns both ends of a connected stream: the relay works on near, the benchmark's writer or reader
// on far.
struct Pair {
  Pair() {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    near = UniqueFd(fds[0]);
    far = UniqueFd(fds[1]);
  }
  UniqueFd near, far;
};

void writeAll(int fd, const std::string& chunk, std::size_t total) {
  for (std::size_t sent = 0; sent < total;) {
    // Each send starts at the front of chunk again, as only the byte count matters, and min trims
    // the last one to the exact total. MSG_NOSIGNAL turns a closed peer into an error that check
    // catches instead of a SIGPIPE.
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
    check(n > 0);
    sent += static_cast<std::size_t>(n);
  }
}

void drain(int fd, std::size_t total) {
  std::vector<char> buffer(65536);
  for (std::size_t got = 0; got < total;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // An end of stream before total also aborts, so lost bytes can't pass as throughput.
    check(n > 0);
    got += static_cast<std::size_t>(n);
  }
}

// The baseline relay: one direction, blocking reads and writes, the same buffer size.
void plainRelay(int from, int to) {
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    // send may take less than it is given: of 65536 bytes read, 40000 may go out first and the
    // remaining 25536 on the next pass.
    for (ssize_t sent = 0; sent < n;) {
      ssize_t w = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += w;
    }
  }
}

// Megabytes per second carried client to guest over `streams` streams.
double throughput(int streams, std::size_t bytesPerStream, bool pump) {
  // Sized once and never resized, so the references and descriptors the threads use stay valid.
  std::vector<Pair> clients(streams), guests(streams);
  std::vector<std::thread> threads;
  std::string chunk(65536, 'x');
  auto started = Clock::now();
  for (int i = 0; i < streams; ++i) {
    int c = clients[i].near.get(), g = guests[i].near.get();
    if (pump)
      threads.emplace_back([c, g] { bridgeLoop(c, g, [] {}); });
    else
      threads.emplace_back([c, g] { plainRelay(c, g); });
    // Every stream adds its relay, writer and reader in this order, at indexes 3i, 3i+1 and 3i+2.
    // The joins below pick threads by t % 3 and depend on it.
    threads.emplace_back([&, i] { writeAll(clients[i].far.get(), chunk, bytesPerStream); });
    threads.emplace_back([&, i] { drain(guests[i].far.get(), bytesPerStream); });
  }
  // Writers and readers first; then closing the clients ends each relay.
  for (std::size_t t = 0; t < threads.size(); ++t)
    if (t % 3 != 0) threads[t].join();
  // Taken once the readers have all their bytes, so ending the relays is not timed.
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // A relay is still blocked reading its near end. Closing the far end gives it the end of stream;
  // joining it before this would hang.
  for (auto& client : clients) client.far.reset();
  for (std::size_t t = 0; t < threads.size(); t += 3) threads[t].join();
  // Decimal megabytes: 64 streams of 8 MiB are 536,870,912 bytes, which in 0.5 s make about 1073.7
  // MB/s.
  return static_cast<double>(bytesPerStream) * streams / seconds / 1e6;
}

UniqueFd connectLoopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SAFETY: sockaddr_in is the IPv4 form of sockaddr.
  check(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  return fd;
}

// Requests per second from one client, each on a new connection.
double requestsPerSecond(std::uint16_t port, int requests) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<char> buffer(4096);
  auto started = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto fd = connectLoopback(port);
    check(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()));
    // The answer's length is not parsed; the loop runs until the server closes, so a connection
    // kept open would stall the client here.
    while (::recv(fd.get(), buffer.data(), buffer.size(), 0) > 0) {
    }
  }
  return requests / std::chrono::duration<double>(Clock::now() - started).count();
}

// The baseline server: accept, read once, write a fixed answer, close.
double minimalServer(int requests) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the system picks a free one; getsockname then writes it back into address
  // for the client.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SAFETY: as above.
  check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  // Listening starts before the server thread does, so an early connection waits in the queue
  // instead of being refused.
  check(::listen(listener.get(), 32) == 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([&] {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::vector<char> buffer(65536);
    // Accepts exactly as many connections as the client makes; with fewer, the join below would
    // wait forever.
    for (int i = 0; i < requests; ++i) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      (void)::recv(fd.get(), buffer.data(), buffer.size(), 0);
      (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  double rate = requestsPerSecond(ntohs(address.sin_port), requests);
  server.join();
  return rate;
}

void row(const char* name, double value, double baseline, const char* unit) {
  std::printf("%-44s %12.1f %-6s  ratio %.2f\n", name, value, unit, value / baseline);
}

}  // namespace

int main() {
  std::printf("%-44s %12s %-6s  %s\n", "case", "value", "unit", "ratio to the baseline above it");
  for (int streams : {1, 64}) {
    // One stream carries 256 MiB; 64 streams carry 8 MiB each, 512 MiB together.
    std::size_t bytes = streams == 1 ? (256u << 20) : (8u << 20);
    double plain = throughput(streams, bytes, false);
    double pumped = throughput(streams, bytes, true);
    std::string label = std::to_string(streams) + (streams == 1 ? " stream" : " streams");
    row(("plain relay, " + label).c_str(), plain, plain, "MB/s");
    row(("DevTools pump, " + label).c_str(), pumped, plain, "MB/s");
  }

  constexpr int kRequests = 3000;
  double minimal = minimalServer(kRequests);
  AsioMainExecutor executor;
  // Port 0 leaves the choice to the system, hence boundPort below.
  AutomationServer server(0, "127.0.0.1", std::string(64, '0'), executor);
  server.start();
  check(server.listening());
  // This thread is busy as the client and does not run the executor meanwhile, so the answers must
  // come from another thread.
  double health = requestsPerSecond(server.boundPort(), kRequests);
  server.stop();
  row("accept-write-close loop", minimal, minimal, "req/s");
  row("automation server GET /health", health, minimal, "req/s");
  return 0;
}
