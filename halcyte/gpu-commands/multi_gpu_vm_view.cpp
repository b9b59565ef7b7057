/*
 * Mouse handlers update the button mask where needed, then pass the position to send(), which maps
 * it to guest coordinates and hands it to the input bridge with this view's display number. The
 * bridge is held weakly, so events are dropped quietly once it is gone. A resize stretches the
 * frame view over the whole widget again.
 */
#include "halcyte/gpu-commands/multi_gpu_vm_view.h"

#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>

namespace halcyte {

namespace {

int buttonBit(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    default: return 4;
  }
}

}  // namespace

MultiGPUVMView::MultiGPUVMView(int display, std::weak_ptr<MultiGPUInputBridge> bridge, QWidget* parent)
    : VirtualMachineView(parent), bridge(std::move(bridge)), display_(display) {}

std::pair<double, double> MultiGPUVMView::guestPoint(QPointF position) const {
  if (gpuView) return gpuView->normalizedGuestPoint(gpuView->mapFrom(this, position));
  // A side of 0 counts as 1, so the division stays defined. In a 200 x 100 view, (50, 25) gives
  // (0.25, 0.25).
  const double width = std::max(1, this->width()), height = std::max(1, this->height());
  return {position.x() / width, position.y() / height};
}

void MultiGPUVMView::send(QPointF position, bool focus, double wheelX, double wheelY, bool coalescing) {
  auto target = bridge.lock();
  if (!target) return;
  auto [x, y] = guestPoint(position);
  target->send(display_, x, y, buttons, focus, wheelX, wheelY, coalescing);
}

void MultiGPUVMView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
  // By now a left click has taken the keyboard focus, bridge or not; the mask stays unchanged
  // because nothing would be sent.
  if (bridge.expired()) return;
  buttons |= buttonBit(event->button());
  send(event->position(), true, 0, 0, false);
}

void MultiGPUVMView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (bridge.expired()) return;
  buttons &= ~buttonBit(event->button());
  send(event->position(), false, 0, 0, false);
}

void MultiGPUVMView::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (buttons == 0 && !isActiveWindow()) return;
  send(event->position(), false, 0, 0, true);
}

void MultiGPUVMView::wheelEvent(QWheelEvent* event) {
  event->accept();
  const QPoint pixels = event->pixelDelta();
  // An angle delta of -24 becomes -3 here and is sent as 3.
  const QPointF delta = pixels.isNull() ? QPointF(event->angleDelta()) / 8.0 : QPointF(pixels);
  send(event->position(), false, -delta.x(), -delta.y(), false);
}

void MultiGPUVMView::resizeEvent(QResizeEvent* event) {
  VirtualMachineView::resizeEvent(event);
  if (gpuView) gpuView->setGeometry(rect());
}

}  // namespace halcyte
