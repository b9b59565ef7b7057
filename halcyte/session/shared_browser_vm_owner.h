#pragma once

// The owner of a shared browser VM: one guest browser whose top-level windows
// each show on one display output of the VM's multi-output GPU, each in a host
// window of its own. The owner keeps the map from outputs to host windows,
// lays the outputs out on one desktop and publishes that topology, talks to
// the guest's shared-window controller, and runs every guest operation
// (preparation, reconciliation, window creation and tear-off, focus, resize,
// close, browser stop) through one serial queue, so only one controller
// request is ever in flight.
//
// Main sequence only. The root session holds the owner (sharedOwner) and the
// owner holds its windows, the root among them; every stop path (the last
// window's close, shutdown()) clears both sides.

#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "SandboxEngine/shared-windows/shared_output_display.h"
#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"
#include "SandboxEngine/shared-windows/shared_window_error.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/session/shared_window_session.h"

namespace halcyte {

class UserDefaults;

class SharedBrowserVMOwner : public std::enable_shared_from_this<SharedBrowserVMOwner> {
 public:
  using json = nlohmann::json;
  using SessionPtr = std::shared_ptr<SharedWindowSession>;

  static constexpr std::int64_t rootPixelLimit = 67108864;
  static constexpr auto preparationLimit = std::chrono::seconds(45);
  static constexpr auto retryPause = std::chrono::milliseconds(250);
  static constexpr auto settlingLimit = std::chrono::seconds(5);
  static constexpr auto settlingQuiet = std::chrono::seconds(1);
  static constexpr auto resizeDebounce = std::chrono::milliseconds(100);
  static constexpr const char* alertTitle = "Shared browser window";
  static constexpr const char* exitMarker = "HALCYTE_SHARED_BROWSER_EXIT ";

  struct Environment {
    MainExecutor& executor;
    AlertPresenter& alerts;
    UserDefaults* defaults = nullptr;  // "vm.traceGPUFrames"
    std::int64_t displayScale = 1;     // VMConfig::resolvedDisplayScale()
    // Builds the host window of a further guest window: a child of the root
    // showing `output`, with the root's configuration, profile and callbacks.
    std::function<SessionPtr(std::int64_t windowID, std::shared_ptr<HostGraphicsSession> output)> makeChild;
    // Idle auto-suspend's resume of a VM it suspended, before each operation.
    std::function<void()> resumeForRequest;
    // The available geometry of the screen holding a global point, else of
    // the window's screen; none: no screen (placement keeps the frame).
    std::function<std::optional<QRect>(QPointF point, QWidget* window)> screenArea;
    // A marker line on standard output ("HALCYTE_SHARED_BROWSER_EXIT …").
    std::function<void(const std::string& line)> printLine;
    SharedWindowControllerBridge::Timing controllerTiming;
  };

  // Makes the owner of `root`'s VM: index 0 is the root, the root's
  // sharedOwner is set, the controller bridge is made on `socket`.
  static std::shared_ptr<SharedBrowserVMOwner> create(Environment environment, SessionPtr root, WarmVM warm,
                                                      SocketDevice& socket);
  ~SharedBrowserVMOwner();

  // ---- Preparation, topology, queue (the owner's core) ----
  void begin();
  Task<void> prepare();
  Task<json> publishTopology();
  void enqueue(std::optional<std::int64_t> motionKey, std::function<Task<void>()> body);
  void report(std::exception_ptr error, bool presentAlert);
  SessionPtr presentationSession() const;
  bool hasOtherOpenWindow(const SharedWindowSession& session) const;

  // ---- Reconciliation, adoption and child windows ----
  void startWindowReconciliation();
  Task<void> reconcileGuestWindows();
  Task<void> adoptRestoredWindow(std::int64_t windowID, std::optional<std::int64_t> boundScanout);
  SessionPtr showChild(std::int64_t windowID, std::int64_t index);
  // Holds every open window's frame until the returned object goes.
  class DesktopResizeHold;
  DesktopResizeHold whileSharedDesktopResizes();
  static void requireOK(const json& reply);

  // ---- Window creation, tear-off and focus ----
  void createWindow(std::string url, std::optional<std::string> detaching = std::nullopt, SessionPtr from = nullptr,
                    std::optional<QPointF> at = std::nullopt, std::optional<std::string> addressDraft = std::nullopt);
  Task<json> detachReply(std::string target, std::int64_t sourceID, std::int64_t index, json topology);
  // Queues delivery of `action` to guest window `id` (motion without focus coalesces).
  void queueForward(std::int64_t id, bool needsFocus, std::function<void()> action);
  Task<void> forward(std::int64_t id, bool needsFocus, std::function<void()> action);
  void windowFocused(const SessionPtr& session);

