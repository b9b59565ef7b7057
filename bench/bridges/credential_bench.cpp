// The credential channel and the password-manager session against the bare
// work underneath them, both measured in this run:
//
//   Refusals: a flood of password requests that the guards refuse (passwords
//   switched off, most of them rate-limited) flows from a stand-in guest
//   through CredentialBridge (strand framing, the hand-off to the main
//   sequence, parsing, the guards and the reply), with a bounded number of
//   requests unanswered. Baseline: the same bytes
//   cut by the core's LineFramer in 64 KiB reads and each line parsed.
//   SRP: one client exchange (A, then message 1 with v and S) against three
//   bare 3072-bit modular exponentiations with exponents of the same sizes.
//
//   credential_bench [request lines, default 100000]

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "BrowserBridges/credentials/srp_client.h"
#include "Platform/core/asio_main_executor.h"
#include "Platform/core/encoding.h"
#include "Platform/core/random.h"
#include "SandboxEngine/bridges/line_framer.h"
#include "testing/fake_socket_device.h"
#include "testing/memory_keychain.h"

namespace {

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class NoSheets final : public CredentialSheetPresenter {
 public:
  void beginSheet(const CredentialSheet&, WindowHandle, Done done) override { done(1); }
  bool windowExists(WindowHandle) const override { return true; }
};

std::string requestLines(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += R"({"type":"password_fill","requestId":"req-)" + std::to_string(i) +
             R"(","domain":"login.example.com","username":"someone@example.com"})" + "\n";
  }
  return bytes;
}

// A failed run says why before it ends.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "credential_bench: %s\n", why.c_str());
  std::abort();
}

std::string socketEnd(ssize_t n) { return n == 0 ? "end of stream" : std::strerror(errno); }

// Lines per second through the bridge, each answered. The stand-in guest
// keeps at most kInFlight requests unanswered, as a guest that reads its
// replies does: the bridge disconnects a peer whose unread replies pass its
// 1 MiB outgoing cap, and a flood of all the lines at once reaches that cap
// whenever the reading thread falls behind (two cores, five busy threads).
constexpr std::size_t kInFlight = 4096;  // some 400 KiB of replies at most

double throughBridge(const std::string& bytes, int lines) {
  AsioMainExecutor executor;
  testing::FakeSocketDevice device;
  NoSheets sheets;
  testing::MemoryKeychain keychain;
  CredentialBridge bridge(device, WindowHandle(1), {sheets, keychain, {}}, executor);
  bridge.enablePasswords = false;
  auto guest = device.connectFromGuest(CredentialBridge::vsockPort);
  if (!guest || !executor.runUntil([&] { return bridge.isConnected(); }, 10s)) die("the bridge took no connection");
  std::vector<std::size_t> lineEnds;  // the offset after each line feed
  for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
    lineEnds.push_back(at + 1);
  const std::size_t total = std::size_t(lines);
  std::mutex mutex;
  std::condition_variable replied;
  std::size_t answered = 0;  // under mutex
  auto started = Clock::now();
  std::thread writer([&] {
    std::size_t sentLines = 0, sentBytes = 0;
    while (sentLines < total) {
      std::size_t upTo;
      {
        std::unique_lock lock(mutex);
        replied.wait(lock, [&] { return sentLines - answered < kInFlight; });
        upTo = std::min(total, answered + kInFlight);
      }
      std::size_t end = lineEnds[upTo - 1];
      while (sentBytes < end) {
        ssize_t n = ::send(guest->get(), bytes.data() + sentBytes, end - sentBytes, MSG_NOSIGNAL);
        if (n <= 0) die("send after " + std::to_string(sentBytes) + " bytes: " + socketEnd(n));
        sentBytes += std::size_t(n);
      }
      sentLines = upTo;
    }
  });
  std::thread reader([&] {
    char chunk[65536];
    for (std::size_t seen = 0; seen < total;) {
      ssize_t n = ::recv(guest->get(), chunk, sizeof chunk, 0);
      if (n <= 0) die("the bridge ended the connection after " + std::to_string(seen) + " replies: " + socketEnd(n));
      seen += std::size_t(std::count(chunk, chunk + n, '\n'));
      {
        std::lock_guard lock(mutex);
        answered = seen;
      }
      replied.notify_one();
    }
  });
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    reader.join();
    done = true;
  });
  if (!executor.runUntil([&] { return done.load(); }, 120s)) die("the replies did not come within 120 s");
  double elapsed = seconds(started);
  writer.join();
  watcher.join();
  bridge.stop();
  return lines / elapsed;
}

