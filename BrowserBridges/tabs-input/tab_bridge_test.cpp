#include "BrowserBridges/tabs-input/tab_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "BrowserBridges/tabs-input/tab_bridge_test_support.h"

namespace halcyte {
namespace {

using testing::sendAll;
using testing::TabChannelTest;
using Json = nlohmann::json;

// Lines are cut at line feeds wherever the reads split them: two in one
// read, one over two reads, a carriage return kept (JSON whitespace), empty
// lines skipped.
TEST_F(TabChannelTest, LinesAreHandledWhateverTheReadsSplit) {
  UniqueFd agent = connectAgent();
  ASSERT_TRUE(sendAll(agent, "{\"event\":\"upsert\",\"id\":\"a\"}\r\n\n\n{\"event\":\"upsert\",\"id\":\"b\""));
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return published_.size() == 1; }));
  agentSends(agent, ",\"active\":true}\n\n");
  EXPECT_EQ(published_, (std::vector<std::string>{"a", "a,b*"}));
  EXPECT_FALSE(log_.contains("ignoring non-JSON line"));
}

// The receive buffer may hold 16 MiB; one byte more drops the connection
// without handling any line of that buffer.
TEST_F(TabChannelTest, TheReceiveBufferIsCappedAt16MiB) {
  auto line = [](std::size_t total) {
    std::string head = R"({"event":"upsert","id":"big","title":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 't') + tail;
  };
  UniqueFd agent = connectAgent();
  std::thread writer([&] { sendAll(agent, line(tab_channel::kMaxPendingBytes)); });
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return published_.size() == 1; }, std::chrono::seconds(30)));
  writer.join();
  EXPECT_EQ(bridge_->tabs().at(0).title.size(), tab_channel::kMaxPendingBytes - 41);
  EXPECT_TRUE(bridge_->isConnected());

  std::thread overflow([&] { sendAll(agent, line(tab_channel::kMaxPendingBytes + 1)); });
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return !bridge_->isConnected(); }, std::chrono::seconds(30)));
  overflow.join();
  EXPECT_TRUE(log_.contains("[TabBridge] buffer overflow, dropping connection"));
  EXPECT_EQ(published_.size(), 1u) << "no line of the overflowing buffer is handled";
  EXPECT_EQ(bridge_->tabs().size(), 1u) << "the tab list stays";
}

