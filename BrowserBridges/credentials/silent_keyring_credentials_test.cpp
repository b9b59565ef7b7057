// A guest's credential request against a Secret Service that never answers:
// the loop keeps beating while the saved-password store waits, and the
// guest hears "no_credentials" once the keyring's time limit has passed.

#include <gtest/gtest.h>

#include "BrowserBridges/credentials/credential_bridge.h"
#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/alert_sheet_presenter.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_socket_device.h"
#include "testing/silent_keyring_loop.h"

namespace halcyte {
namespace {

// The same handle goes to the bridge and into the presenter's openWindows, so the bridge's window
// counts as open.
constexpr WindowHandle kWindow = 0x5e55;

// Members are built in the order written and destroyed in reverse. The bridge is made from the
// ones above it, so it has to stay below them.
struct SilentKeyringCredentials : ::testing::Test, testing::SilentKeyringTest {
  testing::FakeMainExecutor main;
  WorkerPool workers{2};
  testing::FakeSocketDevice device;
  testing::FakeAlertPresenter alerts;
  testing::AlertSheetPresenter sheets{alerts};
  SecretServiceKeychain secretService;
  CredentialBridge bridge{device, kWindow, CredentialBridge::Services{sheets, secretService, {}}, main, workers};
  testing::EventLoopHeartbeat heartbeat;

  // Runs while all members still exist: the bridge stops first, then the keychain worker is
  // drained through `main`.
  void TearDown() override {
    bridge.stop();
    drainKeychainWorker(main);
  }
};

TEST_F(SilentKeyringCredentials, APasswordRequestWaitsWithoutBlockingThenFindsNothing) {
  sheets.openWindows.insert(kWindow);
  // Names the same host as the request, so that the keyring's silence and not a differing site
  // decides the reply.
  bridge.activeTabHost = [] { return std::optional<std::string>("example.com"); };
  auto guest = device.connectFromGuest(CredentialBridge::vsockPort);
  ASSERT_TRUE(guest);
  ASSERT_TRUE(testing::sendAll(*guest, R"({"type":"password_get","requestId":"r1","domain":"example.com"})"
                                       "\n"));
  std::string replies;
  // A reply may come in pieces, so each call appends what has arrived and the wait ends at the
  // first newline.
  bool answered = testing::runBeating(heartbeat, main, [&] {
    replies += testing::receive(*guest, SIZE_MAX, 0);
    return replies.find('\n') != std::string::npos;
  });

  ASSERT_TRUE(answered);
  // An answer alone would not show that the loop stayed free; the longest pause between beats
  // does.
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  auto reply = nlohmann::json::parse(replies.substr(0, replies.find('\n')));
  EXPECT_EQ(reply, (nlohmann::json{{"type", "password_get_response"},
                                   {"requestId", "r1"},
                                   {"success", false},
                                   {"error", "no_credentials"}}));
  EXPECT_FALSE(bridge.requestInFlight());
}

}  // namespace
}  // namespace halcyte
