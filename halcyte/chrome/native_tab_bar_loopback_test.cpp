// The window's tab bar model fed by a real tab agent channel: the simulated
// guest reports tabs on port 5810 over hybrid vsock.

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/asio_main_executor.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

TEST(NativeTabBarOverLoopback, ReportedTabsReachTheModel) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  TabBridge bridge(vm.socketDevice(), executor);
  NativeTabBarModel model(executor);
  bridge.onTabsChanged = [&](const std::vector<TabInfo>& tabs) { model.setTabs(tabs); };
  model.setOnActivate([&](const std::string& id) {
    model.markActiveLocally(id);
    bridge.activate(id);
  });
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(TabBridge::vsockPort);
  ASSERT_GT(channel, 0);
  vm.guestSend(channel, R"({"event":"upsert","id":"a","url":"https://a.example/x","active":true})");
  vm.guestSend(channel, R"({"event":"upsert","id":"b","url":"https://b.example/"})");
  ASSERT_TRUE(executor.runUntil([&] { return model.tabs().size() == 2; }, 10s));
  EXPECT_EQ(model.activeTab()->id, "a");
  EXPECT_EQ(model.pendingAddress(), "a.example/x");

  model.onActivate()("b");
  EXPECT_EQ(model.pendingAddress(), "b.example");
  EXPECT_TRUE(vm.waitForGuestReceived(channel, "{\"cmd\":\"activate\",\"id\":\"b\"}\n"));
  bridge.stop();
  EXPECT_TRUE(model.tabs().empty());
}

}  // namespace
}  // namespace halcyte