  // ---- Resizing and input ----
  void resize(std::int64_t index, std::int64_t width, std::int64_t height);
  void installInput(const SessionPtr& session, std::int64_t index);
  // The first output size a frame view asks for (pixels).
  static std::pair<std::int64_t, std::int64_t> initialOutputSize(QSizeF bounds, double guestScale,
                                                                 std::int64_t displayScale);
  // A torn-off window's frame: its top 24 points above the pointer, the
  // pointer half its width (at most 140) from its left edge, inside `area`.
  static QRect placedFrame(QSize size, QPointF pointer, std::optional<QRect> area);

  // ---- Close, browser stop and shutdown ----
  void close(const SessionPtr& session);
  Task<void> stopBrowser();
  Task<void> shutdown();

  // ---- State, for the session and tests ----
  bool prepared() const { return prepared_; }
  bool terminated() const { return terminated_; }
  bool supportsTabDetach() const { return supportsTabDetach_; }
  bool supportsTerminalShutdown() const { return supportsTerminalShutdown_; }
  const std::map<std::int64_t, SessionPtr>& windows() const { return windows_; }
  const std::set<std::int64_t>& closingWindows() const { return closingWindows_; }
  const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>& sizes() const { return sizes_; }
  const std::map<std::int64_t, QRectF>& rectangles() const { return rectangles_; }
  const std::map<std::int64_t, std::string>& outputs() const { return outputs_; }
  const std::optional<std::int64_t>& focusedID() const { return focusedID_; }
  const std::set<std::int64_t>& reportedUnboundWindows() const { return reportedUnboundWindows_; }
  std::size_t queuedOperationCount() const { return operations_.size(); }
  bool isDraining() const { return draining_; }
  bool reconciliationQueued() const { return reconciliationQueued_; }
  const SessionPtr& root() const { return root_; }
  SharedWindowControllerBridge& controller() { return *controller_; }

  bool restoringSession = false;
  std::function<void(SessionPtr)> onWindowCreated;

 private:
  struct Operation {
    std::optional<std::int64_t> motionKey;
    std::function<Task<void>()> body;
  };

  SharedBrowserVMOwner(Environment environment, SessionPtr root, WarmVM warm, SocketDevice& socket);
  static Task<void> drain(std::shared_ptr<SharedBrowserVMOwner> self);
  static Task<void> reconciliationLoop(std::weak_ptr<SharedBrowserVMOwner> weak, MainExecutor& executor,
                                       CancellationToken cancelled);
  Task<json> send(std::string command, json fields = json::object());
  Task<std::exception_ptr> sendConfirmedByList(std::string command, json fields,
                                               std::function<bool(const json* windows)> tookEffect);
  Task<void> reconciliationOperation();
  Task<void> createWindowOperation(std::string url, std::optional<std::string> detaching, SessionPtr from,
                                   std::optional<QPointF> at, std::optional<std::string> addressDraft);
  Task<void> applySizes();
  Task<void> closeOperation(SessionPtr session);
  Task<void> shutdownOperation();
  Task<void> recoverControllerRestart();
  void verifyExit(const json& reply);
  void endTasks();
  std::optional<std::int64_t> indexOf(const SharedWindowSession& session) const;
  std::optional<std::int64_t> lowestFreeOutput() const;
  std::pair<std::int64_t, std::int64_t> rootSize() const;
  bool everyWindowClosing() const;
  std::shared_ptr<SharedOutputDisplay> outputDisplay() const;
  void printLine(const std::string& line) const;

  Environment env_;
  SessionPtr root_;
  WarmVM warm_;
  std::unique_ptr<SharedWindowControllerBridge> controller_;
  std::map<std::int64_t, std::string> outputs_;
  std::map<std::int64_t, SessionPtr> windows_;
  std::set<std::int64_t> closingWindows_;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> sizes_;
  std::map<std::int64_t, QRectF> rectangles_;
  std::deque<Operation> operations_;
  bool draining_ = false;
  bool prepared_ = false;
  bool supportsTerminalShutdown_ = false;
  bool supportsTabDetach_ = false;
  std::optional<std::int64_t> focusedID_;
  ScopedTimer resizeTimer_;
  std::optional<CancellationToken> reconciliationTask_;
  bool reconciliationQueued_ = false;
  std::set<std::int64_t> reportedUnboundWindows_;
  bool terminated_ = false;
  bool restartDetected_ = false;
};

class SharedBrowserVMOwner::DesktopResizeHold {
 public:
  DesktopResizeHold(DesktopResizeHold&& other) noexcept : holds_(std::move(other.holds_)) { other.holds_.clear(); }
  DesktopResizeHold(const DesktopResizeHold&) = delete;
  ~DesktopResizeHold() {
    for (auto& [session, token] : holds_) session->endSharedDesktopResize(token);
  }

 private:
  friend class SharedBrowserVMOwner;
  DesktopResizeHold() = default;
  std::vector<std::pair<SessionPtr, UUID>> holds_;
};

// The text of an error the owner reports: the full form for the log and the
// user-facing description.
std::pair<std::string, std::string> describeSharedWindowError(std::exception_ptr error);

}  // namespace halcyte
