// The desktop's input source for the CJK bridge, read without waiting: a
// Fcitx5 on the session bus that does not answer leaves the Qt loop running
// while a window's bridge is built, its later answer reaches the bridge, and
// Fcitx5 leaving the bus ends its input method.

#include "halcyte/text-input/host_input_source_monitor.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include "BrowserBridges/tabs-input/cjk_input_bridge.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "testing/event_loop_heartbeat.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// Fcitx5's controller as the bus shows it; it holds every question until the test answers.
class HeldController final : public QDBusVirtualObject {
 public:
  int asked() const { return int(asked_); }
  void answer(QDBusConnection& bus, const QString& inputMethod) {
    for (auto& question : held_) bus.send(question.createReply(inputMethod));
    held_.clear();
  }

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.member() != "CurrentInputMethod") return false;
    ++asked_;
    message.setDelayedReply(true);
    held_.push_back(message);
    return true;
  }

 private:
  std::size_t asked_ = 0;
  std::vector<QDBusMessage> held_;
};

class HostInputSourceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    // A connection of its own, as Fcitx5 is another process: Qt keeps calls to itself off the bus.
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-fcitx5");
    ASSERT_TRUE(bus_.isConnected());
    ASSERT_TRUE(bus_.registerVirtualObject("/controller", &controller_));
  }
  void TearDown() override {
    if (!QDBusConnection::sessionBus().isConnected()) return;
    bus_.unregisterService("org.fcitx.Fcitx5");
    bus_.unregisterObject("/controller");
    QDBusConnection::disconnectFromBus("fake-fcitx5");
  }

  QDBusConnection bus_ = QDBusConnection(QString());
  HeldController controller_;
  testing::FakeHostSettings host_;
  testing::FakeSocketDevice device_;
  QtMainExecutor main_;
};

// A window's CJK bridge is built and asks for the input source while Fcitx5
// holds its answer: the loop never waits for it. The answer, a Japanese input
// method, then activates the bridge, and Fcitx5 leaving the bus deactivates it.
TEST_F(HostInputSourceMonitorTest, AFcitx5ThatHoldsItsAnswerDoesNotHoldTheLoop) {
  ASSERT_TRUE(bus_.registerService("org.fcitx.Fcitx5"));
  testing::EventLoopHeartbeat heartbeat;
  heartbeat.start();
  HostInputSourceMonitor monitor(host_);
  CJKInputBridge bridge(device_, main_, monitor);
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil([&] { return controller_.asked() >= 1; }, 10s));
  // Questions stay held for a while: the loop keeps beating meanwhile.
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil([&] { return controller_.asked() >= 2; }, 10s));
  heartbeat.stop();
  EXPECT_LT(heartbeat.longestGap(), 500ms);
  EXPECT_FALSE(bridge.isCJKActive());

  controller_.answer(bus_, "mozc-jp");
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil([&] { return bridge.isCJKActive(); }, 10s));
  EXPECT_EQ(monitor.currentInputSource(), (InputSource{"fcitx5", "mozc-jp"}));

  ASSERT_TRUE(bus_.unregisterService("org.fcitx.Fcitx5"));
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil([&] { return !bridge.isCJKActive(); }, 10s));
  EXPECT_NE(monitor.currentInputSource(), (InputSource{"fcitx5", "mozc-jp"}));
  bridge.stop();
}

// The desktop's own selection comes before Fcitx5's last answer.
TEST_F(HostInputSourceMonitorTest, TheDesktopsSourceWinsOverFcitx5) {
  ASSERT_TRUE(bus_.registerService("org.fcitx.Fcitx5"));
  HostInputSourceMonitor monitor(host_);
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil([&] { return controller_.asked() >= 1; }, 10s));
  controller_.answer(bus_, "pinyin");
  ASSERT_TRUE(testing::EventLoopHeartbeat::runUntil(
      [&] { return monitor.currentInputSource() == InputSource{"fcitx5", "pinyin"}; }, 10s));
  host_.source = HostInputSource{"xkb", "us"};
  EXPECT_EQ(monitor.currentInputSource(), (InputSource{"xkb", "us"}));
}

}  // namespace
}  // namespace halcyte
