/*
 * Sits between Qt's input events and the guest. It decides for each key, pointer and wheel event
 * whether to drop it, pass it to the base view, or send it over a bridge set from outside. Keys
 * and bridged pointer events go through inputForwarder when one is set, which may run them later,
 * so the deferred actions hold the view weakly. The inputReady_ flag gates keys and presses and,
 * together with declinesFirstResponder_, decides whether the view may hold the keyboard.
 */
#include "halcyte/session/precision_scroll_vm_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWheelEvent>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <memory>
#include <tuple>

#include "Platform/core/log.h"
#include "halcyte/session/session_gpu_view.h"

namespace halcyte {

namespace {

// Qt's letter key codes are the upper-case ASCII values, so Key_C gives "c" whether or not Shift
// is held. Keys outside printable ASCII, such as arrows, give an empty string.
std::string characters(const QKeyEvent* event) {
  // The characters ignoring modifiers: the key's own text, lower-cased.
  int key = event->key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, char('a' + (key - Qt::Key_A)));
  if (key >= 0x20 && key < 0x7f) return std::string(1, char(key));
  return {};
}

}  // namespace

PrecisionScrollVMView::PrecisionScrollVMView(QWidget* parent) : VirtualMachineView(parent) {}

void PrecisionScrollVMView::setInputReady(bool ready) {
  inputReady_ = ready;
  updateFocusPolicy();
}

void PrecisionScrollVMView::setDeclinesFirstResponder(bool declines) {
  declinesFirstResponder_ = declines;
  updateFocusPolicy();
}

bool PrecisionScrollVMView::acceptsFirstResponder() const {
  return session_view::acceptsFirstResponder(declinesFirstResponder_, inputReady_, bool(pointerBridgeSend), true);
}

void PrecisionScrollVMView::updateFocusPolicy() {
  setFocusPolicy(acceptsFirstResponder() ? Qt::StrongFocus : Qt::NoFocus);
  // Changing the policy does not take away focus the view already holds, so it is given up
  // explicitly.
  if (!acceptsFirstResponder() && hasFocus()) clearFocus();
}

bool PrecisionScrollVMView::event(QEvent* event) {
  // Qt sends this event before it tries shortcuts. Accepting it makes the key arrive as an
  // ordinary key press, while ignoring it lets a matching shortcut run first.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The application's shortcuts are on Super; Ctrl shortcuts belong to the guest browser.
    bool primary = key->modifiers() & Qt::MetaModifier;
    bool other = key->modifiers() & Qt::ControlModifier;
    auto route = session_view::keyEquivalentRoute(primary, other, characters(key));
    if (route == session_view::KeyEquivalentRoute::askMenu) {
      // The application's shortcut takes it; without one the key press
      // arrives here after all.
      event->ignore();
      return false;
    }
    if (primary && !other) {
      // The guest's editing keys (Super+C, Super+V, ...) stay with the guest
      // even where a menu item carries the same shortcut.
      event->accept();
      return true;
    }
  }
  return VirtualMachineView::event(event);
}

void PrecisionScrollVMView::deliverKey(QKeyEvent* event, bool press) {
  if (!inputReady_) return;
  if (!inputForwarder) return press ? forwardKeyPress(event) : forwardKeyRelease(event);
  // Qt's event is only valid during this call, so a clone is kept for an action that may run
  // later. The shared pointer keeps the action copyable.
  std::shared_ptr<QKeyEvent> copy(event->clone());
  inputForwarder(true, [view = QPointer<PrecisionScrollVMView>(this), copy, press] {
    if (!view) return;
    press ? view->forwardKeyPress(copy.get()) : view->forwardKeyRelease(copy.get());
  });
}

void PrecisionScrollVMView::keyPressEvent(QKeyEvent* event) {
  // Keypad and group-switch flags are masked out so that the comparison below means Super and no
  // other real modifier.
  auto modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  // A plain primary-P that no shortcut took never reaches the guest.
  if (session_view::consumesUnhandledKeyEquivalent(modifiers == Qt::MetaModifier, characters(event))) return;
  deliverKey(event, true);
}

void PrecisionScrollVMView::keyReleaseEvent(QKeyEvent* event) { deliverKey(event, false); }

