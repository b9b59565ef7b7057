// The DevTools and input paths against the bare work underneath them, both
// measured in this run:
//
//   Wheel: events from CDPWheelInjector::wheel (io strand, attach, command
//   envelope, masked frames, bounded non-blocking writes) until the fake
//   endpoint decoded them. Baseline: the same frames written with blocking
//   writes on a socketpair to the same endpoint. Goal: ratio >= 0.5.
//   Frames: parseFrame over a buffer of frames, against copying the bytes.
//   Port 5007: deliveries (connect, write, close, one at a time) over the
//   loopback machine's hybrid vsock, against raw Unix connect-write-close.
//
//   cdp_wheel_bench [wheel events, default 50000]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BrowserBridges/tabs-input/cdp_wheel_injector.h"
#include "BrowserBridges/tabs-input/devtools_wire.h"
#include "BrowserBridges/tabs-input/guest_input_delivery.h"
#include "Platform/core/asio_main_executor.h"
#include "testing/fake_devtools_endpoint.h"
#include "testing/fake_socket_device.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace {

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times three pairs of runs in turn, each pair ending in one printed row. Both wheel runs stop the
// clock on the fake endpoint's command count, not when the sender is done, so unread data does not
// count as delivered. The frame pair works purely in memory, and the delivery pair opens a new
// connection for each message. Where an executor is involved, the calling thread has to run it for
// completions to arrive, so the waits there go through runUntil.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The coordinates and deltas equal the arguments that injectorRate passes to wheel, so both wheel
// runs describe the same event; just the id varies. frames reuses it as payload.
std::string command(int id) {
  return nlohmann::json{{"id", id},
                        {"method", "Input.dispatchMouseEvent"},
                        {"params", {{"type", "mouseWheel"}, {"x", 120.5}, {"y", 300.0}, {"deltaX", 0.0}, {"deltaY", -4.5}}},
                        {"sessionId", "S-T"}}
      .dump();
}

double injectorRate(int events) {
  AsioMainExecutor executor;
  testing::FakeSocketDevice device;
  CDPBridge pool(device, executor);
  testing::FakeDevToolsEndpoint endpoint;
  // release gives up ownership of the descriptor, which the endpoint serves from here on.
  for (int i = 0; i < 2; ++i) endpoint.serve(device.connectFromGuest(CDPBridge::vsockPort)->release());
  executor.runUntil([&] { return pool.poolSize() == 2; }, 10s);
  testing::TempDir dir;
  UserDefaults defaults(dir / "d.json");
  CDPWheelInjector injector(pool, executor, WorkerPool::shared(), defaults);
  injector.start();
  executor.runUntil([&] { return injector.isReady(); }, 10s);
  injector.wheel("T", 1, 1, 0, 1, 0);  // the attach
  // Two commands reach the endpoint before the clock starts. Waiting for them keeps the attach out
  // of the timing, and they are the 2 added to the target below: 50000 events wait for a count of
  // 50002.
  executor.runUntil([&] { return endpoint.commandCount() == 2; }, 10s);
  auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    injector.wheel("T", 120.5, 300, 0, -4.5, 0);
    // Lets the executor handle what is ready without waiting for more. With 50000 events this
    // happens 196 times, at i = 0, 256 and so on up to 49920.
    if (i % 256 == 0) executor.runFor(0ms);
  }
  executor.runUntil([&] { return endpoint.commandCount() >= std::size_t(events) + 2; }, 120s);
  double rate = events / seconds(start);
  injector.stop();
  return rate;
}

