#include "halcyte/session/scroll_wheel_filter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWheelEvent>
#include <QWindow>
#include <memory>

#include "SandboxEngine/bridges/bridge_test_support.h"
#include "SandboxEngine/bridges/scroll_bridge.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_socket_device.h"

namespace halcyte {
namespace {

// A view that would scroll itself: it counts the wheel events it is given.
class RecordingView : public QWidget {
 public:
  using QWidget::QWidget;
  int wheelEvents = 0;

 protected:
  void wheelEvent(QWheelEvent* event) override {
    ++wheelEvents;
    event->accept();
  }
};

class ScrollWheelFilterTest : public ::testing::Test {
 protected:
  ScrollWheelFilterTest() {
    host_.scrolling = false;
    window_.resize(200, 200);
    view_ = new RecordingView(&window_);
    view_->setGeometry(0, 0, 200, 200);
    other_.resize(200, 200);
    window_.show();
    other_.show();
  }

  std::unique_ptr<ScrollBridge> makeBridge() {
    return std::make_unique<ScrollBridge>(device_, main_, host_, defaults_);
  }

  // A wheel event as the platform delivers it: to the window's QWindow, which
  // hands it to the widget under the pointer.
  static void wheel(QWidget& window, QPoint pixelDelta, QPoint angleDelta, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    QPointF position(50, 50);
    QWheelEvent event(position, window.mapToGlobal(position), pixelDelta, angleDelta, Qt::NoButton, Qt::NoModifier,
                      phase, false);
    QCoreApplication::sendEvent(window.windowHandle(), &event);
  }

  testing::FakeMainExecutor main_;
  testing::FakeSocketDevice device_;
  testing::FakeHostSettings host_;
  UserDefaults defaults_{""};
  QWidget window_;
  RecordingView* view_;  // owned by window_
  RecordingView other_;
};

// Which delta reaches the bridge; every wheel event of the window is consumed.
TEST_F(ScrollWheelFilterTest, HandsTheVerticalDeltaToTheBridge) {
  struct Case {
    const char* what;
    QPoint pixelDelta;
    QPoint angleDelta;
    Qt::ScrollPhase phase;
    double pending;
  };
  const Case cases[] = {
      {"a notch away from the user", {}, {0, 120}, Qt::NoScrollPhase, 15},
      {"a notch towards the user", {}, {0, -120}, Qt::NoScrollPhase, -15},
      {"part of a notch of a high-resolution wheel", {}, {0, 20}, Qt::NoScrollPhase, 2.5},
      {"a precise device: its pixels, not its angle", {0, 7}, {0, 56}, Qt::ScrollUpdate, 7},
      {"a precise device downwards", {0, -3}, {0, -24}, Qt::ScrollMomentum, -3},
      {"the end of a touchpad gesture", {}, {}, Qt::ScrollEnd, 0},
      {"horizontal only", {}, {120, 0}, Qt::NoScrollPhase, 0},
      {"diagonal: the vertical part", {}, {64, -40}, Qt::NoScrollPhase, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bridge = makeBridge();
    ScrollWheelFilter filter(window_, *bridge);
    filter.start();
    wheel(window_, c.pixelDelta, c.angleDelta, c.phase);
    EXPECT_EQ(bridge->pendingPixels(), c.pending);
    EXPECT_EQ(view_->wheelEvents, 0) << "the view never sees the event";
  }
}

// Only the window's own events are taken, and only while started.
TEST_F(ScrollWheelFilterTest, TakesOnlyItsWindowsEventsWhileStarted) {
  auto bridge = makeBridge();
  ScrollWheelFilter filter(*view_, *bridge);  // a widget inside stands for its window
  filter.start();
  filter.start();

  wheel(other_, {}, {0, 120});
  EXPECT_EQ(other_.wheelEvents, 1) << "another window's view scrolls as usual";
  EXPECT_EQ(bridge->pendingPixels(), 0);

  QWheelEvent direct({5, 5}, {5, 5}, {}, {0, 80}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  EXPECT_TRUE(QCoreApplication::sendEvent(&window_, &direct)) << "sent to the window's own widget";
  EXPECT_EQ(bridge->pendingPixels(), 10);

  filter.stop();
  EXPECT_FALSE(filter.running());
  wheel(window_, {}, {0, 120});
  EXPECT_EQ(view_->wheelEvents, 1) << "stopped: the view scrolls again";
  EXPECT_EQ(bridge->pendingPixels(), 10);

  // A filter that outlives its window takes nothing and does not crash.
  auto gone = std::make_unique<QWidget>();
  ScrollWheelFilter orphan(*gone, *bridge);
  orphan.start();
  gone.reset();
  wheel(other_, {}, {0, 120});
  EXPECT_EQ(other_.wheelEvents, 2);
  EXPECT_EQ(bridge->pendingPixels(), 10);
}

// Two notches away from the user reach the guest as one step, "up" with
// classic scrolling and "down" with natural scrolling.
TEST_F(ScrollWheelFilterTest, WheelNotchesBecomeGuestSteps) {
  std::vector<UniqueFd> connections;
  device_.guestListens(ScrollBridge::vsockPort, [&](UniqueFd fd) { connections.push_back(std::move(fd)); });
  for (bool natural : {false, true}) {
    host_.scrolling = natural;
    auto bridge = makeBridge();
    ScrollWheelFilter filter(window_, *bridge);
    filter.start();
    wheel(window_, {}, {0, 120});
    wheel(window_, {}, {0, 120});
  }
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(testing::receive(connections[0]), "up 1\n");
  EXPECT_EQ(testing::receive(connections[1]), "down 1\n");
  EXPECT_EQ(view_->wheelEvents, 0);
}

}  // namespace
}  // namespace halcyte
