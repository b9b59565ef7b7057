#pragma once

// Feeds a ScrollBridge from the wheel events of one window. Once started it
// sees every event of the application (an application event filter, so that
// it comes before any view's own handling) and takes each wheel event aimed
// at a widget of its window: the vertical delta goes to the bridge and the
// event is consumed, so the window's views never scroll themselves. Wheel
// events of other windows pass untouched.
//
// The delta is the event's pixel delta where the device reports one (touchpads
// and other precise devices), else its angle delta in degrees (15 per notch of
// a common mouse wheel), with the sign Qt reports: positive scrolls towards the
// top. The bridge applies the host's natural-scrolling direction.
//
// Main thread only; needs the QApplication. The bridge must outlive the filter;
// a destroyed window simply matches no event any more.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace halcyte {

class ScrollBridge;

class ScrollWheelFilter final : public QObject {
 public:
  // `window` is the session window; for a widget inside it, its window counts.
  ScrollWheelFilter(QWidget& window, ScrollBridge& bridge);
  ~ScrollWheelFilter() override;  // stops
  ScrollWheelFilter(const ScrollWheelFilter&) = delete;
  ScrollWheelFilter& operator=(const ScrollWheelFilter&) = delete;

  void start();
  void stop();
  bool running() const { return running_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  ScrollBridge& bridge_;
  bool running_ = false;
};

}  // namespace halcyte
