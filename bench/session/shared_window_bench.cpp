// Shared-window controller requests per second through the controller client
// over hybrid vsock (the socket device, the bridge's own thread, the main
// loop's resumption), against a raw connect, handshake, write, read and close
// of the same lines on the same socket path in the same run. Prints the
// ratio; the goal is at least 0.7.
//
//   shared_window_bench [requests per round, default 2000]

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/hybrid_vsock_protocol.h"
#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"
#include "testing/scripted_shared_window_controller.h"

namespace {

using namespace halcyte;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Odd on purpose for median(): with five sorted values it picks index 2, the true middle one.
constexpr int kRounds = 5;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "shared_window_bench: %s\n", what);
  std::exit(1);
}

// Sorts its own copy, so the caller's order stays as measured. The list must not be empty; with an
// even count the upper of the two middle values is returned.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// send() may take only part of the bytes, so the loop goes on from `done` until all are out.
// MSG_NOSIGNAL makes a closed peer show up as a false return instead of a SIGPIPE that would end
// the process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns the line with its newline. Reading stops only when the buffered bytes end in a newline,
// so the peer must send nothing beyond one line before the next request. A close or an error
// before that ends the run.
std::string readLine(int fd) {
  std::string line;
  char buffer[4096];
  while (line.empty() || line.back() != '\n') {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) die("raw read");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

// The same exchange without the client: connect, handshake, one line each way, close.
double rawRate(const std::filesystem::path& socketPath, int requests) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy leaves the last byte alone, so the path stays
  // null-terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  auto begin = Clock::now();
  for (int i = 0; i < requests; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("raw connect");
    if (!sendAll(fd.get(), hybrid_vsock::connectLine(SharedWindowControllerBridge::vsockPort))) die("raw handshake");
    // The handshake's answer has to be consumed here, or the readLine() below would hand it to the
    // JSON parser as the reply.
    readLine(fd.get());
    std::string line = SharedWindowControllerBridge::canonicalLine({{"cmd", "focus"}, {"id", i + 1}, {"windowId", 7}});
    if (!sendAll(fd.get(), line + "\n")) die("raw write");
    json reply = json::parse(readLine(fd.get()));
    if (!reply.value("ok", false)) die("raw reply");
  }
  return requests / std::chrono::duration<double>(Clock::now() - begin).count();
}

// Requests run strictly one after another, as in rawRate(): each completion posts the next. The
// callbacks capture this function's locals by reference, which holds because it returns only after
// the last completion or ends the process.
double clientRate(AsioMainExecutor& executor, SharedWindowControllerBridge& bridge, int requests) {
  int completed = 0;
  bool failed = false;
  auto begin = Clock::now();
  std::function<void()> next = [&] {
    spawn(bridge.request("focus", {{"windowId", 7}}), [&](std::optional<json> reply, std::exception_ptr error) {
      if (error || !reply || !reply->value("ok", false)) failed = true;
      // Posted rather than called, so requests don't nest on the stack. With 3 requests,
      // completions 1 and 2 post another and the third stops.
      if (++completed < requests && !failed) executor.post(next);
    });
  };
  executor.post(next);
  if (!executor.runUntil([&] { return completed >= requests || failed; }, std::chrono::minutes(2))) die("client stalled");
  if (failed) die("client request failed");
  return requests / std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 1, which keeps the rates and medians
  // meaningful.
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  auto directory = std::filesystem::temp_directory_path() / ("shared-window-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  {
    testing::ScriptedSharedWindowController controller;
    controller.listenHybrid(directory);
    AsioMainExecutor executor;
    HybridVsockDevice device(directory);
    // Declared after the executor and device it is built on, so it is destroyed before them.
    SharedWindowControllerBridge bridge(executor, device, {});
    std::vector<double> client, raw;
    // At least one request even when the division gives 0, as 5 / 10 does; the rate is discarded.
    clientRate(executor, bridge, std::max(1, requests / 10));  // warm-up
    for (int round = 0; round < kRounds; ++round) {
      client.push_back(clientRate(executor, bridge, requests));
      raw.push_back(rawRate(directory / std::string(hybrid_vsock::hostConnectSocketName), requests));
      controller.clearLog();
    }
    // Each side's median is taken first and the ratio formed from the two, not per round.
    double c = median(client), r = median(raw);
    std::printf("shared_window_bench: client %.0f requests/s, raw %.0f requests/s, ratio %.2f (goal >= 0.70)\n", c, r,
                c / r);
  }
  // Runs after the block above has destroyed the controller, device and bridge that use this
  // directory.
  std::filesystem::remove_all(directory);
  return 0;
}