double bareFramingAndParse(const std::string& bytes, int lines) {
  auto started = Clock::now();
  LineFramer framer(CredentialBridge::kMaxPendingBytes);
  std::vector<std::string> cut;
  std::size_t parsed = 0;
  for (std::size_t at = 0; at < bytes.size(); at += CredentialBridge::kReadChunkBytes) {
    cut.clear();
    framer.append(std::string_view(bytes).substr(at, CredentialBridge::kReadChunkBytes), cut);
    for (const auto& line : cut) parsed += nlohmann::json::parse(line).size();
  }
  double elapsed = seconds(started);
  if (parsed == 0) std::abort();
  return lines / elapsed;
}

// Exchanges per second: a fresh session and its message 1.
double srpExchanges(int count, const nlohmann::json& message1) {
  auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto client = SRPClient::create();
    if (!client) std::abort();
    client->pin = "123456";
    client->protocolVersion = 1;
    if (!client->processMessage1(message1)) std::abort();
  }
  return count / seconds(started);
}

// Groups of three modular exponentiations per second: 256-bit exponents for
// A and v, a 512-bit one for S.
double bareExponentiations(int count) {
  const BigUnsigned& N = SRPClient::N();
  BigUnsigned base = BigUnsigned::fromBytes(randomBytes(384)) % N;
  BigUnsigned short1 = BigUnsigned::fromBytes(randomBytes(32));
  BigUnsigned long1 = BigUnsigned::fromBytes(randomBytes(64));
  auto started = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < count; ++i) {
    sink += SRPClient::g().modPow(short1, N).bitLength();
    sink += SRPClient::g().modPow(short1, N).bitLength();
    sink += base.modPow(long1, N).bitLength();
  }
  double elapsed = seconds(started);
  if (sink == 0) std::abort();
  return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (lines <= 0) lines = 100000;
  std::string bytes = requestLines(lines);

  std::vector<double> bridgeRates, bareRates;
  for (int round = 0; round < kRounds; ++round) {
    bareRates.push_back(bareFramingAndParse(bytes, lines));
    bridgeRates.push_back(throughBridge(bytes, lines));
  }
  double bridge = median(bridgeRates), bare = median(bareRates);
  std::printf("refused requests: %d lines, bridge %.0f lines/s, bare framing and parse %.0f lines/s, ratio %.3f\n",
              lines, bridge, bare, bridge / bare);

  BigUnsigned b = BigUnsigned::fromBytes(randomBytes(32));
  nlohmann::json message1{{"s", "0x" + hexEncode(randomBytes(16))},
                          {"B", "0x" + SRPClient::g().modPow(b, SRPClient::N()).hex()}};
  constexpr int kExchanges = 40;
  std::vector<double> srpRates, expRates;
  for (int round = 0; round < kRounds; ++round) {
    expRates.push_back(bareExponentiations(kExchanges));
    srpRates.push_back(srpExchanges(kExchanges, message1));
  }
  double srp = median(srpRates), exps = median(expRates);
  std::printf("SRP exchange: %.1f exchanges/s, three bare 3072-bit exponentiations %.1f/s, ratio %.3f\n", srp, exps,
              srp / exps);
  return 0;
}
