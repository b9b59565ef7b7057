#include "SandboxEngine/network/host_network_watcher.h"

#include <gtest/gtest.h>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/network/network_refresh_bridge.h"
#include "SandboxEngine/network/rtnetlink_path_source.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/network_namespace.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

TEST(NetworkIdentity, DescribesInterfacesAndAddressesAsSpecified) {
  struct Case {
    const char* what;
    NetworkPathSnapshot snapshot;
    std::string identity;
  };
  const std::vector<Case> cases = {
      {"not satisfied", {false, {{"en0", "wifi"}}, {{"en0", "192.168.1.20"}}}, "unsat"},
      {"wifi only", {true, {{"wlan0", "wifi"}}, {{"wlan0", "192.168.1.20"}}}, "wlan0:wifi|wlan0=192.168.1.20"},
      {"path order kept, addresses sorted as text",
       {true, {{"wlan0", "wifi"}, {"eth1", "eth"}}, {{"wlan0", "10.0.0.9"}, {"eth1", "10.0.0.5"}, {"wlan0", "10.0.0.10"}}},
       "wlan0:wifi,eth1:eth|eth1=10.0.0.5;wlan0=10.0.0.10;wlan0=10.0.0.9"},
      {"loopback left out",
       {true, {{"eth0", "eth"}}, {{"lo", "10.1.1.1"}, {"eth0", "127.0.0.2"}, {"docker0", "172.17.0.1"}}},
       "eth0:eth|docker0=172.17.0.1"},
      {"no addresses", {true, {{"eth0", "eth"}}, {}}, "eth0:eth|"},
  };
  for (const Case& c : cases) EXPECT_EQ(networkIdentity(c.snapshot), c.identity) << c.what;
}

// A source the test drives by hand.
class FakePathSource final : public NetworkPathSource {
 public:
  bool start(Handler handler) override {
    *handler_ = std::move(handler);
    return true;
  }
  void stop() override { *handler_ = nullptr; }
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
};

NetworkPathSnapshot onAddress(const std::string& address) { return {true, {{"eth0", "eth"}}, {{"eth0", address}}}; }

class HostNetworkWatcherTest : public ::testing::Test {
 protected:
  HostNetworkWatcherTest() {
    auto owned = std::make_unique<FakePathSource>();
    handler = owned->handler_;
    watcher = std::make_unique<HostNetworkWatcher>(executor, std::move(owned));
    watcher->onChange([this] {
      ++changes;
      // Observers run before any refresh goes out.
      observedBeforeRefresh = guest && received(guest->get()).empty();
    });
    watcher->start();
  }

