#pragma once

// The session's VM view: decides event by event where input goes. Precise
// scrolling (a non-null pixel delta) goes to the precise-scroll bridge,
// pointer motion and buttons to the guest pointer bridge when one is set;
// everything else goes to VirtualMachineView's own forwarding to the guest
// display. With a GPU frame view over it, pointer positions are mapped
// through that view onto the guest's picture. All input but scrolling waits while `inputReady` is off (the
// native chrome waiting for the guest browser), and key combinations with the
// host shortcut modifier (Ctrl) are offered to the application's shortcuts,
// except the guest editing keys.
//
// The bridges arrive with the per-window bridges; until then the hooks below
// stay unset and the view falls back to its own forwarding.

#include <QPointer>
#include <functional>

#include "halcyte/session/session_view_logic.h"
#include "halcyte/session/virtual_machine_view.h"

namespace halcyte {

class HostGPUFrameView;

class PrecisionScrollVMView final : public VirtualMachineView {
 public:
  using Action = std::function<void()>;

  explicit PrecisionScrollVMView(QWidget* parent = nullptr);

  // The precise-scroll bridge: whether it can send, and the send.
  std::function<bool()> scrollBridgeCanSend;
  std::function<void(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt)> scrollBridgeSend;
  // The guest pointer bridge's send (normalised x, y from the top left).
  std::function<void(double x, double y, std::int64_t buttons, bool immediately)> pointerBridgeSend;
  std::function<std::pair<double, double>(double x, double y)> pointerCoordinateTransform;
  std::function<void(bool needsFocus, Action deliver)> inputForwarder;
  // While it answers true (the user default "vm.traceGPUFrames"), each press
  // and release sent to the pointer bridge writes a "[GPU pointer]" line
  // naming `pointerBridgeIdentity`.
  std::function<bool()> tracePointer;
  const void* pointerBridgeIdentity = nullptr;
  std::int64_t viewportInsetPixels = 0;
  // The paravirtual GPU's frame view over this view, when the session shows
  // one (session_gpu_view.h attaches and reaches it).
  QPointer<HostGPUFrameView> gpuFrameView;

  bool inputReady() const { return inputReady_; }
  void setInputReady(bool ready);
  bool declinesFirstResponder() const { return declinesFirstResponder_; }
  void setDeclinesFirstResponder(bool declines);
  bool acceptsFirstResponder() const;
  // A key event that reached a host control first (a modifier change, a key
  // release), handed to the guest by the view's rule for key events.
  void deliverFromHost(QKeyEvent* event, bool press) { deliverKey(event, press); }
  std::int64_t pointerButtons() const { return pointer_.buttons(); }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool sendPointer(QMouseEvent* event, session_view::PointerKind kind);
  void tracePointerLine(ViewPoint point, const session_view::PointerSend& send);
  void deliverKey(QKeyEvent* event, bool press);
  void updateFocusPolicy();

  session_view::PointerPath pointer_;
  bool inputReady_ = true;
  bool declinesFirstResponder_ = false;
};

}  // namespace halcyte
