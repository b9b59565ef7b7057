/*
 * Lets menu code run against a window with no VM behind it and shows afterwards what it asked for.
 * A test builds a FakeMenuSession with make(), adds optional parts with withChrome() and
 * withDrawer(), and triggers actions; the overrides read the public fields directly and record
 * actions in lists. The session owns its FakeTabBridge, whose requests wait on the shared
 * executor, so the test drives that executor to get their answers.
 */
#pragma once

// A browser window without a VM whose menu-facing state the test sets (native
// chrome, drawer, trace bridge, GPU device, tab bridge), and a tab bridge
// that answers bookmark and history requests when the test says, or not at
// all (then the request ends after 5 s of the executor's time).

#include <QApplication>
#include <QSplitter>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/task.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/session/browser_session.h"

namespace halcyte::testing {

class FakeTabBridge final : public SessionTabBridge {
 public:
  explicit FakeTabBridge(MainExecutor& executor) : executor_(executor) {}

  Task<std::optional<TabBridge::BookmarkTree>> fetchBookmarks() override {
    ++bookmarkRequests;
    // The answer is fixed before the wait: changing bookmarks meanwhile affects the next request.
    // With a tree set it comes after answerDelay; with none the wait is kTimeout and the result is
    // nullopt.
    auto answer = bookmarks;
    auto waiting = sleepFor(executor_, answer ? answerDelay : kTimeout);
    co_await waiting;
    co_return answer;
  }
  Task<std::optional<TabBridge::HistoryLists>> fetchHistory() override {
    ++historyRequests;
    auto answer = history;
    auto waiting = sleepFor(executor_, answer ? answerDelay : kTimeout);
    co_await waiting;
    co_return answer;
  }
  void navigate(const std::string& tabID, const std::string& url) override {
    sent.push_back("navigate " + tabID + " " + url);
  }
  void sendChord(const std::string& chord) override { sent.push_back("chord " + chord); }

  static constexpr std::chrono::seconds kTimeout{5};
  // The next answers; none: the guest stays silent.
  std::optional<TabBridge::BookmarkTree> bookmarks;
  std::optional<TabBridge::HistoryLists> history;
  std::chrono::milliseconds answerDelay{100};
  int bookmarkRequests = 0;
  int historyRequests = 0;
  // Navigations and chords share this list, so their order relative to each other can be checked.
  std::vector<std::string> sent;

 private:
  MainExecutor& executor_;
};

class FakeMenuSession final : public BrowserSession {
 public:
  FakeMenuSession(MainExecutor& executor, std::optional<Profile> profile)
      : BrowserSession(executor, std::move(profile), std::nullopt) {}

  static std::shared_ptr<FakeMenuSession> make(MainExecutor& executor, std::optional<Profile> profile = std::nullopt) {
    return std::make_shared<FakeMenuSession>(executor, std::move(profile));
  }

  // The window shown and made the active window.
  void makeKey() {
    window()->show();
    window()->activateWindow();
    // activateWindow() is a request that the window system may delay or refuse; setActiveWindow()
    // changes Qt's own idea of the active window directly.
    QApplication::setActiveWindow(window());
  }

  // Gives the window native chrome (a model with `tabs`) and a fake tab bridge.
  void withChrome(std::vector<TabInfo> tabs = {}) {
    nativeChrome = true;
    // Calling this again replaces the model and the bridge, so pointers taken earlier from
    // nativeTabBar() or tabBridge() dangle.
    model = std::make_unique<NativeTabBarModel>(executor_);
    model->setTabs(tabs);
    bridge = std::make_unique<FakeTabBridge>(executor_);
  }
  // Gives the window a drawer beside a VM view in a splitter.
  void withDrawer() {
    fileTransfer = true;
    split = new QSplitter;
    // addWidget() reparents, so the splitter owns both the blank view and the drawer.
    split->addWidget(new QWidget);
    drawer = new QWidget;
    drawer->setMinimumWidth(kDrawerWidth);
    split->addWidget(drawer);
    // Hidden explicitly, so showing the window leaves the drawer closed; Qt shows other children
    // along with their parent.
    drawer->hide();
    setVMView(split);
  }

  bool hasSharedOwner() const override { return sharedOwner; }
  std::optional<GraphicsDeviceStatus> graphicsDevice() const override { return device; }
  bool isNativeChrome() const override { return nativeChrome; }
  bool hasFileTransfer() const override { return fileTransfer; }
  bool hasWebcam() const override { return webcam; }
  SessionTabBridge* tabBridge() const override { return bridge.get(); }
  NativeTabBarModel* nativeTabBar() const override { return model.get(); }
  TraceBridge* traceBridge() const override { return trace; }
  bool cloudTraceEnforced() const override { return enforced; }
  QAbstractButton* traceRecordButton() const override { return button; }
  QWidget* drawerHost() const override { return drawer; }
  QSplitter* splitView() const override { return split; }
  void createSharedWindow(const std::string& url) override { log.push_back("shared window " + url); }
  void toggleWarp() override { log.push_back("warp"); }
  void printActiveTab() override { log.push_back("print"); }
  void showTraceViewer() override { log.push_back("trace viewer"); }
  void applyWebcamEffects(const WebcamEffects& effects) override { applied.push_back(effects); }

  Task<void> teardown() override {
    // Ends without suspending, so the closing state is set as soon as the body runs.
    log.push_back("teardown");
    setClosing();
    co_return;
  }
  void show() override { window()->show(); }
  void navigateTo(const std::string& url) override { navigations.push_back(url); }
  // The callback is dropped uncalled, so no shared session is announced.
  void startSharedWindows(bool, std::function<void(std::shared_ptr<BrowserSession>)>) override {}
  void pushMTLSMaterial(const ManagedMTLSMaterial&) override {}

  // Puts the window in the closing state without a "teardown" entry in log.
  void markClosing() { setClosing(); }

  bool sharedOwner = false;
  bool nativeChrome = false;
  bool fileTransfer = false;
  bool webcam = false;
  bool enforced = false;
  std::optional<GraphicsDeviceStatus> device;
  std::unique_ptr<FakeTabBridge> bridge;
  std::unique_ptr<NativeTabBarModel> model;
  // Borrowed from the test, as is button; the session does not delete them.
  TraceBridge* trace = nullptr;
  QAbstractButton* button = nullptr;
  QWidget* drawer = nullptr;
  QSplitter* split = nullptr;
  // Actions in call order. navigations and applied are separate lists, so the order between them
  // and log is not kept.
  std::vector<std::string> log;
  std::vector<std::string> navigations;
  std::vector<WebcamEffects> applied;

 protected:
  void disconnectVMView(QWidget&) override {}
  void dropWindowDelegate() override {}
};

}  // namespace halcyte::testing
