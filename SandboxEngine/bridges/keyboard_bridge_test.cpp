/*
 * Checks which layout names reach the guest, and when, using fake host settings and a fake
 * executor whose time the tests advance. The fixture listens before a bridge exists, collects each
 * connection and reads it as one message. The last test leaves the bridge out and runs the polling
 * watch of HostSettings itself, on real time.
 */
#include "SandboxEngine/bridges/keyboard_bridge.h"

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/bridge_test_support.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

class KeyboardBridgeTest : public ::testing::Test {
 protected:
  // The bridge sends its first layout from its constructor, so the guest must already be
  // listening.
  void SetUp() override { listen(); }
  void listen() {
    device_.guestListens(KeyboardBridge::vsockPort, [this](UniqueFd connection) {
      connections_.push_back(std::move(connection));
    });
  }

  testing::FakeMainExecutor main_;
  testing::FakeSocketDevice device_;
  testing::FakeHostSettings host_;
  UserDefaults defaults_{""};
  std::vector<UniqueFd> connections_;

  // Each message is its own connection, read to the end of the stream.
  std::vector<std::string> messages() {
    while (texts_.size() < connections_.size()) texts_.push_back(testing::receive(connections_[texts_.size()]));
    return texts_;
  }
  // Texts read so far, matched by index to connections_. Reading consumes the stream, so each
  // connection is read once and later calls to messages() reuse the text.
  std::vector<std::string> texts_;
};

TEST_F(KeyboardBridgeTest, AForcedLayoutIsSentOnceAndNothingIsWatched) {
  // Differs from the forced layout, so following the host by mistake would show up as a second
  // message.
  host_.layout = "fr";
  KeyboardBridge bridge(device_, main_, std::string("de:nodeadkeys"), host_, defaults_);
  EXPECT_EQ(messages(), (std::vector<std::string>{"de:nodeadkeys"})) << "the bare name, then the end of the stream";
  EXPECT_EQ(host_.keyboardLayoutWatchers(), 0u);
  host_.keyboardLayoutChanged();
  main_.advance(1s);
  EXPECT_EQ(connections_.size(), 1u);
}

// An empty forced layout follows the host; a burst of changes is one check
// 0.2 s after the last; an equal layout sends nothing.
TEST_F(KeyboardBridgeTest, FollowsTheHostDebounced) {
  host_.layout = "us";
  KeyboardBridge bridge(device_, main_, std::string(), host_, defaults_);
  EXPECT_EQ(messages(), (std::vector<std::string>{"us"}));
  ASSERT_EQ(host_.keyboardLayoutWatchers(), 1u);

  LogCapture log;
  host_.layout = "fr";
  // Changes come at 0, 100 and 200 ms, each restarting the 200 ms wait. The loop ends at 300 ms
  // with nothing sent; the check runs at 400 ms.
  for (int i = 0; i < 3; ++i) {
    host_.keyboardLayoutChanged();
    main_.advance(100ms);
  }
  EXPECT_EQ(connections_.size(), 1u) << "the check waits for 0.2 s of quiet";
  main_.advance(100ms);
  EXPECT_EQ(messages(), (std::vector<std::string>{"us", "fr"}));
  EXPECT_EQ(log.text(), "[KeyboardBridge] layout changed to: fr\n");

  host_.keyboardLayoutChanged();  // another source with the same layout
  main_.advance(1s);
  EXPECT_EQ(connections_.size(), 2u);

  bridge.stop();
  EXPECT_EQ(host_.keyboardLayoutWatchers(), 0u);
}

// A change the guest missed is not sent again when the host switches back.
TEST_F(KeyboardBridgeTest, AnUndeliveredChangeIsLost) {
  host_.layout = "us";
  KeyboardBridge bridge(device_, main_, std::nullopt, host_, defaults_);
  // The descriptor closes as the handler returns, so the name is lost. The bridge ignores the
  // result of its write and still records "de" as sent.
  device_.guestListens(KeyboardBridge::vsockPort, [](UniqueFd) {});  // accepts and drops
  host_.layout = "de";
  host_.keyboardLayoutChanged();
  main_.advance(1s);
  EXPECT_EQ(bridge.lastSentLayout(), "de");
  listen();
  // The check finds "de" equal to the last layout recorded and returns without connecting, so the
  // new listener hears nothing.
  host_.layout = "de";
  host_.keyboardLayoutChanged();
  main_.advance(1s);
  EXPECT_EQ(messages(), (std::vector<std::string>{"us"}));
}

TEST(HostSettingsWatch, ThePollReportsAChangedLayout) {
  struct Polled final : HostSettings {
    std::optional<std::string> keyboardLayout() override {
      // The poll reads the layout on its own thread while the test changes it.
      std::lock_guard lock(mutex);
      return layout;
    }
    std::optional<bool> naturalScrolling() override { return {}; }
    std::optional<bool> darkAppearance() override { return {}; }
    std::vector<std::string> preferredLanguages() override { return {}; }
    std::optional<double> mainScreenScale() override { return {}; }
    std::optional<HostKeyRepeat> keyRepeat() override { return {}; }
    std::vector<double> screenRefreshRates() override { return {}; }
    std::mutex mutex;
    std::optional<std::string> layout = "us";
  } host;
  std::atomic<int> changes = 0;
  // Declared after the host and the counter it uses, so it is also destroyed before them.
  auto watch = host.watchKeyboardLayout([&] { ++changes; });
  {
    std::lock_guard lock(host.mutex);
    host.layout = "fr";
  }
  EXPECT_TRUE(testing::waitUntil([&] { return changes == 1; }, 5s));
  watch.reset();  // joins the poll
}

}  // namespace
}  // namespace halcyte
