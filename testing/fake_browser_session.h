#pragma once

// A session window that records what the application delegate asks of it,
// for delegate tests. Sessions made by one factory share an event log
// ("show A", "teardown A", …). Its teardown gives the VM back to the pool it
// came from (as the real window's clean-up does) and can be made to take
// virtual time, so a test can act while a teardown is under way.

#include <QLabel>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/task.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte::testing {

// A graphics session with a given number of display outputs.
class FakeGraphicsSession final : public HostGraphicsSession {
 public:
  explicit FakeGraphicsSession(std::int64_t outputs) : outputs_(outputs) {}
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return outputs_; }
  void stop() override {}

 private:
  std::int64_t outputs_;
};

class FakeBrowserSession final : public BrowserSession {
 public:
  using Log = std::vector<std::string>;

  FakeBrowserSession(MainExecutor& executor, GUIAppDelegate::SessionRequest request, std::shared_ptr<Log> log,
                     std::string name)
      : BrowserSession(executor, request.profile, request.warmVM),
        request(std::move(request)),
        name(std::move(name)),
        log_(std::move(log)) {
    setVMView(new QLabel("vm"));
  }

  // A factory whose sessions are named "A", "B", … in creation order and kept in `made`.
  struct Factory {
    MainExecutor& executor;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::vector<std::shared_ptr<FakeBrowserSession>> made;
    // Applied to each request, then to each new session, before the delegate sees it.
    std::function<void(GUIAppDelegate::SessionRequest&)> prepareRequest;
    std::function<void(FakeBrowserSession&)> prepare;

    GUIAppDelegate::SessionFactory factory() {
      return [this](GUIAppDelegate::SessionRequest request) -> std::shared_ptr<BrowserSession> {
        if (prepareRequest) prepareRequest(request);
        auto session = std::make_shared<FakeBrowserSession>(executor, std::move(request), log,
                                                            std::string(1, char('A' + made.size())));
        if (prepare) prepare(*session);
        made.push_back(session);
        return session;
      };
    }
  };

  bool hasSharedOwner() const override { return sharedOwner; }

  Task<void> teardown() override {
    auto self = shared_from_this();
    log_->push_back("teardown " + name);
    if (closing()) co_return;
    setClosing();
    detachView();
    if (teardownTime.count() > 0) {
      auto waiting = sleepFor(executor_, teardownTime);
      co_await waiting;
    }
    if (warmVM() && request.pool) {
      auto retiring = request.pool->retire(*warmVM());
      co_await retiring;
    }
    log_->push_back("torn down " + name);
  }

  Task<void> shutdownSharedWindows() override {
    log_->push_back("shutdownSharedWindows " + name);
    auto tearing = teardown();
    co_await tearing;
  }

  void show() override { log_->push_back("show " + name); }
  void navigateTo(const std::string& url) override { navigations.push_back(url); }

  void startSharedWindows(bool restoringSession,
                          std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated) override {
    log_->push_back(std::string("startSharedWindows ") + name + (restoringSession ? " restore" : ""));
    if (failSharedWindows) throw std::runtime_error("no shared-window controller");
    this->onWindowCreated = std::move(onWindowCreated);
  }

  void pushMTLSMaterial(const ManagedMTLSMaterial& material) override { pushes.push_back(material); }

  // Marks the session closing, as a window that began closing by itself.
  void markClosing() { setClosing(); }

  GUIAppDelegate::SessionRequest request;
  std::string name;
  bool sharedOwner = false;
  bool failSharedWindows = false;
  std::chrono::milliseconds teardownTime{0};
  std::vector<std::string> navigations;
  std::vector<ManagedMTLSMaterial> pushes;
  std::function<void(std::shared_ptr<BrowserSession>)> onWindowCreated;
  int viewsDisconnected = 0;
  int delegatesDropped = 0;

 protected:
  void disconnectVMView(QWidget&) override { ++viewsDisconnected; }
  void dropWindowDelegate() override { ++delegatesDropped; }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace halcyte::testing