  void report(const NetworkPathSnapshot& snapshot) {
    (*handler)(snapshot);
    executor.runPending();
  }
  static std::string received(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  testing::FakeMainExecutor executor;
  std::shared_ptr<NetworkPathSource::Handler> handler;
  std::unique_ptr<HostNetworkWatcher> watcher;
  int changes = 0;
  bool observedBeforeRefresh = false;
  std::optional<UniqueFd> guest;
};

// The first identity is silent and a repeated one does nothing; a burst of
// changes, even one that comes back to where it started, ends in one
// fan-out 0.5 s after its last change.
TEST_F(HostNetworkWatcherTest, SettlesBurstsIntoOneFanOut) {
  report(onAddress("10.0.0.5"));
  report(onAddress("10.0.0.5"));
  executor.advance(2s);
  EXPECT_EQ(changes, 0);

  report(onAddress("10.0.0.6"));
  executor.advance(300ms);
  report(onAddress("10.0.0.5"));
  executor.advance(499ms);
  EXPECT_EQ(changes, 0);
  executor.advance(1ms);
  EXPECT_EQ(changes, 1);

  report({false, {}, {}});  // losing connectivity is a change
  executor.advance(500ms);
  EXPECT_EQ(changes, 2);
}

// Observers run first, then every registered live bridge refreshes; a
// released bridge is dropped, and registering twice keeps one entry.
TEST_F(HostNetworkWatcherTest, RunsObserversThenRefreshesRegisteredBridges) {
  testing::FakeSocketDevice device;
  auto bridge = NetworkRefreshBridge::create(executor, device);
  guest = device.connectFromGuest(NetworkRefreshBridge::kPort);
  ASSERT_TRUE(guest);
  executor.runPending();
  watcher->registerBridge(bridge);
  watcher->registerBridge(bridge);
  testing::FakeSocketDevice otherDevice;
  auto released = NetworkRefreshBridge::create(executor, otherDevice);
  watcher->registerBridge(released);
  released.reset();
  EXPECT_EQ(watcher->bridgeCount(), 2u);

  report(onAddress("10.0.0.5"));
  report(onAddress("10.0.0.6"));
  executor.advance(500ms);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(observedBeforeRefresh);
  EXPECT_EQ(received(guest->get()), "{\"type\":\"refresh\"}\n");
  EXPECT_EQ(watcher->bridgeCount(), 1u);

  watcher->unregisterBridge(bridge.get());
  watcher->unregisterBridge(bridge.get());
  EXPECT_EQ(watcher->bridgeCount(), 0u);
  bridge->stop();
}

// The rtnetlink source in a namespace of the test's own: adding an address
// to an interface is one identity change, and one settled fan-out. The
// interface is a dummy where the kernel has that module, else one end of a
// veth pair (whose other end then shows as a second available interface).
TEST(RtnetlinkPathSource, ReportsAnAddressAddedToADummyInterface) {
  testing::NetworkNamespace netns;
  if (!netns.available()) GTEST_SKIP() << "no network namespaces here";
  std::string others;
  if (!netns.ip("link add d0 type dummy")) {
    ASSERT_TRUE(netns.ip("link add d0 type veth peer name d1"));
    ASSERT_TRUE(netns.ip("link set d1 up"));
    others = ",d1:eth";
  }
  ASSERT_TRUE(netns.ip("link set d0 up"));
  ASSERT_TRUE(netns.ip("addr add 10.99.0.2/24 dev d0"));
  ASSERT_TRUE(netns.ip("route add default via 10.99.0.1 dev d0"));
  // A veth end reports its carrier (LOWER_UP) once both ends are up, and the
  // running state the source counts follows when the kernel's link watch has
  // seen it ("state UP"; a dummy stays "UNKNOWN"). The watcher starts once
  // every link has settled, so that its first snapshot is the one compared.
  auto settled = [&](const std::string& link) {
    return netns.run([&] {
      auto shown = runSubprocess({"ip", "-o", "link", "show", link}, {}, std::chrono::milliseconds(10000));
      if (!shown.ok() || !shown->status.success()) return false;
      const std::string& line = shown->standardOutput;
      return line.find("LOWER_UP") != std::string::npos &&
             (line.find(" state UP ") != std::string::npos || line.find(" state UNKNOWN ") != std::string::npos);
    });
  };
  ASSERT_TRUE(testing::waitUntil([&] { return settled("d0") && (others.empty() || settled("d1")); }));

  // Forwards the real source's reports and keeps their identities.
  struct Recording final : NetworkPathSource {
    bool start(Handler handler) override {
      // Recorded after the watcher has it, so a test that sees the identity
      // finds the watcher's work already posted.
      return inner.start([this, handler](const NetworkPathSnapshot& snapshot) {
        handler(snapshot);
        std::lock_guard lock(mutex);
        identities.push_back(networkIdentity(snapshot));
      });
    }
    void stop() override { inner.stop(); }
    std::vector<std::string> seen() {
      std::lock_guard lock(mutex);
      return identities;
    }
    RtnetlinkPathSource inner;
    std::mutex mutex;
    std::vector<std::string> identities;
  };
  auto owned = std::make_unique<Recording>();
  Recording* source = owned.get();
  testing::FakeMainExecutor executor;
  HostNetworkWatcher watcher(executor, std::move(owned));
  int changes = 0;
  watcher.onChange([&] { ++changes; });
  netns.run([&] { watcher.start(); });

  ASSERT_TRUE(testing::waitUntil([&] { return !source->seen().empty(); }));
  EXPECT_EQ(source->seen().back(), "d0:eth" + others + "|d0=10.99.0.2");
  executor.runPending();
  executor.advance(1s);
  EXPECT_EQ(changes, 0);

  ASSERT_TRUE(netns.ip("addr add 10.99.0.3/24 dev d0"));
  ASSERT_TRUE(testing::waitUntil([&] { return source->seen().back() == "d0:eth" + others + "|d0=10.99.0.2;d0=10.99.0.3"; }));
  executor.runPending();
  executor.advance(500ms);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace halcyte
