// The DevTools and input bridges end to end on a LoopbackMachine: the
// simulated guest's DevTools relay (sim-devtools) and its input-agent
// listener on port 5007, reached over hybrid vsock.

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/cdp_wheel_injector.h"
#include "BrowserBridges/tabs-input/cjk_input_bridge.h"
#include "BrowserBridges/tabs-input/gesture_bridge.h"
#include "BrowserBridges/tabs-input/precision_scroll_bridge.h"
#include "Platform/core/asio_main_executor.h"
#include "Platform/core/encoding.h"
#include "testing/fake_host_settings.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Follows one scroll from PrecisionScrollBridge through the injector and the connection pool to
// the simulated relay, and checks each stage by the text the guest prints on its console.
// runUntil() keeps the executor going while it waits, up to 10 seconds.
TEST(DevToolsOverLoopback, APreciseScrollReachesTheAttachedSession) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  testing::TempDir dir;
  UserDefaults defaults(dir / "defaults.json");
  defaults.set("vm.displayScale", 1);
  testing::FakeHostSettings host;
  CDPBridge pool(vm.socketDevice(), executor);
  ASSERT_TRUE(vm.boot());
  vm.type("sim-devtools 2");
  ASSERT_TRUE(vm.waitForConsole("sim: devtools connected 2"));
  // The console line shows the guest's side only; this waits until the host's pool holds both
  // connections as well.
  ASSERT_TRUE(executor.runUntil([&] { return pool.poolSize() == 2; }, 10s));

  auto injector = std::make_shared<CDPWheelInjector>(pool, executor, WorkerPool::shared(), defaults);
  injector->start();
  ASSERT_TRUE(executor.runUntil([&] { return injector->isReady(); }, 10s));
  PrecisionScrollBridge scroll(vm.socketDevice(), executor, false, defaults, host);
  scroll.injector = injector;
  // This id is the one expected in the attach request, and again in the session name S-TAB1.
  scroll.activeTargetId = [] { return std::optional<std::string>("TAB1"); };
  ASSERT_TRUE(scroll.canSend());
  // The event carries the deltas negated: -3 arrives as 3.0 and 0 as -0.0. The position arrives as
  // given.
  scroll.sendScroll(0, -3, 100, 200, false, false, false);
  ASSERT_TRUE(vm.waitForConsole("Target.attachToTarget - {\"flatten\":true,\"targetId\":\"TAB1\"}"));
  ASSERT_TRUE(vm.waitForConsole(
      "Input.dispatchMouseEvent S-TAB1 {\"deltaX\":-0.0,\"deltaY\":3.0,\"type\":\"mouseWheel\",\"x\":100.0,\"y\":200.0}"));

  // The relay's console commands: a ping is answered, a detach makes the
  // next scroll attach again, a close frame loses the socket.
  vm.type("sim-devtools-ping hello");
  ASSERT_TRUE(vm.waitForConsole("sim: devtools pong hello"));
  vm.type("sim-devtools-detach S-TAB1");
  // Counts attach requests in the whole console text so far, so the one made by the first scroll
  // is included.
  auto attaches = [&] {
    std::string console = vm.console();
    std::size_t count = 0;
    for (auto at = console.find("Target.attachToTarget"); at != std::string::npos;
         at = console.find("Target.attachToTarget", at + 1))
      ++count;
    return count;
  };
  // Scrolls until one arrives after the detach did.
  ASSERT_TRUE(executor.runUntil(
      [&] {
        scroll.sendScroll(0, 1, 1, 1, false, false, false);
        // Two means the first attach plus one after the detach. A scroll handled before the detach
        // still uses the old session and adds none, hence the repeated sends.
        return attaches() == 2;
      },
      10s));
  vm.type("sim-devtools-close");
  ASSERT_TRUE(executor.runUntil([&] { return !injector->isReady(); }, 10s));
  scroll.stop();
}

// Reports no current input source, and drops the callback given to watch(), so no source change
// ever reaches the bridge under test.
class QuietMonitor final : public InputSourceMonitor {
 public:
  std::optional<InputSource> currentInputSource() override { return std::nullopt; }
  std::unique_ptr<Watch> watch(std::function<void()>) override { return std::make_unique<Watch>(); }
};

// Keeps the sender that the bridge hands over, so that the test can send key messages as a real
// surface would. sender is empty until setOnSendMessage() is called, so install() has to come
// first.
class SenderSurface final : public CJKInputSurface {
 public:
  bool isInWindow() const override { return true; }
  void activate() override {}
  void deactivate() override {}
  void setOnSendMessage(Sender s) override { sender = std::move(s); }
  void remove() override {}
  Sender sender;
};

// A pinch and then a key release reach the input agent, in that order.
TEST(InputAgentOverLoopback, PinchAndKeyArriveInOrder) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  ASSERT_TRUE(vm.boot());
  vm.type("sim-listen 5007");
  // The listener must be up before the first send, since a refused delivery is not retried.
  ASSERT_TRUE(vm.waitForConsole("sim: listening 5007"));
  GestureBridge gesture(vm.socketDevice(), executor);
  QuietMonitor monitor;
  // Both bridges get the same device and executor, the pair for which
  // GuestInputDelivery::forDevice() returns one shared deliverer.
  CJKInputBridge cjk(vm.socketDevice(), executor, monitor);
  auto surface = std::make_shared<SenderSurface>();
  cjk.install(surface);

  gesture.sendPinchZoom(0.1, 10, 20);
  surface->sender({{"type", "keyUp"}, {"key", "a"}, {"code", "KeyA"}, {"vk", "65"}});
  // The guest prints received bytes in hex, so the expected text must match byte for byte.
  // nlohmann::json writes object keys in sorted order, whatever order they were added in.
  std::string pinch = hexEncode(R"({"ctrl":"1","deltaX":"0","deltaY":"-15.0","type":"wheel","x":"10","y":"20"})");
  std::string key = hexEncode(R"({"code":"KeyA","key":"a","type":"keyUp","vk":"65"})");
  // Waiting for the key alone is enough: it was sent second, so the pinch must already be on the
  // console.
  ASSERT_TRUE(executor.runUntil([&] { return vm.console().find(key) != std::string::npos; }, 10s)) << vm.console();
  std::string console = vm.console();
  ASSERT_NE(console.find(pinch), std::string::npos);
  EXPECT_LT(console.find(pinch), console.find(key));
}

}  // namespace
}  // namespace halcyte
