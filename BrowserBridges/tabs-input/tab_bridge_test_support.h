#pragma once

// Shared by the tab channel tests: a root TabBridge on a socketpair device
// and the manual-clock main sequence, with the agent's side of the
// connection as helpers.

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_socket_device.h"

namespace halcyte::testing {

// The debug switch is read once per process: on before any test runs, so the
// tests can follow the bridge's diagnostics.
inline const bool kTabChannelDebugOn = [] {
  ::setenv("HALCYTE_DEBUG", "", 1);
  return true;
}();

// "a*@1+" : id, "*" when active, "@window", "+" with a favicon.
inline std::string summary(const std::vector<TabInfo>& tabs) {
  std::string out;
  for (const auto& tab : tabs) {
    if (!out.empty()) out += ",";
    out += tab.id;
    if (tab.active) out += "*";
    if (tab.windowID) out += "@" + std::to_string(*tab.windowID);
    if (tab.faviconPNG) out += "+";
  }
  return out;
}

class TabChannelTest : public ::testing::Test {
 protected:
  TabChannelTest() { attach(*bridge_); }

  void attach(TabBridge& bridge) {
    bridge.onTabsChanged = [this](const std::vector<TabInfo>& tabs) { published_.push_back(summary(tabs)); };
    bridge.onConnected = [this] { ++connections_; };
  }

  // A new agent connection, adopted by the bridge.
  UniqueFd connectAgent() {
    int before = connections_;
    auto guest = device_.connectFromGuest(TabBridge::vsockPort);
    EXPECT_TRUE(guest);
    EXPECT_TRUE(pumpUntil(main_, [&] { return connections_ > before; }));
    return guest ? std::move(*guest) : UniqueFd();
  }

  // Sends `lines` and waits until the bridge has handled them (a marker
  // event behind them shows up in the log).
  void agentSends(const UniqueFd& agent, const std::string& lines) {
    std::string marker = "__sync" + std::to_string(++syncs_);
    ASSERT_TRUE(sendAll(agent, lines + "{\"event\":\"" + marker + "\"}\n"));
    ASSERT_TRUE(pumpUntil(main_, [&] { return log_.contains("unknown event: " + marker + "\n"); }));
  }

  // The next `count` command lines the host wrote, parsed.
  std::vector<nlohmann::json> agentReceives(const UniqueFd& agent, std::size_t count) {
    std::vector<nlohmann::json> commands;
    std::string buffer;
    bool ok = pumpUntil(main_, [&] {
      char chunk[65536];
      pollfd p{agent.get(), POLLIN, 0};
      while (::poll(&p, 1, 0) == 1) {
        ssize_t n = ::recv(agent.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t feed;
      while ((feed = buffer.find('\n')) != std::string::npos && commands.size() < count) {
        commands.push_back(nlohmann::json::parse(buffer.substr(0, feed)));
        buffer.erase(0, feed + 1);
      }
      return commands.size() >= count;
    });
    EXPECT_TRUE(ok) << "received " << commands.size() << " of " << count;
    return commands;
  }

  // Nothing more arrives from the host for a moment.
  bool agentReceivesNothing(const UniqueFd& agent) {
    main_.runPending();
    return receive(agent, SIZE_MAX, 100).empty();
  }

  LogCapture log_;
  FakeMainExecutor main_;
  WorkerPool workers_{2};
  FakeSocketDevice device_;
  std::unique_ptr<TabBridge> bridge_ = std::make_unique<TabBridge>(device_, main_, workers_);
  std::vector<std::string> published_;
  int connections_ = 0;
  int syncs_ = 0;
};

}  // namespace halcyte::testing
