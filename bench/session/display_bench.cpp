// The guest display over D-Bus: scanouts, small updates and key presses per
// second through DBusDisplayClient (each frame checked, copied and applied on
// the main sequence; each key queued and sent in order), against the same
// peer calls answered by a listener that does nothing, measured in the same
// run. Goal: a ratio of at least 0.8.
//
// Both sides get the very same prebuilt call parameters (one full frame of
// 1.2 MB for a scanout), so the peer copies no payload per call and neither
// side pays for the other's allocations; at most kWindow calls are
// unanswered at a time, which keeps the bytes in flight, and so the memory
// churn, small and alike, and freed message buffers stay mapped (see main).
// Each round runs both sides in turn, the order alternating; the ratio is
// taken per round and the median printed, after one warm-up round.
//
//   display_bench [rounds, default 9]

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/guest_display_dbus.h"
#include "testing/fake_qemu_display_peer.h"

namespace {

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeQemuDisplayPeer;

constexpr std::uint32_t kFormat = guest_display::formatX8R8G8B8;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The baseline client: registers a listener whose methods return at once,
// and calls the keyboard directly.
class NoopClient {
 public:
  explicit NoopClient(UniqueFd socket) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, fd = socket.release()] {
      g_main_context_push_thread_default(context_);
      GSocket* s = g_socket_new_from_fd(fd, nullptr);
      GSocketConnection* stream = g_socket_connection_factory_create_connection(s);
      qemu_ = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                         nullptr, nullptr, nullptr);
      g_object_unref(stream);
      g_object_unref(s);
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      GUnixFDList* fds = g_unix_fd_list_new();
      g_unix_fd_list_append(fds, pair[1], nullptr);
      ::close(pair[1]);
      g_dbus_connection_call_with_unix_fd_list(qemu_, nullptr, FakeQemuDisplayPeer::consolePath,
                                               "org.qemu.Display1.Console", "RegisterListener", g_variant_new("(h)", 0),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, fds, nullptr, nullptr, nullptr);
      g_object_unref(fds);
      GSocket* ls = g_socket_new_from_fd(pair[0], nullptr);
      GSocketConnection* lstream = g_socket_connection_factory_create_connection(ls);
      listener_ = g_dbus_connection_new_sync(
          G_IO_STREAM(lstream), nullptr,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
          nullptr, nullptr, nullptr);
      g_object_unref(lstream);
      g_object_unref(ls);
      node_ = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.qemu.Display1.Listener">
        <method name="Scanout"><arg type="u" direction="in"/><arg type="u" direction="in"/><arg type="u" direction="in"/>
          <arg type="u" direction="in"/><arg type="ay" direction="in"/></method>
        <method name="Update"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="i" direction="in"/>
          <arg type="i" direction="in"/><arg type="u" direction="in"/><arg type="u" direction="in"/>
          <arg type="ay" direction="in"/></method></interface></node>)",
                                           nullptr);
      static const GDBusInterfaceVTable vtable{
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(listener_, "/org/qemu/Display1/Listener", node_->interfaces[0], &vtable,
                                        nullptr, nullptr, nullptr);
      g_dbus_connection_start_message_processing(listener_);
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(listener_, nullptr, nullptr);
      g_dbus_connection_close_sync(qemu_, nullptr, nullptr);
      g_object_unref(listener_);
      g_object_unref(qemu_);
      g_dbus_node_info_unref(node_);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }
  ~NoopClient() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // `count` key presses in order, as our client would send them.
  void pressKeys(int count) {
    struct Job {
      NoopClient* self;
      int count;
    };
    auto* job = new Job{this, count};
    g_main_context_invoke(context_, [](gpointer data) -> gboolean {
      std::unique_ptr<Job> job(static_cast<Job*>(data));
      for (int i = 0; i < job->count; ++i)
        g_dbus_connection_call(job->self->qemu_, nullptr, FakeQemuDisplayPeer::consolePath,
                               "org.qemu.Display1.Keyboard", "Press", g_variant_new("(u)", 30u), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      return G_SOURCE_REMOVE;
    }, job);
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  GDBusConnection* qemu_ = nullptr;
  GDBusConnection* listener_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

std::pair<UniqueFd, UniqueFd> socketPair() {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  return {UniqueFd(pair[0]), UniqueFd(pair[1])};
}

// Runs the main sequence until `done`, checking it every millisecond:
// runUntil() sleeps up to 100 ms when no handler arrives, which a condition
// set on another thread (the peer's call count) never wakes.
template <class Done>
void spinUntil(AsioMainExecutor& executor, Done done) {
  auto deadline = Clock::now() + 60s;
  while (!done() && Clock::now() < deadline) executor.runFor(1ms);
}

constexpr std::size_t kWindow = 8;

// Per second: `count` calls of `method`, cycling through `parameters`, at
// most kWindow unanswered; then (ours only) the main sequence has applied
// `applied()` of them. The main sequence runs while the calls are answered,
// as it would in the application.
template <class Applied>
double callsPerSecond(AsioMainExecutor& executor, FakeQemuDisplayPeer& peer, const char* method,
                      const std::vector<GVariant*>& parameters, int count, Applied applied) {
  std::deque<std::future<std::string>> unanswered;
  auto settleOldest = [&] {
    executor.context().poll();
    if (unanswered.front().wait_for(100us) != std::future_status::ready) return;
    if (auto error = unanswered.front().get(); !error.empty()) {
      std::fprintf(stderr, "display_bench: %s failed: %s\n", method, error.c_str());
      std::exit(1);
    }
    unanswered.pop_front();
  };
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    while (unanswered.size() >= kWindow) settleOldest();
    unanswered.push_back(peer.callListener(method, parameters[std::size_t(i) % parameters.size()]));
  }
  while (!unanswered.empty()) settleOldest();
  if (!executor.runUntil([&] { return applied() >= count; }, 60s)) {
    std::fprintf(stderr, "display_bench: %s: frames not applied\n", method);
    std::exit(1);
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// A call's parameters, kept for the whole run.
GVariant* kept(GVariant* parameters) { return g_variant_ref_sink(parameters); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // GDBus allocates a message buffer per call on both ends (1.2 MB for a
  // scanout). By default glibc maps and unmaps or trims such blocks, and each
  // fresh page then costs a fault; how many depends on each thread's arena
  // history, which made the same calls swing tenfold in speed. Kept blocks
  // take that out of both sides alike.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  AsioMainExecutor executor;

  auto [ours, peerEnd] = socketPair();
  DBusDisplayClient client(executor);
  FakeQemuDisplayPeer peer(std::move(peerEnd));
  int applied = 0;
  client.setFrameHandler([&](const GuestDisplayRect&) { ++applied; });
  client.start(std::move(ours));
  // Our end of the listener handshake may finish before the peer's does.
  if (!executor.runUntil([&] { return client.connected() && peer.listenerReady(); }, 10s)) {
    std::fprintf(stderr, "display_bench: no display connection\n");
    return 1;
  }
  auto [noopEnd, noopPeerEnd] = socketPair();
  FakeQemuDisplayPeer noopPeer(std::move(noopPeerEnd));
  NoopClient noop(std::move(noopEnd));
  if (!executor.runUntil([&] { return noopPeer.listenerReady(); }, 10s)) {
    std::fprintf(stderr, "display_bench: no baseline connection\n");
    return 1;
  }

  auto frame = FakeQemuDisplayPeer::solid(640, 480, 640 * 4, 0xff336699);
  auto square = FakeQemuDisplayPeer::solid(32, 32, 32 * 4, 0xff00ff00);
  std::vector<GVariant*> scanouts{
      kept(g_variant_new("(uuuu@ay)", 640u, 480u, 2560u, kFormat, FakeQemuDisplayPeer::bytes(frame)))};
  std::vector<GVariant*> updates;
  for (int i = 0; i < 16; ++i)
    updates.push_back(kept(g_variant_new("(iiiiuu@ay)", (i * 32) % 608, (i * 32) % 448, 32, 32, 128u, kFormat,
                                         FakeQemuDisplayPeer::bytes(square))));
  constexpr int kScanouts = 200, kUpdates = 2000, kKeys = 2000;

  struct Rates {
    double scanouts, updates, keys;
  };
  auto measureOurs = [&]() -> Rates {
    Rates r{};
    applied = 0;
    r.scanouts = callsPerSecond(executor, peer, "Scanout", scanouts, kScanouts, [&] { return applied; });
    applied = 0;
    r.updates = callsPerSecond(executor, peer, "Update", updates, kUpdates, [&] { return applied; });
    auto before = peer.callCount();
    auto start = Clock::now();
    for (int i = 0; i < kKeys; ++i) client.pressKey(30);
    spinUntil(executor, [&] { return peer.callCount() >= before + kKeys; });
    r.keys = kKeys / std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  };
  auto measureBaseline = [&]() -> Rates {
    Rates r{};
    r.scanouts = callsPerSecond(executor, noopPeer, "Scanout", scanouts, kScanouts, [] { return 1 << 30; });
    r.updates = callsPerSecond(executor, noopPeer, "Update", updates, kUpdates, [] { return 1 << 30; });
    auto before = noopPeer.callCount();
    auto start = Clock::now();
    noop.pressKeys(kKeys);
    spinUntil(executor, [&] { return noopPeer.callCount() >= before + kKeys; });
    r.keys = kKeys / std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  };

  measureOurs();
  measureBaseline();
  std::vector<double> scanoutRatio, updateRatio, keyRatio;
  for (int round = 0; round < rounds; ++round) {
    Rates ours{}, base{};
    if (round % 2 == 0) {
      ours = measureOurs();
      base = measureBaseline();
    } else {
      base = measureBaseline();
      ours = measureOurs();
    }
    scanoutRatio.push_back(ours.scanouts / base.scanouts);
    updateRatio.push_back(ours.updates / base.updates);
    keyRatio.push_back(ours.keys / base.keys);
    std::printf("round %d: scanouts %.0f/s vs %.0f/s, updates %.0f/s vs %.0f/s, keys %.0f/s vs %.0f/s\n", round,
                ours.scanouts, base.scanouts, ours.updates, base.updates, ours.keys, base.keys);
  }
  for (auto* v : scanouts) g_variant_unref(v);
  for (auto* v : updates) g_variant_unref(v);
  std::printf("(medians of %d rounds, ratios per round)\n", rounds);
  std::printf("scanouts ratio %.2f (goal >= 0.8)\n", median(scanoutRatio));
  std::printf("updates ratio %.2f (goal >= 0.8)\n", median(updateRatio));
  std::printf("keys ratio %.2f (goal >= 0.8)\n", median(keyRatio));
  return 0;
}
