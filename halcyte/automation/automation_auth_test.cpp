// The API token inside a network namespace of the test's own, with a veth
// pair: a peer on another address needs the token on every request (the
// proxy's included) and the guest never sees it; a loopback peer is served as
// it is. Skipped without the privilege to make a namespace.

#include <gtest/gtest.h>

#include "halcyte/automation/automation_test_support.h"
#include "testing/network_namespace.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::kSession;
using testing::kToken;

class AutomationAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.available()) GTEST_SKIP() << "no privilege for a network namespace";
    ASSERT_TRUE(ns_.ip("link set lo up"));
    if (!ns_.ip("link add va type veth peer name vb")) GTEST_SKIP() << "no veth support";
    ASSERT_TRUE(ns_.ip("addr add 10.77.0.1/24 dev va"));
    ASSERT_TRUE(ns_.ip("addr add 10.77.0.2/24 dev vb"));
    ASSERT_TRUE(ns_.ip("link set va up"));
    ASSERT_TRUE(ns_.ip("link set vb up"));
    AutomationServerOptions options;
    options.limits.connectionAttempts = 2;
    options.limits.connectionRetryPause = 10ms;
    server_ = std::make_unique<AutomationServer>(0, "0.0.0.0", kToken, executor_, options);
    host_.install(server_->callbacks());
    host_.sessions = {testing::sessionInfo(kSession)};
    // The listening socket belongs to the namespace it is made in.
    ASSERT_TRUE(ns_.run([&] {
      server_->start();
      return server_->listening();
    }));
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(testing::waitUntil([&] { return server_->activeConnections() == 0; }, 5000ms));
      server_->stop();
    }
  }

  // One exchange from `from` to `to` inside the namespace; `guestWork` (if
  // given) plays the guest while the client waits.
  testing::ParsedResponse request(const char* from, const char* to, const std::string& raw,
                                  std::function<void()> guestWork = {}) {
    auto port = server_->boundPort();
    return testing::withClient(executor_, [&, port] {
      return ns_.run([&] {
        auto fd = testing::connectTo(port, to, from);
        testing::writeBytes(fd.get(), raw);
        if (guestWork) guestWork();
        return testing::parseResponse(testing::readToEnd(fd.get()));
      });
    });
  }

  testing::NetworkNamespace ns_;
  AsioMainExecutor executor_;
  testing::FakeAutomationHost host_;
  std::unique_ptr<AutomationServer> server_;
};

std::string health(const std::string& authorization = "") {
  return "GET /health HTTP/1.1\r\nHost: 10.77.0.1:9222\r\n" + authorization + "\r\n";
}

// Without the token, or with a wrong one, a remote peer learns nothing; with it, it is served.
TEST_F(AutomationAuthTest, ServesARemotePeerOnlyWithTheToken) {
  for (std::string header : {std::string(), "Authorization: Bearer " + std::string(64, 'b') + "\r\n",
                             "Authorization: Bearer " + kToken.substr(1) + "\r\n",
                             "Authorization: Basic " + kToken + "\r\n"}) {
    SCOPED_TRACE(header);
    auto response = request("10.77.0.2", "10.77.0.1", health(header));
    EXPECT_EQ(response.status, 401);
    EXPECT_NE(response.head.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
    EXPECT_EQ(response.json(), (nlohmann::json{{"error", "Unauthorized"}}));
  }
  EXPECT_EQ(request("10.77.0.2", "10.77.0.1", health("Authorization: Bearer " + kToken + "\r\n")).status, 200);
  // Every route is behind the token, the debug and proxy routes included.
  EXPECT_EQ(request("10.77.0.2", "10.77.0.1",
                    "GET /cdp/" + std::string(kSession) + "/json HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n")
                .status,
            401);
  EXPECT_EQ(host_.cdpLookups, 0);
  // A loopback peer in the same namespace is served without it.
  EXPECT_EQ(request(nullptr, "127.0.0.1", health()).status, 200);
}

// The proxy forwards a remote peer's request without its Authorization header.
TEST_F(AutomationAuthTest, NeverShowsTheTokenToTheGuest) {
  UniqueFd guest = host_.offerCDPStream(kSession);
  std::string forwarded;
  auto response = request("10.77.0.2", "10.77.0.1",
                          "GET /cdp/" + std::string(kSession) + "/json/version HTTP/1.1\r\nHost: 10.77.0.1\r\n" +
                              "Authorization: Bearer " + kToken + "\r\n\r\n",
                          [&] {
                            char c;
                            while (forwarded.find("\r\n\r\n") == std::string::npos && ::recv(guest.get(), &c, 1, 0) == 1)
                              forwarded += c;
                            testing::writeBytes(guest.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
                          });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(forwarded, "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:9222\r\n\r\n");
}

}  // namespace
}  // namespace halcyte
