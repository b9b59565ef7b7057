// Opening a profile's window against a Secret Service that never answers:
// the loop keeps beating while the window waits for its disk key, and the
// keyring's time-out ends in the window's error, with no VM claimed.

#include <gtest/gtest.h>

#include "Platform/keychain/secret_service_keychain.h"
#include "SandboxEngine/profiles/profile_prefs.h"
#include "halcyte/app/gui_app_delegate_test_support.h"
#include "testing/silent_keyring_loop.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

struct SilentKeyringWindow : testing::DelegateFixture, testing::SilentKeyringTest {
  SecretServiceKeychain secretService;
  testing::EventLoopHeartbeat heartbeat;

  void TearDown() override {
    drainKeychainWorker(executor);
    testing::DelegateFixture::TearDown();
  }
};

TEST_F(SilentKeyringWindow, AnEncryptedProfileWaitsWithoutBlockingThenShowsTheTimeOut) {
  delegateKeychain = &secretService;
  startReady();
  auto profile = addProfile("Vault", true, true);
  ProfilePrefs(defaults).setRestoreTabsDecision(ProfilePrefs::RestoreDecision::fresh, profile.id());
  alerts.answer(0);

  delegate->openNewBrowser(profile);
  EXPECT_TRUE(state->isLaunching());
  bool shown = testing::runBeating(heartbeat, executor, [&] { return !alerts.shown().empty(); });

  ASSERT_TRUE(shown);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "Cannot open browser");
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos)
      << alerts.shown()[0].alert.informativeText;
  EXPECT_EQ(claimsStarted(), 0u) << "the window never boots without its key";
  EXPECT_FALSE(state->isLaunching());
}

// A private profile with an IKEv2 password waits for it the same way.
TEST_F(SilentKeyringWindow, AVPNProfileWaitsForItsPassword) {
  delegateKeychain = &secretService;
  startReady();
  ProfileSettings settings;
  settings.vpnMode = VPNMode::ikev2;
  settings.ikev2Server = "vpn.example.org";
  auto profile = state->profileManager().createProfile("Road", "", std::nullopt, settings);
  alerts.answer(0);

  delegate->openNewBrowser(profile);
  bool shown = testing::runBeating(heartbeat, executor, [&] { return !alerts.shown().empty(); });

  ASSERT_TRUE(shown);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos);
  EXPECT_EQ(claimsStarted(), 0u);
}

}  // namespace
}  // namespace halcyte
