// A profile's Settings against a Secret Service that never answers: the loop
// keeps beating while the panel waits for its secrets; the time-out is told
// in an alert, and the panel then opens without them.

#include <gtest/gtest.h>

#include "Platform/keychain/secret_service_keychain.h"
#include "halcyte/profiles-ui/profile_editor_test_support.h"
#include "testing/silent_keyring_loop.h"

namespace halcyte {
namespace {

struct SilentKeyringSettings : testing::ProfileEditorFixture, testing::SilentKeyringTest {
  SecretServiceKeychain secretService;
  testing::EventLoopHeartbeat heartbeat;

  void TearDown() override {
    drainKeychainWorker(executor);
    testing::ProfileEditorFixture::TearDown();
  }
};

TEST_F(SilentKeyringSettings, OpeningSettingsWaitsWithoutBlockingThenShowsTheTimeOut) {
  controllerKeychain = &secretService;
  makeController();
  auto work = addProfile("Work");
  alerts.answer(0);

  controller->presentSettings(work, std::nullopt);
  EXPECT_TRUE(controller->settingsPending());
  bool opened = testing::runBeating(heartbeat, executor, [&] { return !settingsViews.empty(); });

  ASSERT_TRUE(opened);
  EXPECT_LT(heartbeat.longestGap(), testing::kLongestAllowedGap);
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].alert.messageText, "The VPN passwords could not be read from your keyring");
  EXPECT_NE(alerts.shown()[0].alert.informativeText.find("did not answer in time"), std::string::npos);
  EXPECT_EQ(settingsViews[0].secrets, ProfileSettingsInputs::Secrets{});
}

}  // namespace
}  // namespace halcyte
