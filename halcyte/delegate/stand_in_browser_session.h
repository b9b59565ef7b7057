#pragma once

// The session window of builds that do not have the browser session windows
// yet: it holds the claimed VM, says that the VM runs, and gives the VM back
// to its pool when the window closes. It has no VM display, bridges or
// shared windows. Lives on the main sequence.

#include <memory>

#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte {

class StandInBrowserSession final : public BrowserSession {
 public:
  static std::shared_ptr<BrowserSession> create(MainExecutor& executor, GUIAppDelegate::SessionRequest request);
  ~StandInBrowserSession() override;

  Task<void> teardown() override;
  void show() override;
  void navigateTo(const std::string& url) override;
  void startSharedWindows(bool restoringSession,
                          std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated) override;
  void pushMTLSMaterial(const ManagedMTLSMaterial& material) override;

 protected:
  void disconnectVMView(QWidget& view) override;
  void dropWindowDelegate() override;

 private:
  StandInBrowserSession(MainExecutor& executor, GUIAppDelegate::SessionRequest request);
  void windowDidClose();

  std::shared_ptr<VMPool> pool_;
  QObject* windowDelegate_ = nullptr;  // child of the window
};

}  // namespace halcyte
