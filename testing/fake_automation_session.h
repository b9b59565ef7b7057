#pragma once

// A session window with the bridges the automation API reaches, for tests of
// the application's automation callbacks: a DevTools connection pool whose
// streams are socketpairs (the test plays the guest end), the real shell and
// trace bridges on a socket device (the VM's own, or a socketpair device the
// test connects from), a recording scroll injector and an idle monitor over a
// machine that pauses at once. Its teardown stops the bridges and gives the
// VM back to the pool it came from.

#include <sys/socket.h>

#include <QLabel>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/vm/shell_bridge.h"
#include "SandboxEngine/vm/vm_auto_suspend.h"
#include "halcyte/automation/automation_session_bridges.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_socket_device.h"

namespace halcyte::testing {

class FakeCDPPool final : public CDPConnectionPool {
 public:
  std::optional<UniqueFd> dequeueConnection() override {
    if (pool.empty()) return std::nullopt;
    UniqueFd stream = std::move(pool.front());
    pool.pop_front();
    return stream;
  }
  bool isReady() const override { return ready; }

  // Pools a new guest stream and returns its guest end.
  UniqueFd offer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    pool.emplace_back(fds[0]);
    return UniqueFd(fds[1]);
  }

  std::deque<UniqueFd> pool;
  bool ready = false;
};

class FakeScrollInjector final : public ScrollInjector {
 public:
  struct Scroll {
    double dx, dy, x, y;
    bool shift, ctrl, alt;
  };
  bool canSend() const override { return ready; }
  void sendScroll(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt) override {
    scrolls.push_back({dx, dy, x, y, shift, ctrl, alt});
  }
  std::optional<std::pair<double, double>> defaultPoint() const override { return point; }

  bool ready = true;
  std::optional<std::pair<double, double>> point;
  std::vector<Scroll> scrolls;
};

// A machine whose pause and resume complete at once: what the idle monitor acts on.
class InstantPauseMachine final : public VirtualMachine {
 public:
  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override {
    ++pauses;
    state_ = VirtualMachineState::paused;
    done({});
  }
  void resume(Completion done) override {
    ++resumes;
    state_ = VirtualMachineState::running;
    done({});
  }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return nullptr; }

  int pauses = 0, resumes = 0;

 private:
  VirtualMachineState state_ = VirtualMachineState::running;
};

class NeverLowPower final : public LowPowerMode {
 public:
  bool isEnabled() override { return false; }
};

class FakeAutomationSession final : public BrowserSession {
 public:
  struct Bridges {
    bool cdp = true, shell = true, trace = true, scroll = true, autoSuspend = true;
    // The shell and trace bridges listen on the VM's socket device; else on a socketpair device.
    bool onVMSocketDevice = false;
    // The trace store keeps a database file in the runtime directory; else it is in memory.
    bool traceOnDisk = false;
  };

  FakeAutomationSession(MainExecutor& executor, GUIAppDelegate::SessionRequest request, Bridges bridges,
                        std::shared_ptr<std::vector<std::string>> log)
      : BrowserSession(executor, request.profile, request.warmVM), request(std::move(request)), log_(std::move(log)) {
    setVMView(new QLabel("vm"));
    SocketDevice* device = &ownDevice;
    if (bridges.onVMSocketDevice && this->request.warmVM.vm && this->request.warmVM.vm->socketDevice())
      device = this->request.warmVM.vm->socketDevice();
    if (bridges.cdp) cdp = std::make_unique<FakeCDPPool>();
    if (bridges.shell) shell = ShellBridge::create(executor, *device);
    if (bridges.trace) trace = std::make_unique<TraceBridge>(*device, id().string(), !bridges.traceOnDisk, executor);
    if (bridges.scroll) scroll = std::make_unique<FakeScrollInjector>();
    if (bridges.autoSuspend) {
      windows.open(kWindow);
      monitor = VMAutoSuspend::create(
          {executor, windows, std::make_shared<NeverLowPower>(), [] { return EnergyMode::lowPower; },
           [] { return std::uint64_t(0); }},
          idleMachine, kWindow, false);
    }
  }

  // Sessions of one factory share a log ("show", "teardown", "navigate <url>").
  struct Factory {
    MainExecutor& executor;
    Bridges bridges;
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::vector<std::shared_ptr<FakeAutomationSession>> made;
    std::function<void(FakeAutomationSession&)> prepare;

    GUIAppDelegate::SessionFactory factory() {
      return [this](GUIAppDelegate::SessionRequest request) -> std::shared_ptr<BrowserSession> {
        auto session = std::make_shared<FakeAutomationSession>(executor, std::move(request), bridges, log);
        if (prepare) prepare(*session);
        made.push_back(session);
        return session;
      };
    }
  };

  CDPConnectionPool* cdpBridge() const override { return cdp.get(); }
  ShellBridge* shellBridge() const override { return shell.get(); }
  TraceBridge* traceBridge() const override { return trace.get(); }
  ScrollInjector* scrollBridge() const override { return scroll.get(); }
  std::shared_ptr<VMAutoSuspend> autoSuspend() const override { return monitor; }
  bool serialWrite(const std::string& text) override {
    serialLines.push_back(text);
    return BrowserSession::serialWrite(text);
  }

  Task<void> teardown() override {
    auto self = shared_from_this();
    log_->push_back("teardown " + id().string());
    if (closing()) co_return;
    setClosing();
    if (monitor) monitor->stop();
    if (shell) shell->stop();
    if (trace) trace->stop();
    detachView();
    if (warmVM() && request.pool) {
      auto retiring = request.pool->retire(*warmVM());
      co_await retiring;
    }
    log_->push_back("torn down " + id().string());
  }
  void show() override { log_->push_back("show " + id().string()); }
  void navigateTo(const std::string& url) override { navigations.push_back(url); }
  void startSharedWindows(bool, std::function<void(std::shared_ptr<BrowserSession>)>) override {}
  void pushMTLSMaterial(const ManagedMTLSMaterial&) override {}

  // Marks the session closing, as a window that began closing by itself.
  void markClosing() { setClosing(); }

  static constexpr KeyWindowSource::WindowId kWindow = 1;

  GUIAppDelegate::SessionRequest request;
  FakeSocketDevice ownDevice;
  FakeKeyWindowSource windows;
  std::shared_ptr<InstantPauseMachine> idleMachine = std::make_shared<InstantPauseMachine>();
  std::unique_ptr<FakeCDPPool> cdp;
  std::shared_ptr<ShellBridge> shell;
  std::unique_ptr<TraceBridge> trace;
  std::unique_ptr<FakeScrollInjector> scroll;
  std::shared_ptr<VMAutoSuspend> monitor;
  std::vector<std::string> navigations, serialLines;

 protected:
  void disconnectVMView(QWidget&) override {}
  void dropWindowDelegate() override {}

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

}  // namespace halcyte::testing