bool PrecisionScrollVMView::sendPointer(QMouseEvent* event, session_view::PointerKind kind) {
  // A move carries no button bit. Left is 1, right is 2, and every other button counts as 4.
  std::int64_t bit = kind == session_view::PointerKind::move ? 0
                     : event->button() == Qt::LeftButton ? 1
                     : event->button() == Qt::RightButton ? 2
                                                           : 4;
  auto point = session_view::fromTopLeft(event->position().x(), event->position().y(), height());
  auto decision = pointer_.handle(kind, bit, point, {double(width()), double(height())}, bool(pointerBridgeSend),
                                  inputReady_);
  // There are three outcomes. Not consumed returns false, and the caller forwards the event to the
  // base view. Consumed without a send swallows it, and consumed with a send goes on to the
  // bridge.
  if (!decision.consumed) return false;
  if (!decision.send) return true;
  auto send = *decision.send;
  // The frame view knows where the guest's picture lies (letterboxed, hidden rows).
  if (auto guest = session_gpu_view::normalizedGuestPoint(this, event->position())) std::tie(send.x, send.y) = *guest;
  if (kind != session_view::PointerKind::move && tracePointer && tracePointer()) tracePointerLine(point, send);
  Action deliver = [view = QPointer<PrecisionScrollVMView>(this), send] {
    // Checked again on delivery, because the view or its bridge may have gone while the action
    // waited. The coordinate transform is also looked up at that time, so the current one applies.
    if (!view || !view->pointerBridgeSend) return;
    auto [x, y] = view->pointerCoordinateTransform ? view->pointerCoordinateTransform(send.x, send.y)
                                                   : std::make_pair(send.x, send.y);
    view->pointerBridgeSend(x, y, send.buttons, send.immediately);
  };
  if (inputForwarder) inputForwarder(send.needsFocus, std::move(deliver));
  else deliver();
  return true;
}

void PrecisionScrollVMView::tracePointerLine(ViewPoint point, const session_view::PointerSend& send) {
  QWidget* top = window();
  // internalWinId only reads an existing handle, whereas winId would create a native window as a
  // side effect of tracing. A missing handle is logged as -1.
  long long number = top && top->internalWinId() ? static_cast<long long>(top->internalWinId()) : -1;
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  char bridge[32];
  std::snprintf(bridge, sizeof bridge, "%p", pointerBridgeIdentity);
  char text[512];
  std::snprintf(text, sizeof text,
                "window=%lld bridge=%s buttons=%lld t=%.3f point=(%.1f, %.1f) bounds=(0.0, 0.0, %d.0, %d.0) "
                "normalized=(%.4f, %.4f) active=%s retained=%s crop=%d",
                number, bridge, static_cast<long long>(pointer_.buttons()), uptime, point.x, point.y, width(),
                height(), send.x, send.y, session_gpu_view::activeScanoutText(this).c_str(),
                session_gpu_view::isHoldingResizeFrame(this) ? "true" : "false",
                session_gpu_view::hiddenTopRows(this));
  logLine("GPU pointer", text);
}

void PrecisionScrollVMView::mouseMoveEvent(QMouseEvent* event) {
  if (!sendPointer(event, session_view::PointerKind::move)) forwardMouseMove(event);
}

void PrecisionScrollVMView::mousePressEvent(QMouseEvent* event) {
  if (!inputReady_) return;  // not even the guest display sees it
  if (event->button() == Qt::LeftButton) {
    // The declining flag is cleared first, so the focus policy is recomputed before the view asks
    // for the keyboard. Clicking the page is thus how the user takes the keyboard back from a host
    // field.
    setDeclinesFirstResponder(false);
    setFocus(Qt::MouseFocusReason);
  }
  if (!sendPointer(event, session_view::PointerKind::press)) forwardMousePress(event);
}

void PrecisionScrollVMView::mouseReleaseEvent(QMouseEvent* event) {
  if (!sendPointer(event, session_view::PointerKind::release)) forwardMouseRelease(event);
}

void PrecisionScrollVMView::wheelEvent(QWheelEvent* event) {
  bool precise = !event->pixelDelta().isNull();
  // Wheels without pixel deltas take the base view's path, as do precise ones while the bridge is
  // unset or cannot send. The callback is tested for being set before it is called.
  if (!precise || !scrollBridgeSend || !scrollBridgeCanSend || !scrollBridgeCanSend()) return forwardWheel(event);
  // The scale never drops below 1, and 2 is assumed while the window has no native handle to ask.
  double scale = window() && window()->windowHandle() ? std::max(window()->windowHandle()->devicePixelRatio(), 1.0) : 2.0;
  auto point = session_view::fromTopLeft(event->position().x(), event->position().y(), height());
  auto [x, y] = session_view::scrollPoint(point, height(), scale, viewportInsetPixels);
  auto modifiers = event->modifiers();
  scrollBridgeSend(event->pixelDelta().x(), event->pixelDelta().y(), x, y, modifiers & Qt::ShiftModifier,
                   modifiers & Qt::ControlModifier, modifiers & Qt::AltModifier);
}

}  // namespace halcyte
