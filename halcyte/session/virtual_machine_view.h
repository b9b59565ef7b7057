#pragma once

// The widget that shows a VM's guest display and drives its keyboard and
// pointer: the frame scaled to the widget, the guest's cursor on top, keys as
// QEMU key numbers (Linux input codes from the native scan code, a Qt::Key
// table where there is none, as offscreen), absolute positions in frame
// pixels, buttons and the wheel. Keys still down when the widget loses the
// focus are released, so the guest never sees a stuck key.
//
// With `capturesSystemKeys` the widget keeps Tab and the keys the
// application's shortcuts would take while it has the focus (desktop-wide
// shortcuts stay with the desktop). With `reconfiguresDisplayAutomatically`
// a resize asks the guest for a display of the new size.
//
// Main thread only. The display belongs to the VM; setDisplay(nullptr) lets
// go of it.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <set>

#include "Platform/vm/guest_display.h"

namespace halcyte {

class VirtualMachineView : public QWidget {
 public:
  explicit VirtualMachineView(QWidget* parent = nullptr);
  ~VirtualMachineView() override;

  void setDisplay(GuestDisplay* display);
  GuestDisplay* display() const { return display_; }

  bool capturesSystemKeys = false;
  bool reconfiguresDisplayAutomatically = false;
  // Guest pixels per widget point, for the size request.
  double guestScale = 1;

  // The QEMU key number of a key event, 0 when it has none.
  static std::uint32_t keyNumber(int nativeScanCode, int qtKey);
  // The frame pixel under a widget position (frame scaled to the widget);
  // none without a frame or for a position that is not finite.
  std::optional<QPoint> framePixel(QPointF position) const;

 protected:
  // The plain handling of every event that no bridge took: to the guest display.
  void forwardKeyPress(QKeyEvent* event);
  void forwardKeyRelease(QKeyEvent* event);
  void forwardMouseMove(QMouseEvent* event);
  void forwardMousePress(QMouseEvent* event);
  void forwardMouseRelease(QMouseEvent* event);
  void forwardWheel(QWheelEvent* event);
  void releaseKeysDown();

  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override { forwardKeyPress(event); }
  void keyReleaseEvent(QKeyEvent* event) override { forwardKeyRelease(event); }
  void mouseMoveEvent(QMouseEvent* event) override { forwardMouseMove(event); }
  void mousePressEvent(QMouseEvent* event) override { forwardMousePress(event); }
  void mouseReleaseEvent(QMouseEvent* event) override { forwardMouseRelease(event); }
  void wheelEvent(QWheelEvent* event) override { forwardWheel(event); }
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void frameChanged(const GuestDisplayRect& dirty);
  QRect widgetRect(const GuestDisplayRect& rect) const;

  GuestDisplay* display_ = nullptr;
  std::set<std::uint32_t> keysDown_;
};

}  // namespace halcyte
