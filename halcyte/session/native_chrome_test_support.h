#pragma once

// Session windows with native chrome on a manual clock, for the chrome,
// shortcut and printing tests: the VM is a fake with a recording display,
// the tab bridge a recording fake, prints go to a PDF file and the console
// input is a pipe the test reads back.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QTest>

#include "SandboxEngine/profiles/profile.h"
#include "halcyte/profile-windows/profile_editor_controller.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/native_chrome_wiring.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_chrome_tab_bridge.h"
#include "testing/fake_key_window_source.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_session_machine.h"
#include "testing/pdf_file_print_presenter.h"
#include "testing/test_support.h"

namespace halcyte::testing {

struct LowPowerOff final : LowPowerMode {
  bool isEnabled() override { return false; }
};

// The application side of the profile chip, recording what it is asked.
class FakeChromeHost final : public NativeChromeHost, public ProfileEditorController {
 public:
  std::vector<std::string> calls;
  std::optional<Profile> stored;  // what profile(id) finds
  bool managed = false;
  bool hasEditor = true;

  void chooseProfileAndOpen(std::optional<UUID> preselecting) override {
    calls.push_back(preselecting ? "choose " + preselecting->string() : "choose none");
  }
  ProfileEditorController* profileEditor() override { return hasEditor ? this : nullptr; }
  bool isManaged(const UUID&) override { return managed; }
  std::optional<Profile> profile(const UUID& id) override {
    return stored && stored->id() == id ? stored : std::nullopt;
  }
  void presentSettings(const Profile& profile, const std::optional<std::string>& category) override {
    calls.push_back("settings " + profile.name + (category ? " " + *category : ""));
  }
  void presentPicker() override { calls.push_back("picker"); }
  void confirmDelete(const UUID& id) override { calls.push_back("delete " + id.string()); }
};

inline TabInfo tab(std::string id, bool active = false, std::string url = "https://example.com/") {
  TabInfo info;
  info.id = std::move(id);
  info.url = std::move(url);
  info.title = info.id;
  info.active = active;
  return info;
}

struct ChromeSessionFixture {
  TempDir dir;
  FakeMainExecutor executor;
  UserDefaults defaults{dir / "defaults.json"};
  FakeAlertPresenter alerts;
  FakeKeyWindowSource keyWindows;
  std::shared_ptr<FakeChromeHost> host = std::make_shared<FakeChromeHost>();
  std::shared_ptr<PDFFilePrintPresenter> printer = std::make_shared<PDFFilePrintPresenter>(dir / "printed.pdf");
  // The fake bridge of each session made, in order.
  std::vector<FakeChromeTabBridge*> bridges;
  std::vector<std::shared_ptr<FakeSessionMachine>> machines;
  std::vector<int> consoles;  // the read end of each session's console input
  // Sessions made from now on build a real TabBridge on their VM's socket device.
  bool realTabBridges = false;
  // The VM graphics session of the roots made from now on.
  std::shared_ptr<HostGraphicsSession> graphics;
  // The marker lines the sessions wrote.
  std::vector<std::string> lines;
  // The root certificates of the sessions' configuration.
  std::vector<std::string> rootCAs;
  // The per-window bridges of the sessions made from now on (none: no
  // bridges), and whether their configuration allows file transfer.
  std::shared_ptr<SessionBridgeFactory> bridgeFactory;
  bool fileTransfer = false;

  ~ChromeSessionFixture() {
    for (int fd : consoles) ::close(fd);
  }

  std::shared_ptr<BrowserSessionWindow> make(std::optional<Profile> profile = std::nullopt,
                                             std::shared_ptr<BrowserSessionWindow> root = nullptr,
                                             std::optional<std::int64_t> windowID = std::nullopt,
                                             std::int64_t inset = 0) {
    BrowserSessionWindow::Environment env{executor, defaults, alerts, keyWindows, {}, std::make_shared<LowPowerOff>()};
    env.releaseVM = [](WarmVM vm) -> Task<bool> {
      vm.retirement->completed = true;
      co_return true;
    };
    if (!realTabBridges) {
      env.makeTabBridge = [this](SocketDevice&) {
        auto bridge = std::make_unique<FakeChromeTabBridge>();
        bridges.push_back(bridge.get());
        return bridge;
      };
    }
    env.chromeHost = host;
    env.bridgeFactory = bridgeFactory;
    env.printPresenter = printer;
    env.printLine = [this](const std::string& line) { lines.push_back(line); };
    WarmVM warm;
    if (root) {
      warm = *root->warmVM();
    } else {
      machines.push_back(std::make_shared<FakeSessionMachine>());
      warm.vm = machines.back();
      warm.graphicsSession = graphics;
      warm.console = std::make_shared<ConsolePipes>();
      int in[2];
      ::pipe2(in, O_CLOEXEC | O_NONBLOCK);
      warm.console->inputRead.reset(::dup(in[0]));
      warm.console->inputWrite.reset(in[1]);
      consoles.push_back(in[0]);
    }
    VMConfig config;
    config.displayWidth = 1600;
    config.displayHeight = 1200;
    config.nativeChrome = true;
    config.nativeChromeInset = inset;
    config.rootCAs = rootCAs;
    config.enableFileTransfer = fileTransfer;
    BrowserSessionWindow::Request request{warm, config, std::move(profile)};
    request.serviceRoot = std::move(root);
    request.sharedWindowID = windowID;
    return BrowserSessionWindow::create(env, std::move(request));
  }

  // What was typed on the first session's console so far.
  std::string typed(std::size_t session = 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(consoles.at(session), buffer, sizeof buffer)) > 0) typed_.append(buffer, std::size_t(n));
    return typed_;
  }
  std::string typed_;

  static Profile profile(const std::string& name = "Work", bool allowPrinting = true, bool persistent = false) {
    ProfileSettings settings;
    settings.allowPrinting = allowPrinting;
    settings.persistent = persistent;
    return Profile(name, "", ProfileColor::teal, settings);
  }

  // Shows the window and waits until it is active.
  static void showActive(BrowserSessionWindow& session) {
    session.show();
    QMainWindow* window = session.window();
    window->activateWindow();
    (void)QTest::qWaitForWindowActive(window);
  }
};

}  // namespace halcyte::testing
