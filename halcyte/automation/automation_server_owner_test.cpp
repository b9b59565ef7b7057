// The server's owner and its settings: the defaults of port and address, a
// bad port, the switch followed as the user flips it, restarts, and the API
// token file.

#include "halcyte/automation/automation_server_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/ip/tcp.hpp>

#include "Platform/core/paths.h"
#include "halcyte/automation/automation_settings.h"
#include "halcyte/automation/automation_test_support.h"
#include "halcyte/automation/automation_token.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

std::uint16_t freePort() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// 0 or absent means 9222, no address means loopback, and a stored port
// outside 0 to 65535 is no port at all.
TEST(AutomationSettings, ReadsPortAndAddressWithTheirDefaults) {
  UserDefaults defaults("");
  auto settings = AutomationSettings::read(defaults);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.port, 9222);
  EXPECT_EQ(settings.bindAddress, "127.0.0.1");
  struct Row {
    nlohmann::json stored;
    std::optional<std::uint16_t> port;
  };
  for (const auto& row : {Row{0, 9222}, Row{8080, 8080}, Row{65535, 65535}, Row{65536, std::nullopt},
                          Row{-1, std::nullopt}, Row{"8080", 9222}}) {
    defaults.set("automation.port", row.stored);
    EXPECT_EQ(AutomationSettings::read(defaults).port, row.port) << row.stored;
  }
  defaults.set("automation.bindAddress", "0.0.0.0");
  EXPECT_EQ(AutomationSettings::read(defaults).bindAddress, "0.0.0.0");
}

class AutomationServerOwnerTest : public ::testing::Test {
 protected:
  AutomationServerOwnerTest() : owner_(defaults_, executor_, [this](AutomationCallbacks& callbacks) {
                                  ++installs_;
                                  host_.install(callbacks);
                                }, dir_ / "automation-token") {}

  bool healthy(std::uint16_t port) {
    return testing::parseResponse(testing::exchange(executor_, port, {testing::get("/health")})).status == 200;
  }

  testing::TempDir dir_;
  UserDefaults defaults_{""};
  AsioMainExecutor executor_;
  testing::FakeAutomationHost host_;
  int installs_ = 0;
  AutomationServerOwner owner_;
};

// The switch starts and stops the server as the user flips it; the port alone restarts nothing.
TEST_F(AutomationServerOwnerTest, FollowsTheEnabledSwitch) {
  auto port = freePort();
  defaults_.set("automation.port", port);
  owner_.startAutomationServerIfNeeded();
  EXPECT_EQ(owner_.automationServer(), nullptr);  // switched off: nothing starts

  owner_.observeDefaults();
  defaults_.set("automation.enabled", true);
  ASSERT_TRUE(executor_.runUntil([&] { return owner_.automationServer() != nullptr; }, 5s));
  EXPECT_EQ(owner_.automationServer()->boundPort(), port);
  EXPECT_EQ(owner_.automationServer()->bindAddress(), "127.0.0.1");
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(healthy(port));

  auto* running = owner_.automationServer();
  defaults_.set("automation.port", freePort());
  executor_.runFor(50ms);
  EXPECT_EQ(owner_.automationServer(), running);

  LogCapture log;
  defaults_.set("automation.enabled", false);
  ASSERT_TRUE(executor_.runUntil([&] { return owner_.automationServer() == nullptr; }, 5s));
  EXPECT_TRUE(log.contains("[AutomationServer] stopped"));
  // The port is free again.
  AutomationServer probe(port, "127.0.0.1", "t", executor_);
  probe.start();
  EXPECT_TRUE(probe.listening());
}

// The scripting switch restarts a running server with the current settings.
TEST_F(AutomationServerOwnerTest, RestartsWithTheCurrentPortWhenSwitchedOnAgain) {
  defaults_.set("automation.port", freePort());
  owner_.setAutomationEnabled(true);
  ASSERT_NE(owner_.automationServer(), nullptr);
  auto second = freePort();
  defaults_.set("automation.port", second);
  owner_.setAutomationEnabled(true);
  ASSERT_NE(owner_.automationServer(), nullptr);
  EXPECT_EQ(owner_.automationServer()->boundPort(), second);
  EXPECT_EQ(installs_, 2);
  EXPECT_TRUE(healthy(second));
  owner_.setAutomationEnabled(false);
  EXPECT_EQ(owner_.automationServer(), nullptr);
}

// A stored port that is no port starts nothing and says why.
TEST_F(AutomationServerOwnerTest, LogsAPortOutsideTheRangeAndStartsNothing) {
  defaults_.set("automation.enabled", true);
  defaults_.set("automation.port", 70000);
  LogCapture log;
  owner_.startAutomationServerIfNeeded();
  EXPECT_EQ(owner_.automationServer(), nullptr);
  EXPECT_TRUE(log.contains("[AutomationServer] ERROR: automation.port 70000"));
}

// The token is made once, 64 hex characters, readable by the user alone, and never logged.
TEST_F(AutomationServerOwnerTest, KeepsOnePrivateTokenPerInstall) {
  auto path = dir_ / "automation-token";
  LogCapture log;
  defaults_.set("automation.port", freePort());
  owner_.setAutomationEnabled(true);
  auto token = readAutomationToken(path);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(log.text().find(*token), std::string::npos);

  // Kept across starts; a file opened to others is narrowed; a damaged one replaced.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(ensureAutomationToken(path).valueOr(""), *token);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(writeFileAtomically(path, "short", 0600));
  auto replaced = ensureAutomationToken(path);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *token);
  EXPECT_EQ(readAutomationToken(path).valueOr(""), *replaced);
  EXPECT_FALSE(readAutomationToken(dir_ / "missing"));
}

}  // namespace
}  // namespace halcyte
