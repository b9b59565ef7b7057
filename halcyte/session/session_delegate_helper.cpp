/*
 * Relays a window's close, resize and activation events, and a VM's two stop callbacks, to a
 * session. Attaching installs the hooks and detaching takes them off again, which the destructor
 * does for both. The session is locked afresh for each event, because it may go away while the
 * hooks are still in place.
 */
#include "halcyte/session/session_delegate_helper.h"

#include <QCloseEvent>
#include <QWidget>

#include "Platform/vm/virtual_machine.h"
#include "halcyte/session/browser_session_window.h"

namespace halcyte {

SessionDelegateHelper::SessionDelegateHelper(std::weak_ptr<BrowserSessionWindow> session)
    : session_(std::move(session)) {}

SessionDelegateHelper::~SessionDelegateHelper() {
  detachWindow();
  detachVM();
}

void SessionDelegateHelper::attachWindow(QWidget* window) {
  // Detaching first keeps the filter on one window at a time. `window` must not be null, as it is
  // used unchecked.
  detachWindow();
  window_ = window;
  window_->installEventFilter(this);
}

void SessionDelegateHelper::detachWindow() {
  if (window_) window_->removeEventFilter(this);
  window_ = nullptr;
}

void SessionDelegateHelper::attachVM(const std::shared_ptr<VirtualMachine>& vm) {
  vm_ = vm;
  // Both run on the main sequence, posted by the machine.
  auto stopped = [weak = session_] {
    if (auto session = weak.lock()) session->vmDidStop();
  };
  vm->setGuestDidStopHandler(stopped);
  vm->setStopWithErrorHandler([stopped](const VirtualMachineFailure&) { stopped(); });
}

void SessionDelegateHelper::detachVM() {
  if (auto vm = vm_.lock()) {
    vm->setGuestDidStopHandler(nullptr);
    vm->setStopWithErrorHandler(nullptr);
  }
  vm_.reset();
}

bool SessionDelegateHelper::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  auto session = session_.lock();
  switch (event->type()) {
    case QEvent::Close: {
      // The session can refuse here, so windowWillClose runs only after it has agreed. Returning
      // false lets the window handle the accepted close itself; returning true below keeps a
      // refused one from reaching it.
      if (!session || session->windowShouldClose()) {
        event->accept();
        if (session) session->windowWillClose();
        return false;
      }
      event->ignore();
      return true;
    }
    case QEvent::Resize:
      if (session) session->windowDidResize();
      break;
    case QEvent::WindowActivate:
      if (session) session->windowDidBecomeKey();
      break;
    default: break;
  }
  return false;
}

}  // namespace halcyte
