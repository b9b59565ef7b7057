// The screens the GUI sees reach the session document through the host
// settings: the feed the launch starts reports the desktop's main scale and
// refresh rates at once and again when the screens change.

#include "halcyte/delegate/screen_settings_feed.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <nlohmann/json.hpp>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/vm/session_config_document.h"

namespace halcyte {
namespace {

nlohmann::json documentFor(HostSettings& host) {
  UserDefaults defaults{std::filesystem::path{}};
  VMConfig config({2, "us", true, "en_US"});
  return nlohmann::json::parse(buildSessionConfigDocument(config, {}, host, defaults).json.dump());
}

// Without the feed the guest is told scale 2 whatever the desktop; the
// offscreen desktop's one 1x screen gives 1 and no refresh-rate line.
TEST(ScreenSettingsFeedTest, TheDesktopsScreensReachTheDocument) {
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0);
  LinuxHostSettings host;
  EXPECT_EQ(documentFor(host)["displayScale"], 2);
  {
    ScreenSettingsFeed feed(host);
    feed.start();
    auto document = documentFor(host);
    EXPECT_EQ(document["displayScale"], 1);
    EXPECT_FALSE(document.contains("chromeEnvExtra"));
  }
  EXPECT_EQ(host.mainScreenScale(), 1.0);  // the last report outlives the feed
}

// A screen change reads the screens again: a fast screen gives its rate
// (capped at 120 Hz), a 2x main screen scale 2; a stopped feed reads nothing.
TEST(ScreenSettingsFeedTest, AScreenChangeIsReportedAgain) {
  LinuxHostSettings host;
  ScreenSettingsFeed::Screens screens{1.0, {60.0}};
  int reads = 0;
  ScreenSettingsFeed feed(host, [&] {
    ++reads;
    return screens;
  });
  feed.start();
  feed.start();  // already following
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(documentFor(host).contains("chromeEnvExtra"));

  screens = {2.0, {60.0, 144.0}};
  QScreen* main = QGuiApplication::primaryScreen();
  emit qGuiApp->primaryScreenChanged(main);
  auto document = documentFor(host);
  EXPECT_EQ(document["displayScale"], 2);
  EXPECT_EQ(document["chromeEnvExtra"], "DISPLAY_HZ=120");

  screens = {1.0, {90.0}};
  emit main->refreshRateChanged(90.0);
  EXPECT_EQ(documentFor(host)["chromeEnvExtra"], "DISPLAY_HZ=90");

  feed.stop();
  emit main->refreshRateChanged(60.0);
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace halcyte