// The agent's events, in order: each row is one line and the list it
// publishes, or nothing when the line changes nothing that is published.
TEST_F(TabChannelTest, EventsUpdateAndPublishTheTabList) {
  struct Row {
    const char* line;
    const char* published;  // null: nothing is published
  };
  const Row rows[] = {
      {R"({"event":"upsert","id":"a","windowId":1,"active":true})", "a*@1"},
      {R"({"event":"upsert","id":"b","windowId":1,"active":true})", "a@1,b*@1"},
      {R"({"event":"upsert","id":"c","windowId":2,"active":true})", "a@1,b*@1,c*@2"},
      {R"({"event":"favicon","id":"a","data":"iVBORw=="})", "a@1+,b*@1,c*@2"},
      // A known id keeps its place and its favicon; only its window loses active.
      {R"({"event":"upsert","id":"a","windowId":1,"active":true,"title":"A"})", "a*@1+,b@1,c*@2"},
      // Moving to another window keeps the place in the list.
      {R"({"event":"upsert","id":"a","windowId":2,"title":"A"})", "a@2+,b@1,c*@2"},
      // Tabs without a window id are one window of their own.
      {R"({"event":"upsert","id":"d","active":true})", "a@2+,b@1,c*@2,d*"},
      {R"({"event":"upsert","id":"e","active":true})", "a@2+,b@1,c*@2,d,e*"},
      {R"({"event":"favicon","id":"b","data":"not base64!"})", nullptr},
      {R"({"event":"favicon","id":"zz","data":"AAAA"})", nullptr},
      {R"({"event":"remove","id":"zz"})", "a@2+,b@1,c*@2,d,e*"},
      {R"({"event":"remove","id":"b"})", "a@2+,c*@2,d,e*"},
      // Strict types: a numeric id, a string window id, a numeric active flag.
      {R"({"event":"upsert","id":7})", nullptr},
      {R"({"event":"upsert","id":"f","windowId":"2","active":1})", "a@2+,c*@2,d,e*,f"},
      {R"({"event":"upsert","id":"g","windowId":2.5})", "a@2+,c*@2,d,e*,f,g"},
      // A member named twice counts with its last value, "event" too.
      {R"({"event":"remove","event":"upsert","id":"i","id":"j","windowId":2})", "a@2+,c*@2,d,e*,f,g,j@2"},
      {R"({"event":"upsert","id":"g","event":"remove"})", "a@2+,c*@2,d,e*,f,j@2"},
      {R"({"event":5,"id":"h"})", nullptr},
      {R"({"event":"UPSERT","id":"h"})", nullptr},
      {R"(["event","upsert"])", nullptr},
      {R"(not json)", nullptr},
      {R"({"event":"favicon","id":"c"})", nullptr},
  };
  UniqueFd agent = connectAgent();
  std::string lines;
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    lines += std::string(row.line) + "\n";
    if (row.published) expected.push_back(row.published);
  }
  agentSends(agent, lines);
  EXPECT_EQ(published_, expected);
  EXPECT_EQ(bridge_->tabs().at(0).title, "A");
  EXPECT_EQ(bridge_->tabs().at(0).faviconPNG, std::string("\x89PNG", 4));
  EXPECT_TRUE(log_.contains("[TabBridge] unknown event: nil\n"));
  EXPECT_TRUE(log_.contains("[TabBridge] unknown event: UPSERT\n"));
  EXPECT_TRUE(log_.contains("[TabBridge] ignoring non-JSON line\n"));
}

// Every command's wire form, each on one line.
TEST_F(TabChannelTest, CommandsAreWrittenAsJSONLines) {
  UniqueFd agent = connectAgent();
  int willSend = 0;
  bridge_->onWillSend = [&] { ++willSend; };
  bridge_->activate("t1");
  bridge_->close("t1");
  bridge_->closeActive();
  bridge_->newTab("about:blank");
  bridge_->navigate("t1", "https://example.com/");
  bridge_->reload("t1");
  bridge_->back("t1");
  bridge_->forward("t1");
  bridge_->sendChord("ctrl+shift+b");
  bridge_->parkMouse();
  bridge_->navigate("t1", std::string("\xff\xfe", 2));  // not UTF-8: cannot be written
  auto commands = agentReceives(agent, 10);
  EXPECT_EQ(commands, (std::vector<Json>{
                          {{"cmd", "activate"}, {"id", "t1"}},
                          {{"cmd", "close"}, {"id", "t1"}},
                          {{"cmd", "close_active"}},
                          {{"cmd", "new"}, {"url", "about:blank"}},
                          {{"cmd", "navigate"}, {"id", "t1"}, {"url", "https://example.com/"}},
                          {{"cmd", "reload"}, {"id", "t1"}},
                          {{"cmd", "back"}, {"id", "t1"}},
                          {{"cmd", "forward"}, {"id", "t1"}},
                          {{"cmd", "key_chord"}, {"chord", "ctrl+shift+b"}},
                          {{"cmd", "mouse_park"}},
                      }));
  EXPECT_EQ(willSend, 11);
  EXPECT_TRUE(agentReceivesNothing(agent));
}

