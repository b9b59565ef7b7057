#pragma once

// The VM view of one window of a multi-display VM: the guest's keyboard goes
// the VirtualMachineView way (to the VM's keyboard over QEMU's display), while
// every pointer event goes to the guest's multi-display input agent, tagged
// with this view's display number. Positions are mapped through the frame
// view laid over it (0...1 from the guest display's top left); without one
// they are the position divided by the view's size.
//
//   press     sets the button's bit (1 left, 2 right, 4 any other), focus
//   release   clears it
//   motion    buttons unchanged, may coalesce (ignored while the window is
//             not active and no button is held, as a tracking area would)
//   wheel     the pixel delta, else the angle delta / 8, each negated
//
// A left press also takes the keyboard focus. Without a bridge the events go
// nowhere; none reaches the plain VM view's pointer forwarding. Main thread only.

#include <QPointer>
#include <memory>
#include <utility>

#include "SandboxEngine/gpu/multi_gpu_input_bridge.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "halcyte/session/virtual_machine_view.h"

namespace halcyte {

class MultiGPUVMView final : public VirtualMachineView {
 public:
  MultiGPUVMView(int display, std::weak_ptr<MultiGPUInputBridge> bridge, QWidget* parent = nullptr);

  int display() const { return display_; }
  int buttons = 0;
  // The frame view over this view; it is kept the view's size.
  QPointer<HostGPUFrameView> gpuView;
  std::weak_ptr<MultiGPUInputBridge> bridge;

  // A position in the view to 0...1 guest coordinates.
  std::pair<double, double> guestPoint(QPointF position) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void send(QPointF position, bool focus, double wheelX, double wheelY, bool coalescing);

  const int display_;
};

}  // namespace halcyte
