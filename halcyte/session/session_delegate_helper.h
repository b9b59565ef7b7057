#pragma once

// The window's and the VM's delegate of a session: the window's close
// (confirmation, then the close path), resize (the remembered size) and
// activation, and the VM's stop (by the guest or with an error). It holds
// the session weakly; once the session is gone a close is allowed and
// nothing else happens. Main thread only.

#include <QObject>
#include <memory>

namespace halcyte {

class BrowserSessionWindow;
class VirtualMachine;

class SessionDelegateHelper final : public QObject {
 public:
  explicit SessionDelegateHelper(std::weak_ptr<BrowserSessionWindow> session);
  ~SessionDelegateHelper() override;

  // Becomes the window's delegate (an event filter on it).
  void attachWindow(QWidget* window);
  void detachWindow();
  // Becomes the VM's delegate: its stop handlers call the session.
  void attachVM(const std::shared_ptr<VirtualMachine>& vm);
  // Clears the VM's handlers, so that a stop the release causes is not
  // reported as the guest's.
  void detachVM();

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::weak_ptr<BrowserSessionWindow> session_;
  QWidget* window_ = nullptr;
  std::weak_ptr<VirtualMachine> vm_;
};

}  // namespace halcyte
