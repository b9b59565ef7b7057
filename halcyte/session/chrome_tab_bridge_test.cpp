// The chrome over a real tab bridge: the guest agent's reports reach a
// window's model and its actions reach the agent as command lines, a child
// window's scoped to its guest window; both windows are released when
// dropped while a request waits on the bridge.

#include "halcyte/session/chrome_tab_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "halcyte/session/native_chrome_test_support.h"

namespace halcyte {
namespace {

// The tab commands ("cmd" other than the prefetch's requests) the host wrote
// to the agent, once `count` have come.
std::vector<nlohmann::json> receiveCommands(testing::FakeMainExecutor& main, const UniqueFd& agent, std::size_t count) {
  std::vector<nlohmann::json> lines;
  std::string buffer;
  testing::pumpUntil(main, [&] {
    char chunk[4096];
    pollfd p{agent.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      ssize_t n = ::recv(agent.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, std::size_t(n));
    }
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      auto line = nlohmann::json::parse(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      std::string command = line.value("cmd", "");
      if (command != "get_bookmarks" && command != "get_history") lines.push_back(std::move(line));
    }
    return lines.size() >= count;
  });
  return lines;
}

TEST(ChromeOverTabBridge, ReportsReachEachWindowsModelAndActionsReachTheAgent) {
  using namespace std::chrono_literals;
  testing::ChromeSessionFixture fixture;
  fixture.realTabBridges = true;
  auto root = fixture.make();
  auto child = fixture.make(std::nullopt, root, 2);
  auto agent = fixture.machines.at(0)->sockets.connectFromGuest(TabBridge::vsockPort);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(testing::sendAll(*agent,
                               "{\"event\":\"upsert\",\"id\":\"a\",\"url\":\"https://a.example/\",\"active\":true,\"windowId\":1}\n"
                               "{\"event\":\"upsert\",\"id\":\"x\",\"url\":\"https://x.example/\",\"active\":true,\"windowId\":2}\n"));
  ASSERT_TRUE(testing::pumpUntil(fixture.executor, [&] {
    return root->nativeTabBar()->tabs().size() == 2 && child->nativeTabBar()->tabs().size() == 1;
  }));
  EXPECT_EQ(child->nativeTabBar()->tabs()[0].id, "x");

  child->nativeTabBar()->onReload()("x");
  root->nativeTabBar()->onActivate()("a");
  auto commands = receiveCommands(fixture.executor, *agent, 2);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], nlohmann::json({{"cmd", "reload"}, {"id", "x"}, {"windowId", 2}}));
  EXPECT_EQ(commands[1], nlohmann::json({{"cmd", "activate"}, {"id", "a"}}));
  // The prefetch's history request now waits on the root's bridge, which
  // the root owns: dropping both windows still releases them, and the
  // bridges' going answers what waits.
  fixture.executor.advance(6s);
  std::weak_ptr<BrowserSessionWindow> rootGone = root, childGone = child;
  child.reset();
  root.reset();
  fixture.executor.runPending();
  EXPECT_TRUE(childGone.expired());
  EXPECT_TRUE(rootGone.expired());
}

}  // namespace
}  // namespace halcyte
