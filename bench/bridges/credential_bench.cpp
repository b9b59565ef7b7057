// The credential channel and the password-manager session against the bare
// work underneath them, both measured in this run:
//
//   Refusals: a flood of password requests that the guards refuse (passwords
//   switched off, most of them rate-limited) flows from a stand-in guest
//   through CredentialBridge (strand framing, the hand-off to the main
//   sequence, parsing, the guards and the reply). Baseline: the same bytes
//   cut by the core's LineFramer in 64 KiB reads and each line parsed.
//   SRP: one client exchange (A, then message 1 with v and S) against three
//   bare 3072-bit modular exponentiations with exponents of the same sizes.
//
//   credential_bench [request lines, default 100000]

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// Lines per second through the bridge, each answered.
double throughBridge(const std::string& bytes, int lines) {
  AsioMainExecutor executor;
  testing::FakeSocketDevice device;
  NoSheets sheets;
  testing::MemoryKeychain keychain;
  CredentialBridge bridge(device, WindowHandle(1), {sheets, keychain, {}}, executor);
  bridge.enablePasswords = false;
  auto guest = device.connectFromGuest(CredentialBridge::vsockPort);
  if (!guest || !executor.runUntil([&] { return bridge.isConnected(); }, 10s)) std::abort();
  auto started = Clock::now();
  std::thread writer([&] { sendAll(guest->get(), bytes); });
  std::size_t answered = 0;
  std::thread reader([&] {
    char chunk[65536];
    while (answered < std::size_t(lines)) {
      ssize_t n = ::recv(guest->get(), chunk, sizeof chunk, 0);
      if (n <= 0) std::abort();
      answered += std::size_t(std::count(chunk, chunk + n, '\n'));
    }
  });
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    reader.join();
    done = true;
  });
  if (!executor.runUntil([&] { return done.load(); }, 120s)) std::abort();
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