// Before the agent connects, 32 commands wait and the 33rd is lost; on
// connection onConnected runs first, then the queue goes out in order.
TEST_F(TabChannelTest, CommandsWaitForTheAgentUpTo32) {
  for (int i = 0; i < 33; ++i) bridge_->activate("t" + std::to_string(i));
  std::vector<std::string> order;
  bridge_->onConnected = [&] {
    ++connections_;
    order.push_back("connected");
  };
  bridge_->onWillSend = [&] { order.push_back("send"); };
  UniqueFd agent = connectAgent();
  auto commands = agentReceives(agent, 32);
  ASSERT_EQ(commands.size(), 32u);
  EXPECT_EQ(commands.front()["id"], "t0");
  EXPECT_EQ(commands.back()["id"], "t31");
  EXPECT_TRUE(agentReceivesNothing(agent));
  EXPECT_EQ(order.front(), "connected");
  EXPECT_EQ(order.size(), 33u);
  EXPECT_TRUE(log_.contains("[TabBridge] queueing send (no guest yet): {\"cmd\":\"activate\",\"id\":\"t32\"}"));
}

// A second agent connection replaces the first: the first is closed, its
// late end does not disturb the second, and commands go to the second.
TEST_F(TabChannelTest, ANewAgentConnectionReplacesTheOld) {
  UniqueFd first = connectAgent();
  agentSends(first, R"({"event":"upsert","id":"a"})" "\n");
  UniqueFd second = connectAgent();
  EXPECT_TRUE(testing::peerClosed(first));
  first.reset();
  main_.runPending();
  EXPECT_TRUE(bridge_->isConnected());
  bridge_->reload("a");
  EXPECT_EQ(agentReceives(second, 1).at(0)["cmd"], "reload");
  EXPECT_EQ(connections_, 2);
  EXPECT_EQ(bridge_->tabs().size(), 1u) << "the tab list survives a reconnection";

  second.reset();
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return !bridge_->isConnected(); }));
  EXPECT_TRUE(log_.contains("[TabBridge] guest EOF"));
  bridge_->reload("a");  // queued for the next agent
  UniqueFd third = connectAgent();
  EXPECT_EQ(agentReceives(third, 1).at(0)["cmd"], "reload");
}