double socketpairRate(int events) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  testing::FakeDevToolsEndpoint endpoint;
  endpoint.serve(fds[1]);
  // The endpoint speaks WebSocket, which starts with an HTTP upgrade, so this goes out before the
  // first frame and before the clock starts.
  std::string upgrade = DevToolsWire::upgradeRequest("/devtools/browser/x", DevToolsWire::webSocketKey());
  (void)!::write(fds[0], upgrade.data(), upgrade.size());
  // Unread replies could fill the socket's buffer and block the endpoint, which would then stop
  // reading the frames sent below.
  std::thread drain([fd = fds[0]] {  // the endpoint's replies
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    // Building the JSON and the frame happens inside the timed loop, so the baseline pays for
    // encoding as well as for the writes.
    std::string frame = DevToolsWire::frame(command(i + 1), DevToolsWire::kOpText);
    std::size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = ::send(fds[0], frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // No attach happens on this side, so the target is the plain number of events.
  endpoint.waitForCommands(events, 120s);
  double rate = events / seconds(start);
  ::shutdown(fds[0], SHUT_RDWR);
  endpoint.stop();
  // The shutdown above ends the thread's read loop. The descriptor is closed only after the join,
  // since its number could otherwise be reused while the thread still reads from it.
  drain.join();
  ::close(fds[0]);
  return rate;
}

void frames() {
  std::string buffer;
  // All 20000 frames are laid end to end before the clock starts, so their encoding is not
  // measured.
  for (int i = 0; i < 20000; ++i) buffer += testing::FakeDevToolsEndpoint::serverFrame(command(i), 1);
  constexpr int kRounds = 20;
  auto start = Clock::now();
  std::size_t parsed = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::string_view rest = buffer;
    while (!rest.empty()) {
      auto frame = DevToolsWire::parseFrame(rest);
      // A frame that is not complete ends the pass; continuing without consuming bytes could loop
      // forever.
      if (frame.status != DevToolsWire::ParseStatus::complete) break;
      parsed += frame.frame.payload.size();
      // used is the whole length of the frame in the buffer, so the view moves to the next header
      // without copying.
      rest.remove_prefix(frame.used);
    }
  }
  double parse = seconds(start);
  start = Clock::now();
  std::size_t copied = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::string copy(buffer);
    // Reading one byte of each copy and printing the sums at the end gives both loops a visible
    // result, so the compiler can't drop them as unused.
    copied += copy.size() + static_cast<unsigned char>(copy[r]);
  }
  double copy = seconds(start);
  double mb = double(buffer.size()) * kRounds / 1e6;
  // The ratio divides times, which equals parse rate over copy rate: 0.1 s of copying against 0.4
  // s of parsing gives 0.25.
  std::printf("frames   parseFrame                 %9.0f MB/s     copy     %9.0f MB/s     ratio %.2f  (%zu %zu)\n",
              mb / parse, mb / copy, copy / parse, parsed % 7, copied % 7);
}

void inputAgent() {
  constexpr int kMessages = 300;
  const std::string message = R"({"ctrl":"1","deltaX":"0","deltaY":"-15.0","type":"wheel","x":"10","y":"20"})";
  // Hybrid vsock to the simulated guest's listener.
  double vsockRate = 0;
  {
    AsioMainExecutor executor;
    testing::LoopbackVM vm(executor);
    // Without a booted VM the function leaves early and prints no row.
    if (!vm.boot()) return;
    vm.type("sim-listen 5007");
    // The console line shows that the guest is listening; deliveries sent earlier could find
    // nobody on the port.
    vm.waitForConsole("sim: listening 5007");
    auto delivery = std::make_shared<GuestInputDelivery>(vm.socketDevice(), executor);
    // A few queued at a time, each finished delivery queueing the next.
    int queued = 0, done = 0;
    // The callback captures itself by reference, so next must outlive the deliveries that hold it.
    // The counters are plain ints, which relies on completions running on the thread that runs the
    // executor.
    std::function<void(bool, const std::string&)> next = [&](bool, const std::string&) {
      ++done;
      if (queued < kMessages) {
        ++queued;
        delivery->deliver(message, next);
      }
    };
    auto start = Clock::now();
    // Starts 16 deliveries; each completion queues one more until 300 have been queued, and the
    // last 16 completions only count.
    for (; queued < 16; ++queued) delivery->deliver(message, next);
    executor.runUntil([&] { return done == kMessages; }, 120s);
    vsockRate = kMessages / seconds(start);
  }
  // Raw Unix connect-write-close to a listener that reads each connection.
  testing::TempDir dir;
  std::string path = (dir / "agent").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte copies the terminating null. The path with it must fit in sun_path, 108 bytes
  // on Linux.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 64);
  std::thread server([listener] {
    // Reads each connection to its end before accepting the next, and stops after kMessages of
    // them so that the join can return.
    for (int i = 0; i < kMessages; ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // The clients can finish while connections still wait in the listen queue. Joining before the
  // clock is read makes the rate cover messages read, not just sent.
  server.join();
  double rawRate = kMessages / seconds(start);
  ::close(listener);
  std::printf("port5007 deliveries over vsock     %9.0f msg/s     raw unix %9.0f msg/s     ratio %.2f\n", vsockRate,
              rawRate, vsockRate / rawRate);
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 50000;
  double bridge = injectorRate(events);
  double baseline = socketpairRate(events);
  // The goal is only printed; a lower ratio does not change the exit status.
  std::printf("wheel    injector to endpoint       %9.0f ev/s      frames   %9.0f ev/s      ratio %.2f (goal >= 0.5)\n",
              bridge, baseline, bridge / baseline);
  frames();
  inputAgent();
  return 0;
}
