// The tab agent channel and the link sender end to end on a LoopbackMachine:
// the simulated guest reaches them over hybrid vsock, as the agents would.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BrowserBridges/tabs-input/link_sender_bridge.h"
#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/asio_main_executor.h"
#include "testing/loopback_vm_fixture.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A command reaches the agent, and a bookmarks request is answered with the
// request id the agent echoes.
TEST(TabChannelOverLoopback, CommandsAndRequestsReachTheAgent) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  TabBridge bridge(vm.socketDevice(), executor);
  // The bridge is built before the boot, so its listener exists by the time the guest connects.
  ASSERT_TRUE(vm.boot());
  int channel = vm.guestConnect(TabBridge::vsockPort);
  ASSERT_GT(channel, 0);
  // A successful connect in the guest does not yet mean that the bridge has taken the connection,
  // so the executor runs until the bridge itself reports it.
  ASSERT_TRUE(executor.runUntil([&] { return bridge.isConnected(); }, 10s));

  vm.guestSend(channel, R"({"event":"upsert","id":"t1","url":"https://example.com/","active":true})");
  // The upserted tab shows that guest-to-host traffic works before the reload tries the other
  // direction.
  ASSERT_TRUE(executor.runUntil([&] { return bridge.tabs().size() == 1; }, 10s));
  bridge.reload("t1");
  ASSERT_TRUE(vm.waitForGuestReceived(channel, "{\"cmd\":\"reload\",\"id\":\"t1\"}\n"));

  // The outer optional says whether the coroutine has finished, the inner one whether it brought a
  // tree.
  std::optional<std::optional<TabBridge::BookmarkTree>> tree;
  spawn(bridge.fetchBookmarks(), [&](auto value, std::exception_ptr) { tree = std::move(value); });
  std::string requestID;
  // The request id is known only from the line the host wrote, so the simulated agent reads it
  // there. Searching for the command passes over the earlier reload line.
  ASSERT_TRUE(executor.runUntil(
      [&] {
        std::string received = vm.guestReceived(channel);
        std::size_t at = received.find("{\"cmd\":\"get_bookmarks\"");
        if (at == std::string::npos) return false;
        requestID = nlohmann::json::parse(received.substr(at, received.find('\n', at) - at))["request_id"];
        return true;
      },
      10s));
  // The raw string is cut in two around the id: with an id of 7 the text reads
  // "request_id":"7","tree" and so on.
  vm.guestSend(channel, R"({"event":"bookmarks","request_id":")" + requestID +
                            R"(","tree":{"bookmark_bar":[{"type":"url","name":"Ex","url":"https://example.com/"}]}})");
  ASSERT_TRUE(executor.runUntil([&] { return tree.has_value(); }, 10s));
  // This tests the inner optional, since the wait above covered only the outer one.
  ASSERT_TRUE(*tree);
  EXPECT_EQ((**tree).bookmarkBar.at(0).name, "Ex");

  bridge.stop();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(channel));
}

// Two link clients are each acknowledged.
TEST(LinkSenderOverLoopback, TwoClientsAreAcknowledged) {
  AsioMainExecutor executor;
  testing::LoopbackVM vm(executor);
  LinkSenderBridge bridge(vm.socketDevice(), executor);
  std::vector<std::string> opened;
  bridge.onOpenInProfile = [&](const std::string& url) { opened.push_back(url); };
  ASSERT_TRUE(vm.boot());
  int first = vm.guestConnect(LinkSenderBridge::vsockPort);
  int second = vm.guestConnect(LinkSenderBridge::vsockPort);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  vm.guestSend(first, R"({"type":"open_in_profile","url":"https://one.example/"})");
  vm.guestSend(second, R"({"type":"open_in_profile","url":"http://two.example/"})");
  // Only the count is awaited, because two separate connections may deliver their links in either
  // order.
  ASSERT_TRUE(executor.runUntil([&] { return opened.size() == 2; }, 10s));
  // Each acknowledgement is looked for on its own channel with its own address, so swapped replies
  // would fail.
  EXPECT_TRUE(vm.waitForGuestReceived(first, "{\"type\":\"open_in_profile_ack\",\"url\":\"https://one.example/\"}\n"));
  EXPECT_TRUE(vm.waitForGuestReceived(second, "{\"type\":\"open_in_profile_ack\",\"url\":\"http://two.example/\"}\n"));
  EXPECT_TRUE(bridge.isConnected());
  bridge.stop();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(first));
  EXPECT_TRUE(vm.waitForGuestChannelClosed(second));
}

}  // namespace
}  // namespace halcyte