// Children see their window's tabs, first after the creator's current work
// (with onConnected once when the root has an agent); their commands carry
// their window id and pass the root's gate; shortcuts reach the bridges of
// their window only; stopping the root empties every list.
TEST_F(TabChannelTest, ChildrenShareTheRootsConnectionPerWindow) {
  UniqueFd agent = connectAgent();
  agentSends(agent, R"({"event":"upsert","id":"a","windowId":1,"active":true})" "\n"
                    R"({"event":"upsert","id":"b","windowId":2,"active":true})" "\n"
                    R"({"event":"upsert","id":"c","active":true})" "\n");
  bridge_->scope(1);
  EXPECT_EQ(published_.back(), "a*@1") << "a scoped root leaves tabs without a window out";

  TabBridge child(*bridge_, 2);
  std::vector<std::string> childLists;
  int childConnections = 0;
  child.onTabsChanged = [&](const std::vector<TabInfo>& tabs) { childLists.push_back(testing::summary(tabs)); };
  child.onConnected = [&] { ++childConnections; };
  EXPECT_TRUE(childLists.empty()) << "nothing before the creator's work is done";
  main_.runPending();
  EXPECT_EQ(childLists, (std::vector<std::string>{"b*@2"}));
  EXPECT_EQ(childConnections, 1);
  TabBridge grandchild(child, 3);
  main_.runPending();

  std::vector<std::int64_t> gated;
  std::vector<std::function<void()>> held;
  bridge_->commandGate = [&](std::int64_t window, std::function<void()> proceed) {
    gated.push_back(window);
    held.push_back(std::move(proceed));
  };
  int childWillSend = 0;
  child.onWillSend = [&] { ++childWillSend; };
  child.reload("b");
  bridge_->reload("a");
  grandchild.closeActive();
  EXPECT_EQ(gated, (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_TRUE(agentReceivesNothing(agent)) << "the gate decides when";
  for (auto& proceed : held) proceed();
  auto commands = agentReceives(agent, 3);
  EXPECT_EQ(commands.at(0), (Json{{"cmd", "reload"}, {"id", "b"}, {"windowId", 2}}));
  EXPECT_EQ(commands.at(1), (Json{{"cmd", "reload"}, {"id", "a"}, {"windowId", 1}}));
  EXPECT_EQ(commands.at(2), (Json{{"cmd", "close_active"}, {"windowId", 3}}));
  EXPECT_EQ(childWillSend, 1);

  std::vector<std::string> keys;
  bridge_->onShortcut = [&](const std::string& key) { keys.push_back("root:" + key); };
  child.onShortcut = [&](const std::string& key) { keys.push_back("child:" + key); };
  agentSends(agent, R"({"event":"shortcut","key":"t","windowId":1})" "\n"
                    R"({"event":"shortcut","key":"w","windowId":2})" "\n"
                    R"({"event":"shortcut","key":"n"})" "\n"
                    R"({"event":"shortcut","key":"q","windowId":9})" "\n"
                    R"({"event":"shortcut","key":""})" "\n");
  EXPECT_EQ(keys, (std::vector<std::string>{"root:t", "child:w"}));

  // A reconnection: root first, then every child, then the queue.
  UniqueFd again = connectAgent();
  EXPECT_EQ(childConnections, 2);

  bridge_->stop();
  EXPECT_EQ(published_.back(), "");
  EXPECT_EQ(childLists.back(), "");
  EXPECT_FALSE(device_.hasListener(TabBridge::vsockPort));
  EXPECT_TRUE(testing::peerClosed(again));
  EXPECT_TRUE(log_.contains("[TabBridge] stop"));
  child.reload("b");  // reaches no agent, and does not crash
}

// A stopped child leaves its root: it publishes an empty list and receives
// nothing more.
TEST_F(TabChannelTest, AStoppedChildHearsNothingMore) {
  UniqueFd agent = connectAgent();
  TabBridge child(*bridge_, 2);
  std::vector<std::string> childLists;
  child.onTabsChanged = [&](const std::vector<TabInfo>& tabs) { childLists.push_back(testing::summary(tabs)); };
  main_.runPending();
  child.stop();
  agentSends(agent, R"({"event":"upsert","id":"b","windowId":2})" "\n");
  EXPECT_EQ(childLists, (std::vector<std::string>{"", ""}));
  child.reload("b");
  EXPECT_TRUE(agentReceivesNothing(agent));
}

// A guest that stops reading: commands fill the socket, then the bounded
// outgoing buffer; the host drops the connection instead of blocking or
// cutting a line, and a new agent gets whole lines again.
TEST_F(TabChannelTest, AnAgentThatStopsReadingIsDropped) {
  UniqueFd agent = connectAgent();
  int small = 4096;
  ::setsockopt(agent.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string url = "https://example.com/" + std::string(256 * 1024, 'x');
  for (int i = 0; i < 64 && bridge_->isConnected(); ++i) {
    bridge_->navigate("t", url);  // returns at once: nothing waits for the guest
    testing::waitUntil([] { return false; }, std::chrono::milliseconds(2));
    main_.runPending();
  }
  ASSERT_TRUE(testing::pumpUntil(main_, [&] { return !bridge_->isConnected(); }));
  EXPECT_TRUE(log_.contains("[TabBridge] guest stopped reading, dropping connection"));

  // Partial sends are continued, never abandoned: a reading agent gets
  // every line whole and in order.
  UniqueFd reader = connectAgent();
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int i = 0; i < 12; ++i) bridge_->navigate("t" + std::to_string(i), url);
  auto commands = agentReceives(reader, 12);
  ASSERT_EQ(commands.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(commands[i]["id"], "t" + std::to_string(i));
    EXPECT_EQ(commands[i]["url"], url);
  }
}

// A line nested past the limit is not parsed at all.
TEST_F(TabChannelTest, DeeplyNestedLinesAreIgnored) {
  UniqueFd agent = connectAgent();
  std::string deep = R"({"event":"upsert","id":"x","title":"t","extra":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}\n";
  agentSends(agent, deep + R"({"event":"upsert","id":"y"})" "\n");
  EXPECT_EQ(published_, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(log_.contains("[TabBridge] ignoring non-JSON line"));
}

}  // namespace
}  // namespace halcyte
