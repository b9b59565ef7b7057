/*
 * Runs several host windows on one guest browser, giving each window its own display output of a
 * shared VM. Requests to the guest controller are made by queued operations, which drain runs one
 * after another on the executor. windows_, sizes_, outputs_ and closingWindows_ are all indexed by
 * output; publishTopology lays the sizes out as one desktop, and that layout travels with attach,
 * create and resize requests. prepare must succeed before windows can be created, and once
 * terminated_ is set by the last close or by a shutdown, work still in the queue returns early.
 */
#include "halcyte/session/shared_browser_vm_owner.h"

#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/log.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/shared-windows/shared_window_reply.h"
#include "halcyte/chrome/native_tab_bar_model.h"

namespace halcyte {

namespace {

using json = nlohmann::json;
constexpr const char* kSharedBrowserVmOwnerTag = "shared-window";

// Gives no value for a missing key, a non-object, a float such as 3.0, or an unsigned number above
// INT64_MAX, which would otherwise turn negative. Callers compare the optional directly, so a
// missing field simply fails to match.
std::optional<std::int64_t> integer(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

bool isTrue(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The array under `key` when it is an array of objects.
const json* objectArray(const json& object, const char* key) {
  // The result points into `object`, so the JSON value must outlive it and stay unchanged while it
  // is in use. One element that is not an object rejects the whole array, which lets callers read
  // the entries without checking them again.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  for (const auto& element : *it) {
    if (!element.is_object()) return nullptr;
  }
  return &*it;
}

// An accepted reply with an empty window list does not count, so prepare goes on polling until the
// browser has opened its first window.
bool hasGoodWindows(const json& reply) {
  const json* windows = objectArray(reply, "windows");
  return isTrue(reply, "ok") && windows && !windows->empty();
}

std::string textOf(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

SharedWindowError noFreeOutput() { return {SharedWindowError::noFreeOutput, "No free display output"}; }

}  // namespace

// The first text is the detailed one for the log, the second the shorter one for the user. `error`
// must not be null, since rethrowing a null exception_ptr is undefined. The handlers go from the
// specific types to the general ones, so that the extra detail is not lost to an earlier match.
std::pair<std::string, std::string> describeSharedWindowError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SharedWindowError& e) {
    return {e.fullDescription(), e.description()};
  } catch (const SocketDeviceFailure& e) {
    return {e.description() + (e.detail.empty() ? "" : " (" + e.detail + ")"), e.description()};
  } catch (const GPUError& e) {
    return {e.domain + ": " + e.message, e.message};
  } catch (const std::exception& e) {
    return {e.what(), e.what()};
  } catch (...) {
    return {"unknown error", "unknown error"};
  }
}

// ---- Construction ----

std::shared_ptr<SharedBrowserVMOwner> SharedBrowserVMOwner::create(Environment environment, SessionPtr root,
                                                                   WarmVM warm, SocketDevice& socket) {
  std::shared_ptr<SharedBrowserVMOwner> owner(
      new SharedBrowserVMOwner(std::move(environment), std::move(root), std::move(warm), socket));
  // The link back to the owner is set here and not in the constructor, because no shared_ptr to
  // the object exists while it is being constructed.
  owner->root_->setSharedOwner(owner);
  return owner;
}

SharedBrowserVMOwner::SharedBrowserVMOwner(Environment environment, SessionPtr root, WarmVM warm,
                                           SocketDevice& socket)
    : env_(std::move(environment)), root_(std::move(root)), warm_(std::move(warm)) {
  controller_ = std::make_unique<SharedWindowControllerBridge>(env_.executor, socket, warm_.vm, env_.controllerTiming);
  // The root window holds output 0 from the start. With its size already in place, the first
  // topology enables that output.
  windows_[0] = root_;
  sizes_[0] = rootSize();
}

SharedBrowserVMOwner::~SharedBrowserVMOwner() { endTasks(); }

void SharedBrowserVMOwner::begin() {
  // Preparation goes through the queue like any other operation, so whatever is enqueued after it
  // waits for it. A failure is shown to the user but does not end the owner: the next createWindow
  // runs prepare again.
  enqueue(std::nullopt, [self = shared_from_this()]() -> Task<void> {
    std::exception_ptr failure;
    try {
      auto preparing = self->prepare();
      co_await preparing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) self->report(failure, true);
  });
}

// The output is taller than the root's display by the inset of the native chrome, so a display
// height of 1000 with an inset of 80 gives 1080 rows.
std::pair<std::int64_t, std::int64_t> SharedBrowserVMOwner::rootSize() const {
  return {root_->displayWidth(), root_->displayHeight() + root_->nativeChromeInset()};
}

std::shared_ptr<SharedOutputDisplay> SharedBrowserVMOwner::outputDisplay() const {
  return SharedOutputDisplay::of(warm_.graphicsSession);
}

void SharedBrowserVMOwner::printLine(const std::string& line) const {
  // A printLine hook replaces standard output altogether. Without one, the static mutex is shared
  // by all owners, so that lines from different threads do not mix.
  if (env_.printLine) return env_.printLine(line);
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- Preparation ----

Task<void> SharedBrowserVMOwner::prepare() {
  // Runs inside queued operations, so two preparations cannot overlap. Later calls return here at
  // once.
  if (prepared_) co_return;
  auto& executor = env_.executor;
  // A missing graphics session counts as capacity 0 and fails the next check, which asks for an
  // output besides the root's.
  const std::int64_t capacity = warm_.graphicsSession ? warm_.graphicsSession->outputCapacity() : 0;
  if (capacity < 2) throw SharedWindowError(SharedWindowError::tooFewOutputs);
  const json fields = {{"expectedScanouts", capacity}, {"rootPixelLimit", rootPixelLimit}};

  // Waiting for the controller.
  const auto start = executor.now();
  json last = json::object();
  json chosen;
  bool good = false;
  // Polls until a list with windows arrives or preparationLimit has passed. A transport failure
  // after the limit is thrown as it is; an unusable reply is kept in `chosen`, and requireOK below
  // turns a refusal into the error the user sees.
  for (;;) {
    std::exception_ptr failure;
    json reply;
    try {
      auto listing = send("list", fields);
      reply = co_await listing;
    } catch (...) {
      failure = std::current_exception();
    }
    // The failure is handled after the try block because co_await is not allowed inside a catch
    // handler. The same pattern of storing the exception and acting on it later recurs in the
    // other coroutines here.
    if (failure) {
      if (executor.now() - start >= preparationLimit) std::rethrow_exception(failure);
      auto pause = sleepFor(executor, retryPause);
      co_await pause;
      if (executor.now() - start < preparationLimit) continue;
      // The limit ran out during the pause. The last reply is judged instead, or the empty object
      // from the start, which requireOK refuses.
      chosen = last;
      break;
    }
    if (hasGoodWindows(reply)) {
      chosen = reply;
      good = true;
      break;
    }
    auto pause = sleepFor(executor, retryPause);
    co_await pause;
    if (executor.now() - start < preparationLimit) {
      last = reply;
      continue;
    }
    chosen = reply;
    break;
  }

  // Settling while a restored browser session reopens its windows.
  if (good && restoringSession) {
    const auto settleStart = executor.now();
    auto lastChange = settleStart;
    std::size_t count = chosen["windows"].size();
    // Ends when the number of windows has not changed for settlingQuiet, and at the latest after
    // settlingLimit. Failed or empty polls are skipped and `chosen` keeps the last good list; the
    // pause at the top of the loop also keeps those skips from spinning.
    while (executor.now() - settleStart < settlingLimit && executor.now() - lastChange < settlingQuiet) {
      auto pause = sleepFor(executor, retryPause);
      co_await pause;
      json reply;
      try {
        auto listing = send("list", fields);
        reply = co_await listing;
      } catch (...) {
        continue;
      }
      if (!hasGoodWindows(reply)) continue;
      chosen = reply;
      if (reply["windows"].size() != count) {
        count = reply["windows"].size();
        lastChange = executor.now();
      }
    }
  }

  // Checking the reply.
  requireOK(chosen);
  // An absent version compares unequal to 1, so a guest that does not report a protocol version is
  // treated as lacking the feature.
  supportsTerminalShutdown_ = integer(chosen, "shutdownProtocolVersion") == 1;
  supportsTabDetach_ = integer(chosen, "tabDetachProtocolVersion") == 1;
  if (integer(chosen, "rootPixelLimit") != rootPixelLimit) throw SharedWindowError(SharedWindowError::rootPixelLimitMismatch);
  const json* outputs = objectArray(chosen, "outputs");
  // There must be exactly as many outputs as the capacity. Together with the range and duplicate
  // checks below, this means each index from 0 to capacity - 1 has a name, which lowestFreeOutput
  // relies on when it counts up to outputs_.size().
  if (!outputs || std::int64_t(outputs->size()) != capacity) throw SharedWindowError(SharedWindowError::malformedList);
  const json* windows = objectArray(chosen, "windows");
  if (!windows || windows->empty() || !integer(windows->front(), "windowId"))
    throw SharedWindowError(SharedWindowError::malformedList);
  const std::int64_t rootWindow = *integer(windows->front(), "windowId");
  std::map<std::int64_t, std::string> names;
  for (const auto& output : *outputs) {
    auto scanout = integer(output, "scanout");
    auto name = output.find("output");
    if (!scanout || *scanout < 0 || *scanout >= capacity || name == output.end() || !name->is_string())
      throw SharedWindowError(SharedWindowError::malformedOutput);
    // Publishing needs a name for every output: one index named twice leaves another without one.
    if (!names.emplace(*scanout, name->get<std::string>()).second)
      throw SharedWindowError(SharedWindowError::malformedOutput);
  }
  // Stored only after all entries have passed, so a malformed list leaves outputs_ as it was.
  outputs_ = std::move(names);

  root_->setSharedWindowID(rootWindow);
  {
    // The block bounds the life of the hold: it covers both the publishing and the attach, and is
    // over before input is installed.
    auto hold = whileSharedDesktopResizes();
    auto publishing = publishTopology();
    json topology = co_await publishing;
    auto attaching = send("attachPrimary", {{"windowId", rootWindow}, {"scanout", 0}, {"topology", topology}});
    json reply = co_await attaching;
    requireOK(reply);
  }

  std::weak_ptr<SharedBrowserVMOwner> weak = weak_from_this();
  // The callback keeps only a weak reference, so the root's tab bridge does not keep the owner
  // alive. Its sends join the queue as actions that need focus.
  root_->scopeTabBridge(rootWindow, [weak](std::int64_t windowID, std::function<void()> send) {
    if (auto self = weak.lock()) self->queueForward(windowID, true, std::move(send));
  });
  // Has to follow the reading of supportsTabDetach_, because installInput decides there whether
  // the root gets a detach hook.
  installInput(root_, 0);
  // Set only when everything above has succeeded. A failure at an earlier step leaves it false,
  // and the next createWindow starts over from the list.
  prepared_ = true;
  startWindowReconciliation();
}

// ---- Topology ----

Task<json> SharedBrowserVMOwner::publishTopology() {
  auto display = outputDisplay();
  if (!display) throw SharedWindowError(SharedWindowError::noOutputDisplay);
  const std::int64_t n = display->scanoutCount();
  // A display scale below 2 becomes 1, which also keeps the remainder on the height from dividing
  // by zero.
  const std::int64_t scale = env_.displayScale < 2 ? 1 : env_.displayScale;
  std::int64_t nextX = 0, rowY = 0, rowHeight = 0;
  std::vector<SharedOutputDisplay::OutputGeometry> geometry;
  json entries = json::array();
  std::map<std::int64_t, QRectF> rectangles;
  for (std::int64_t i = 0; i < n; ++i) {
    // An output is enabled by having a size, not by having a window. That lets callers reserve a
    // size and publish before the guest window exists, and it is why they must erase the size
    // again when that fails.
    const bool enabled = sizes_.count(i) && !closingWindows_.count(i);
    auto [w, h] = sizes_.count(i) ? sizes_.at(i) : std::pair<std::int64_t, std::int64_t>{128, 128};
    // Widths go down to a multiple of 8 and heights to a multiple of the scale, with 64 as the
    // least: at scale 2, 1925 by 1081 becomes 1920 by 1080.
    w -= w % 8;
    h -= h % scale;
    if (w <= 64) w = 64;
    if (h <= 64) h = 64;
    std::int64_t x = 0, y = 0;
    if (enabled) {
      // Outputs are packed from left to right in rows at most 8192 wide. Three outputs of 3000 get
      // x 0, 3000 and again 0, because 6000 + 3000 exceeds the limit; the third then starts below
      // the tallest output of the first row.
      if (nextX + w > 8192) {
        rowY += rowHeight;
        rowHeight = 0;
        nextX = 0;
      }
      x = nextX;
      y = rowY;
    }
    geometry.push_back({i, x, y, w, h, enabled});
    json entry = {{"scanout", i}, {"output", outputs_.count(i) ? outputs_.at(i) : std::string()},
                  {"x", x},       {"y", y},
                  {"width", w},   {"height", h},
                  {"enabled", enabled}};
    // Disabled outputs are still listed, at position 0, 0, but get no rectangle and do not move
    // the next one along.
    if (enabled) {
      if (auto window = windows_.find(i); window != windows_.end() && window->second->sharedWindowID())
        entry["windowId"] = *window->second->sharedWindowID();
      rectangles[i] = QRectF(double(x), double(y), double(w), double(h));
      nextX = x + w;
      rowHeight = std::max(rowHeight, h);
    }
    entries.push_back(entry);
  }
  auto publishing = awaitCallback<Result<void, GPUError>>(
      env_.executor, [display, geometry](std::function<void(Result<void, GPUError>)> done) {
        display->publishOutputs(geometry, std::move(done));
      });
  auto published = co_await publishing;
  if (!published) throw published.error();
  // Replaced only after the display has accepted the layout, so the pointer transforms never use a
  // layout whose publishing failed.
  rectangles_ = std::move(rectangles);
  co_return entries;
}

// ---- The operation queue ----

void SharedBrowserVMOwner::enqueue(std::optional<std::int64_t> motionKey, std::function<Task<void>()> body) {
  // Only the newest waiting operation can be replaced, and only by motion for the same window. Two
  // moves in a row leave just the second; a press between them keeps all three, so the order of
  // input around buttons is preserved.
  if (motionKey && !operations_.empty() && operations_.back().motionKey == motionKey) {
    operations_.back().body = std::move(body);
  } else {
    operations_.push_back({motionKey, std::move(body)});
  }
  if (draining_) return;
  // Set when the drain is posted and not when it starts, so several calls in one executor turn
  // start a single drain.
  draining_ = true;
  env_.executor.post([self = shared_from_this()] { spawn(drain(self)); });
}

Task<void> SharedBrowserVMOwner::drain(std::shared_ptr<SharedBrowserVMOwner> self) {
  while (!self->operations_.empty()) {
    if (self->env_.resumeForRequest) self->env_.resumeForRequest();
    // Moved into a local before it runs. The callable must outlive the coroutine it returned,
    // since a coroutine lambda reads its captures from the lambda object; popping at once also
    // means that motion arriving now cannot overwrite the running body.
    Operation operation = std::move(self->operations_.front());
    self->operations_.pop_front();
    std::exception_ptr failure;
    try {
      auto running = operation.body();
      co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logLine(kSharedBrowserVmOwnerTag, describeSharedWindowError(failure).first);
    // send only sets the flag, because the operation that noticed the restart has to unwind first.
    // Recovery then runs before the next waiting operation, so that one already finds the bindings
    // restored.
    if (self->restartDetected_ && !self->terminated_) {
      self->restartDetected_ = false;
      auto recovering = self->recoverControllerRestart();
      co_await recovering;
    }
  }
  // Nothing suspends between the last empty check and this line, so an operation enqueued from the
  // executor either is seen by the loop or starts a new drain.
  self->draining_ = false;
}

Task<json> SharedBrowserVMOwner::send(std::string command, json fields) {
  try {
    auto requesting = controller_->request(std::move(command), std::move(fields));
    json reply = co_await requesting;
    co_return reply;
  } catch (const SharedWindowError& error) {
    // The failure still reaches the caller: the operation that hit the restart is not repeated.
    if (error.code() == SharedWindowError::channelFailure &&
        error.description() == SharedWindowControllerBridge::controllerRestarted)
      restartDetected_ = true;
    throw;
  }
}

// Sends a request that changes the controller's windows. When it fails, the
// controller's list decides: if the change took effect anyway, the failure is
// handed back for the caller to finish the change around; if not, it is thrown.
Task<std::exception_ptr> SharedBrowserVMOwner::sendConfirmedByList(std::string command, json fields,
                                                                   std::function<bool(const json* windows)> tookEffect) {
  std::exception_ptr failure;
  try {
    auto sending = send(std::move(command), std::move(fields));
    json reply = co_await sending;
    requireOK(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return nullptr;
  // Asked for a refusal as well as for a transport failure. If the list request fails too, that
  // second error is the one thrown.
  auto listing = send("list");
  json listed = co_await listing;
  requireOK(listed);
  // tookEffect receives null when the reply has no usable window array; both predicates in use
  // answer false to that, so the first failure stands.
  if (!tookEffect(objectArray(listed, "windows"))) std::rethrow_exception(failure);
  co_return failure;
}

// A new controller epoch is a restarted controller: it no longer knows the
// host's bindings. Prepare again inside the queue; if that fails, end the
// shared VM rather than fail every later request.
Task<void> SharedBrowserVMOwner::recoverControllerRestart() {
  logLine(kSharedBrowserVmOwnerTag, "controller restarted; preparing the shared windows again");
  controller_->forgetEpoch();
  std::exception_ptr failure;
  try {
    const std::int64_t capacity = warm_.graphicsSession ? warm_.graphicsSession->outputCapacity() : 0;
    auto listing = send("list", {{"expectedScanouts", capacity}, {"rootPixelLimit", rootPixelLimit}});
    json reply = co_await listing;
    requireOK(reply);
    const json* windows = objectArray(reply, "windows");
    if (!windows || windows->empty() || !integer(windows->front(), "windowId"))
      throw SharedWindowError(SharedWindowError::malformedList);
    // The root takes the first listed window again, while child windows keep the ids they had
    // before the restart.
    root_->setSharedWindowID(*integer(windows->front(), "windowId"));
    auto hold = whileSharedDesktopResizes();
    auto publishing = publishTopology();
    json topology = co_await publishing;
    // Walks a copy of the map because the loop suspends at each attach. The checks for closing
    // read the current state, so a window closed meanwhile is left out.
    for (const auto& [index, session] : std::map<std::int64_t, SessionPtr>(windows_)) {
      if (closingWindows_.count(index) || session->isClosing() || !session->sharedWindowID()) continue;
      auto attaching =
          send("attachPrimary", {{"windowId", *session->sharedWindowID()}, {"scanout", index}, {"topology", topology}});
      json attached = co_await attaching;
      requireOK(attached);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared on every path: the requests above may have set it again, and drain would otherwise
  // start another recovery after the next operation.
  restartDetected_ = false;
  if (!failure) co_return;
  report(failure, true);
  // Called directly and not through shutdown(). This already runs inside drain, and waiting there
  // for a newly queued operation would never end.
  auto ending = shutdownOperation();
  co_await ending;
}

// Always logs the detailed text. The alert appears once, on the open window with the lowest output
// index; when all windows are closing, the log line is all there is.
void SharedBrowserVMOwner::report(std::exception_ptr error, bool presentAlert) {
  auto [full, description] = describeSharedWindowError(error);
  logLine(kSharedBrowserVmOwnerTag, full);
  if (!presentAlert) return;
  for (const auto& [index, session] : windows_) {
    if (closingWindows_.count(index) || session->isClosing()) continue;
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = alertTitle;
    alert.informativeText = description;
    env_.alerts.beginSheet(alert, session->sharedWindow(), [](AlertResponse) {});
    return;
  }
}

// Prefers the open window that has the keyboard, then the open window with the lowest output
// index. The result is null when every window is closing.
SharedBrowserVMOwner::SessionPtr SharedBrowserVMOwner::presentationSession() const {
  SessionPtr first;
  for (const auto& [index, session] : windows_) {
    if (closingWindows_.count(index) || session->isClosing()) continue;
    if (session->isKeyWindow()) return session;
    if (!first) first = session;
  }
  return first;
}

bool SharedBrowserVMOwner::hasOtherOpenWindow(const SharedWindowSession& other) const {
  for (const auto& [index, session] : windows_) {
    if (closingWindows_.count(index) || session->isClosing()) continue;
    if (session.get() != &other) return true;
  }
  return false;
}

std::optional<std::int64_t> SharedBrowserVMOwner::indexOf(const SharedWindowSession& session) const {
  for (const auto& [index, window] : windows_) {
    if (window.get() == &session) return index;
  }
  return std::nullopt;
}

// A closing window still occupies its output until closeOperation erases it, so an output is not
// given to a new window while the guest may still be using it.
std::optional<std::int64_t> SharedBrowserVMOwner::lowestFreeOutput() const {
  for (std::int64_t i = 0; i < std::int64_t(outputs_.size()); ++i) {
    if (!windows_.count(i)) return i;
  }
  return std::nullopt;
}

// True for an empty map as well, since no window is left that stays open.
bool SharedBrowserVMOwner::everyWindowClosing() const {
  for (const auto& [index, session] : windows_) {
    if (!closingWindows_.count(index)) return false;
  }
  return true;
}

// ---- Reconciliation, adoption, child windows ----

void SharedBrowserVMOwner::startWindowReconciliation() {
  // The token doubles as the sign that the loop was started, so there is only ever one loop for an
  // owner.
  if (reconciliationTask_) return;
  reconciliationTask_ = CancellationToken();
  spawn(reconciliationLoop(weak_from_this(), env_.executor, *reconciliationTask_));
}

Task<void> SharedBrowserVMOwner::reconciliationLoop(std::weak_ptr<SharedBrowserVMOwner> weak, MainExecutor& executor,
                                                    CancellationToken cancelled) {
  for (int pass = 1;; ++pass) {
    {
      // The strong reference ends with this block, before the pause. Held across the sleep, it
      // would keep the owner alive for as long as the loop runs. The executor is passed separately
      // because the pause needs it after `self` is gone.
      auto self = weak.lock();
      if (!self || cancelled.isCancelled() || self->terminated_) co_return;
      // At most one reconciliation waits in the queue, however long the operations before it take.
      if (!self->reconciliationQueued_) {
        self->reconciliationQueued_ = true;
        self->enqueue(std::nullopt, [self]() { return self->reconciliationOperation(); });
      }
    }
    // Passes 1 to 29 are one second apart, which picks up restored windows quickly; from pass 30
    // on the interval is ten seconds.
    auto pause = sleepFor(executor, pass < 30 ? std::chrono::seconds(1) : std::chrono::seconds(10), cancelled);
    co_await pause;
  }
}

Task<void> SharedBrowserVMOwner::reconciliationOperation() {
  if (!terminated_) {
    std::exception_ptr failure;
    try {
      auto reconciling = reconcileGuestWindows();
      co_await reconciling;
    } catch (...) {
      failure = std::current_exception();
    }
    // Only logged: the next pass tries again, and an alert here could come back every few seconds.
    if (failure) logLine(kSharedBrowserVmOwnerTag, describeSharedWindowError(failure).first);
  }
  reconciliationQueued_ = false;
}

// Compares the guest's list with the host's windows and adopts the ones the host does not show.
// Closing windows still count as known, because they stay in windows_ until their close has run,
// so a window on its way out is not adopted again.
Task<void> SharedBrowserVMOwner::reconcileGuestWindows() {
  auto listing = send("list");
  json reply = co_await listing;
  requireOK(reply);
  const json* windows = objectArray(reply, "windows");
  if (!windows) throw SharedWindowError(SharedWindowError::malformedList);

  std::set<std::int64_t> known;
  for (const auto& [index, session] : windows_) {
    if (auto id = session->sharedWindowID()) known.insert(*id);
  }
  std::vector<json> entries(windows->begin(), windows->end());
  // Ascending ids make the assignment predictable: unbound windows 7 and 5 are adopted as 5, then
  // 7, and so take the free outputs in that order.
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return integer(a, "windowId").value_or(0) < integer(b, "windowId").value_or(0);
  });
  for (const auto& entry : entries) {
    auto id = integer(entry, "windowId");
    if (!id || known.count(*id)) continue;
    if (terminated_) co_return;
    std::exception_ptr failure;
    try {
      auto adopting = adoptRestoredWindow(*id, integer(entry, "scanout"));
      co_await adopting;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      reportedUnboundWindows_.erase(*id);
      continue;
    }
    // The user is told once for each window id, although adoption is retried on every pass. A
    // success clears the entry, so a later failure of the same window would be reported again.
    if (!reportedUnboundWindows_.insert(*id).second) continue;
    SharedWindowError unbound(SharedWindowError::windowNotDisplayable,
                              "Chromium window " + std::to_string(*id) + " could not be displayed: " +
                                  describeSharedWindowError(failure).second +
                                  ". Its tabs remain open in the guest. Free a browser window or retry after the "
                                  "display recovers.");
    report(std::make_exception_ptr(unbound), true);
  }
  std::set<std::int64_t> listed;
  for (const auto& entry : *windows) {
    if (auto id = integer(entry, "windowId")) listed.insert(*id);
  }
  std::set<std::int64_t> kept;
  // Forgets windows the guest no longer lists, so the set does not grow over a long session.
  std::set_intersection(reportedUnboundWindows_.begin(), reportedUnboundWindows_.end(), listed.begin(), listed.end(),
                        std::inserter(kept, kept.end()));
  reportedUnboundWindows_ = std::move(kept);
}

Task<void> SharedBrowserVMOwner::adoptRestoredWindow(std::int64_t windowID, std::optional<std::int64_t> boundScanout) {
  // A window the guest has already bound keeps its output; any other takes the lowest free one. An
  // output that is taken or has no name fails the same way as having none free.
  std::optional<std::int64_t> index = boundScanout ? boundScanout : lowestFreeOutput();
  if (!index || windows_.count(*index) || !outputs_.count(*index)) throw noFreeOutput();
  sizes_[*index] = sizes_.count(0) ? sizes_.at(0) : rootSize();
  std::exception_ptr failure;
  try {
    // With a bound window the layout is not published and nothing is attached here; the host only
    // has to show it.
    if (!boundScanout) {
      auto hold = whileSharedDesktopResizes();
      auto publishing = publishTopology();
      json topology = co_await publishing;
      const std::int64_t scanout = *index;
      // A returned failure means the list already shows this window on this output, so the
      // adoption can go on as if the request had been answered.
      auto attaching = sendConfirmedByList(
          "attachPrimary", {{"windowId", windowID}, {"scanout", scanout}, {"topology", topology}},
          [windowID, scanout](const json* windows) {
            if (!windows) return false;
            for (const auto& entry : *windows) {
              if (integer(entry, "windowId") == windowID && integer(entry, "scanout") == scanout) return true;
            }
            return false;
          });
      (void)co_await attaching;
    }
    showChild(windowID, *index);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Left in place, the size would keep an output enabled that has no window.
    sizes_.erase(*index);
    std::rethrow_exception(failure);
  }
}

SharedBrowserVMOwner::SessionPtr SharedBrowserVMOwner::showChild(std::int64_t windowID, std::int64_t index) {
  auto display = outputDisplay();
  if (!display || !env_.makeChild) throw SharedWindowError(SharedWindowError::noOutputSession);
  std::weak_ptr<SharedBrowserVMOwner> weak = weak_from_this();
  MainExecutor& executor = env_.executor;
  auto output = display->outputSession(index, [weak, index, &executor](std::int64_t width, std::int64_t height) {
    // The size change is posted and not handled inside the display's callback. With the weak
    // reference, one that arrives after the owner is gone does nothing.
    executor.post([weak, index, width, height] {
      if (auto self = weak.lock()) self->resize(index, width, height);
    });
  });
  if (!output) throw SharedWindowError(SharedWindowError::noOutputSession);
  SessionPtr child = env_.makeChild(windowID, output);
  if (!child) throw SharedWindowError(SharedWindowError::noOutputSession);
  child->setSharedOwner(shared_from_this());
  // Must come before installInput, which may call resize with the window's first size; resize
  // ignores an index that has no window.
  windows_[index] = child;
  installInput(child, index);
  if (onWindowCreated) onWindowCreated(child);
  child->showSharedWindow();
  return child;
}

SharedBrowserVMOwner::DesktopResizeHold SharedBrowserVMOwner::whileSharedDesktopResizes() {
  DesktopResizeHold hold;
  for (const auto& [index, session] : windows_) {
    if (closingWindows_.count(index)) continue;
    // Closing windows are passed over, and so is a session that returns no token. The hold keeps
    // the session together with its token.
    if (auto token = session->beginSharedDesktopResize()) hold.holds_.emplace_back(session, *token);
  }
  return hold;
}

void SharedBrowserVMOwner::requireOK(const json& reply) {
  // Anything but a boolean true under "ok" is a refusal, including a reply that is not an object.
  // The guest's "error" becomes the message, written out as JSON when it is not a string.
  if (isTrue(reply, "ok")) return;
  logLine("Shared windows", "guest refused: " + loggedSharedWindowReply(reply));
  std::string description = "Guest rejected shared-window operation";
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) description = textOf(*error);
  }
  throw SharedWindowError(SharedWindowError::guestRefused, description);
}

// ---- Window creation, tear-off and focus ----

void SharedBrowserVMOwner::createWindow(std::string url, std::optional<std::string> detaching, SessionPtr from,
                                        std::optional<QPointF> at, std::optional<std::string> addressDraft) {
  // The arguments are copied into the operation, and `from` is held strongly, so the source
  // session still exists when its turn comes.
  enqueue(std::nullopt, [self = shared_from_this(), url, detaching, from, at, addressDraft]() {
    return self->createWindowOperation(url, detaching, from, at, addressDraft);
  });
}

// Opens a window on the lowest free output, either with a new guest window for `url` or by moving
// the tab `detaching` out of `from`. The conditions are checked here and not when the request was
// queued, because windows and tabs may have changed in the meantime.
Task<void> SharedBrowserVMOwner::createWindowOperation(std::string url, std::optional<std::string> detaching,
                                                       SessionPtr from, std::optional<QPointF> at,
                                                       std::optional<std::string> addressDraft) {
  if (terminated_) co_return;
  std::exception_ptr failure;
  try {
    auto preparing = prepare();
    co_await preparing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    report(failure, true);
    co_return;
  }

  std::optional<std::int64_t> reserved;
  try {
    if (terminated_ || outputs_.empty()) throw noFreeOutput();
    auto free = lowestFreeOutput();
    if (!free) throw noFreeOutput();
    const std::int64_t index = *free;
    if (detaching) {
      NativeTabBarModel* model = from ? from->sharedTabModel() : nullptr;
      bool listed = false;
      if (model) {
        for (const auto& tab : model->tabs()) listed = listed || tab.id == *detaching;
      }
      // The source must be open, still list the tab and have at least two of them, so that it
      // keeps one after the move.
      if (!supportsTabDetach_ || !from || from->isClosing() || !model || !listed || model->tabs().size() < 2 ||
          !from->sharedWindowID())
        throw SharedWindowError(SharedWindowError::detachRefused, "This tab cannot be detached from its source window");
    }
    const std::int64_t sourceIndex = from ? indexOf(*from).value_or(0) : 0;
    // The new window starts at the size of its source, or of the root when the source is absent or
    // unknown. Setting it before publishing is what enables the output in the topology sent to the
    // guest.
    sizes_[index] = sizes_.count(sourceIndex) ? sizes_.at(sourceIndex) : rootSize();
    reserved = index;

    json reply;
    {
      auto hold = whileSharedDesktopResizes();
      auto publishing = publishTopology();
      json topology = co_await publishing;
      // `from` was checked above, but publishing has suspended since, so its window id is read
      // again before it is dereferenced.
      if (detaching && from->sharedWindowID()) {
        auto moving = detachReply(*detaching, *from->sharedWindowID(), index, topology);
        reply = co_await moving;
      } else {
        auto creating = send("create", {{"scanout", index}, {"url", url}, {"topology", topology}});
        reply = co_await creating;
      }
    }
    requireOK(reply);
    auto windowID = integer(reply, "windowId");
    if (!windowID) throw SharedWindowError(SharedWindowError::noOutputSession);
    SessionPtr child = showChild(*windowID, index);
    // From here the size belongs to a window that is shown, and a later failure must not take it
    // away.
    reserved.reset();
    if (detaching && addressDraft) {
      // The unfinished address text follows its tab, so what the user had typed is not lost by
      // tearing the tab off.
      if (NativeTabBarModel* model = child->sharedTabModel()) model->adoptAddressDraft(*addressDraft, *detaching);
    }
    if (at) {
      if (QWidget* window = child->sharedWindow()) {
        std::optional<QRect> area = env_.screenArea ? env_.screenArea(*at, window) : std::nullopt;
        window->setGeometry(placedFrame(window->frameGeometry().size(), *at, area));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A size left behind would publish the output as enabled without a window.
  if (reserved) sizes_.erase(*reserved);
  report(failure, true);
}

// Moves a tab to a new guest window on output `index` and returns a reply holding its window id. A
// failed or refused request is not taken as final: the list shows whether the tab moved anyway. If
// it did, the move is completed; if not, the old layout is restored and detachFailed is thrown.
Task<json> SharedBrowserVMOwner::detachReply(std::string target, std::int64_t sourceID, std::int64_t index,
                                             json topology) {
  std::exception_ptr transport;
  json reply;
  try {
    auto moving = send("detach", {{"windowId", sourceID}, {"targetId", target}, {"scanout", index}, {"topology", topology}});
    reply = co_await moving;
  } catch (...) {
    transport = std::current_exception();
  }
  if (!transport && isTrue(reply, "ok")) co_return reply;
  if (transport) {
    logLine("Liquid tabs", "detach transport failed: " + describeSharedWindowError(transport).first);
  } else {
    auto error = reply.is_object() ? reply.find("error") : reply.end();
    logLine("Liquid tabs",
            "guest detach refused: " + (error != reply.end() ? loggedSharedWindowReply(*error) : "Unknown refusal"));
  }
  auto listing = send("list");
  json listed = co_await listing;
  requireOK(listed);

  const json* windows = objectArray(listed, "windows");
  bool sourceListed = false;
  if (windows) {
    for (const auto& entry : *windows) sourceListed = sourceListed || integer(entry, "windowId") == sourceID;
  }
  // Without the source in the list, the state does not match a simple move, so no other window is
  // accepted as the tab's new home.
  if (sourceListed) {
    const json* holder = nullptr;
    for (const auto& entry : *windows) {
      if (integer(entry, "windowId") == sourceID) continue;
      auto ids = entry.find("targetIds");
      if (ids == entry.end() || !ids->is_array()) continue;
      bool strings = true, holds = false;
      for (const auto& id : *ids) {
        if (!id.is_string()) strings = false;
        else if (id.get<std::string>() == target) holds = true;
      }
      // A targetIds array holding anything but strings is disregarded as a whole, even when the
      // wanted id is in it.
      if (strings && holds) {
        holder = &entry;
        break;
      }
    }
    if (holder && integer(*holder, "windowId")) {
      const std::int64_t moved = *integer(*holder, "windowId");
      // Built to look like a successful detach reply, since the caller checks "ok" and reads
      // "windowId" either way.
      json record = {{"ok", true}, {"windowId", moved}, {"targetId", target}};
      // Three cases: already on the wanted output, done; bound to something else, not displayable
      // here; not bound at all, attach it now.
      if (integer(*holder, "scanout") == index) co_return record;
      if (holder->contains("scanout")) throw SharedWindowError(SharedWindowError::windowNotDisplayable);
      auto attaching = send("attachPrimary", {{"windowId", moved}, {"scanout", index}, {"topology", topology}});
      json attached = co_await attaching;
      requireOK(attached);
      co_return record;
    }
  }

  // The guest did not move the tab: give the output up and put the source
  // window back in its place.
  sizes_.erase(index);
  auto publishing = publishTopology();
  json restored = co_await publishing;
  SessionPtr source;
  std::int64_t sourceIndex = 0;
  // Searched by guest window id, because only the id was passed in. The resize below needs the
  // output index that goes with it, and it carries the restored topology to the guest.
  for (const auto& [i, session] : windows_) {
    if (session->sharedWindowID() == sourceID) {
      source = session;
      sourceIndex = i;
      break;
    }
  }
  const SharedWindowError notMoved(SharedWindowError::detachFailed, "Chromium could not move this tab into a new window");
  if (!source) throw notMoved;
  auto resizing = send("resize", {{"windowId", sourceID}, {"scanout", sourceIndex}, {"topology", restored}});
  json resized = co_await resizing;
  requireOK(resized);
  throw notMoved;
}

void SharedBrowserVMOwner::queueForward(std::int64_t id, bool needsFocus, std::function<void()> action) {
  // Input that needs no focus uses the window id as its motion key and may be merged with the move
  // waiting before it. Input that needs focus has no key, so presses and releases are kept one by
  // one.
  enqueue(needsFocus ? std::nullopt : std::optional<std::int64_t>(id),
          [self = shared_from_this(), id, needsFocus, action = std::move(action)]() {
            return self->forward(id, needsFocus, action);
          });
}

Task<void> SharedBrowserVMOwner::forward(std::int64_t id, bool needsFocus, std::function<void()> action) {
  if (terminated_) co_return;
  bool open = false;
  for (const auto& [index, session] : windows_) {
    // The window is looked up again by id, as it may have started closing while the input waited
    // in the queue.
    if (!closingWindows_.count(index) && session->sharedWindowID() == id && !session->isClosing()) open = true;
  }
  if (!open) co_return;  // input for a closing or gone window is never delivered
  if (!needsFocus || focusedID_ == id) {
    if (action) action();
    co_return;
  }
  // Cleared before the request, so that no window counts as focused while the answer is
  // outstanding. A failure is logged, and the action is delivered all the same.
  focusedID_.reset();
  std::exception_ptr failure;
  try {
    auto focusing = send("focus", {{"windowId", id}});
    json reply = co_await focusing;
    requireOK(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logLine(kSharedBrowserVmOwnerTag, describeSharedWindowError(failure).first);
  focusedID_ = id;
  if (action) action();
}

void SharedBrowserVMOwner::windowFocused(const SessionPtr& session) {
  // Forgetting the remembered id makes the queued forward send a focus request even when the guest
  // window was the last one focused. The empty action means that nothing else is delivered.
  focusedID_.reset();
  if (auto id = session->sharedWindowID()) queueForward(*id, true, [] {});
}

QRect SharedBrowserVMOwner::placedFrame(QSize size, QPointF pointer, std::optional<QRect> area) {
  // In y-up screen coordinates the origin is (x − min(w/2, 140), y − h + 24);
  // with Qt's y-down coordinates the top edge is 24 points above the pointer.
  const double w = size.width();
  // For a window 1000 wide and a pointer at 500, 300 the offset is min(500, 140) = 140, so the
  // frame starts at 360, 276.
  QRect frame(int(std::lround(pointer.x() - std::min(w * 0.5, 140.0))), int(std::lround(pointer.y() - 24.0)),
              size.width(), size.height());
  if (!area) return frame;
  // Right is corrected before left, and bottom before top. A frame larger than the area therefore
  // ends up with its top left corner inside it.
  if (frame.right() > area->right()) frame.moveRight(area->right());
  if (frame.left() < area->left()) frame.moveLeft(area->left());
  if (frame.bottom() > area->bottom()) frame.moveBottom(area->bottom());
  if (frame.top() < area->top()) frame.moveTop(area->top());
  return frame;
}

// ---- Resizing and input ----

void SharedBrowserVMOwner::resize(std::int64_t index, std::int64_t width, std::int64_t height) {
  if (!windows_.count(index) || closingWindows_.count(index) || terminated_ || width < 1 || height < 1) return;
  if (env_.defaults && env_.defaults->boolValue("vm.traceGPUFrames").value_or(false))
    logLine("Shared windows", "resize output " + std::to_string(index) + " to " + std::to_string(width) + "x" +
                                  std::to_string(height));
  // The size is stored at once, so any topology published before the timer fires already contains
  // it. The timer only delays telling the guest.
  sizes_[index] = {width, height};
  std::weak_ptr<SharedBrowserVMOwner> weak = weak_from_this();
  // One timer serves all windows. That is enough, since applySizes publishes the sizes of all
  // outputs together and not just the one that changed.
  resizeTimer_ = ScopedTimer(env_.executor, env_.executor.startTimer(resizeDebounce, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->enqueue(std::nullopt, [self]() { return self->applySizes(); });
  }));
}

Task<void> SharedBrowserVMOwner::applySizes() {
  if (terminated_) co_return;
  SessionPtr target;
  std::int64_t index = 0;
  // One open window is enough to address the request, because the topology in it covers every
  // output.
  for (const auto& [i, session] : windows_) {
    if (closingWindows_.count(i)) continue;
    target = session;
    index = i;
    break;
  }
  if (!target || !target->sharedWindowID()) co_return;  // the sizes go out with the next topology
  std::exception_ptr failure;
  try {
    auto hold = whileSharedDesktopResizes();
    auto publishing = publishTopology();
    json topology = co_await publishing;
    auto resizing = send("resize", {{"scanout", index}, {"windowId", *target->sharedWindowID()}, {"topology", topology}});
    json reply = co_await resizing;
    requireOK(reply);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report(failure, true);
}

std::pair<std::int64_t, std::int64_t> SharedBrowserVMOwner::initialOutputSize(QSizeF bounds, double guestScale,
                                                                               std::int64_t displayScale) {
  const std::int64_t step = std::max<std::int64_t>(1, displayScale);
  std::int64_t width = std::int64_t(bounds.width() * guestScale);
  std::int64_t height = std::int64_t(bounds.height() * guestScale);
  // Bounds of 1003.5 by 700.5 at guest scale 2 give 2007 by 1401, which rounds down to 2000 by
  // 1400 with a display scale of 2.
  return {width - width % 8, height - height % step};
}

// Connects a session's events to its output. The hooks hold the owner and the session weakly and
// do nothing once either is gone, so they create no ownership cycle.
void SharedBrowserVMOwner::installInput(const SessionPtr& session, std::int64_t index) {
  std::weak_ptr<SharedBrowserVMOwner> weak = weak_from_this();
  std::weak_ptr<SharedWindowSession> weakSession = session;
  SharedWindowSession::InputHooks hooks;
  hooks.pointerTransform = [weak, index](double x, double y) -> std::pair<double, double> {
    auto self = weak.lock();
    if (!self) return {0, 0};
    auto r = self->rectangles_.find(index);
    if (r == self->rectangles_.end()) return {0, 0};
    double width = 0, height = 0;
    // A position within one output becomes a position within the whole desktop. With two 1920 by
    // 1080 outputs side by side, the centre of the second is (1920 + 960) / 3840 = 0.75 across and
    // 0.5 down.
    for (const auto& [i, rect] : self->rectangles_) {
      width = std::max(width, rect.x() + rect.width());
      height = std::max(height, rect.y() + rect.height());
    }
    if (width <= 0) width = 1;
    if (height <= 0) height = 1;
    return {(r->second.x() + x * r->second.width()) / width, (r->second.y() + y * r->second.height()) / height};
  };
  hooks.forwardInput = [weak, weakSession](bool needsFocus, std::function<void()> deliver) {
    auto self = weak.lock();
    auto window = weakSession.lock();
    if (!self || !window || !window->sharedWindowID()) return;
    self->queueForward(*window->sharedWindowID(), needsFocus, std::move(deliver));
  };
  // Always asks for focus, so what passes this gate is never merged with or replaced by motion.
  hooks.channelGate = [weak, weakSession](std::function<void()> deliver) {
    auto self = weak.lock();
    auto window = weakSession.lock();
    if (!self || !window || !window->sharedWindowID()) return;
    self->queueForward(*window->sharedWindowID(), true, std::move(deliver));
  };
  hooks.resize = [weak, index](std::int64_t width, std::int64_t height) {
    if (auto self = weak.lock()) self->resize(index, width, height);
  };
  // Without guest support or a tab model the hook stays empty, so the session has no way to ask
  // for a detach.
  if (supportsTabDetach_ && session->sharedTabModel()) {
    hooks.detach = [weak, weakSession](const std::string& tabID, QPointF point) {
      auto self = weak.lock();
      auto window = weakSession.lock();
      if (!self || !window) return;
      std::optional<std::string> draft;
      // The draft is read now, before the request waits in the queue, while the tab still belongs
      // to this window.
      if (NativeTabBarModel* model = window->sharedTabModel()) draft = model->addressDraft(tabID);
      self->createWindow("about:blank", tabID, window, point, draft);
    };
  }
  session->installSharedInput(std::move(hooks));
  if (auto geometry = session->frameViewGeometry()) {
    auto [width, height] = initialOutputSize(geometry->first, geometry->second, env_.displayScale);
    resize(index, width, height);
  }
}

// ---- Close, browser stop and shutdown ----

void SharedBrowserVMOwner::close(const SessionPtr& session) {
  auto index = indexOf(*session);
  if (!index) return;
  // Marked at once and not when the close runs, so operations already waiting skip this window:
  // its input is dropped, and topologies leave its output disabled.
  closingWindows_.insert(*index);
  if (everyWindowClosing()) root_->markVMCleanupStarted();
  enqueue(std::nullopt, [self = shared_from_this(), session]() { return self->closeOperation(session); });
}

// Stops the resize timer and the reconciliation loop. It may run more than once, as the destructor
// calls it after a close or shutdown already has.
void SharedBrowserVMOwner::endTasks() {
  resizeTimer_.cancel();
  if (reconciliationTask_) reconciliationTask_->cancel();
}

Task<void> SharedBrowserVMOwner::closeOperation(SessionPtr session) {
  // Looked up again because an earlier operation, such as a second close of the same window, may
  // have removed it already.
  auto found = indexOf(*session);
  if (!found) co_return;
  const std::int64_t index = *found;

  if (everyWindowClosing()) {
    root_->markVMCleanupStarted();
    // Set before the browser is stopped, so that resizes and reconciliation passes arriving during
    // the wait do nothing.
    terminated_ = true;
    endTasks();
    auto stopping = stopBrowser();
    // The windows are taken out of windows_ only after this, because stopBrowser reads their ids
    // from it for guests without terminal shutdown.
    co_await stopping;
    // Every window still registered goes off the screen and is told, not
    // only the one whose close is running.
    auto closing = std::move(windows_);
    // A moved-from map is valid but its contents are unspecified, so it is cleared explicitly.
    windows_.clear();
    closingWindows_.clear();
    sizes_.clear();
    focusedID_.reset();
    for (auto& [i, window] : closing) {
      window->closeSharedView();
      window->setSharedOwner(nullptr);
    }
    root_->setSharedOwner(nullptr);
    root_->setClosingFlag(false);
    auto tearing = root_->teardownRoot();
    co_await tearing;
    co_return;
  }

  if (auto windowID = session->sharedWindowID()) {
    // Erased first, so the topology sent along with the close no longer contains this output as an
    // enabled one.
    sizes_.erase(index);
    std::exception_ptr failure;
    try {
      auto hold = whileSharedDesktopResizes();
      auto publishing = publishTopology();
      json topology = co_await publishing;
      const std::int64_t closedID = *windowID;
      auto closingWindow = sendConfirmedByList("close", {{"windowId", closedID}, {"topology", topology}},
                                               [closedID](const json* windows) {
                                                 // Without a readable list nothing proves that the
                                                 // window is gone, so the close counts as failed.
                                                 if (!windows) return false;
                                                 for (const auto& entry : *windows) {
                                                   if (integer(entry, "windowId") == closedID) return false;
                                                 }
                                                 return true;
                                               });
      std::exception_ptr remembered = co_await closingWindow;
      // The window is gone although the request failed, so the guest may not have applied the
      // topology that came with it. A resize through another open window delivers the same
      // topology again; without such a window the failure is reported.
      if (remembered) {
        SessionPtr other;
        std::int64_t otherIndex = 0;
        for (const auto& [i, window] : windows_) {
          if (i == index || window->isClosing()) continue;
          other = window;
          otherIndex = i;
          break;
        }
        if (!other || !other->sharedWindowID()) std::rethrow_exception(remembered);
        auto resizing =
            send("resize", {{"scanout", otherIndex}, {"windowId", *other->sharedWindowID()}, {"topology", topology}});
        json resized = co_await resizing;
        requireOK(resized);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The host window is gone already: the user hears of the guest window
      // that may stay behind, and the output is freed for the next window
      // instead of staying taken until shutdown.
      report(failure, true);
    }
  }

  // Reached whether the guest closed the window or not. Clearing focusedID_ makes the next input
  // ask for focus again.
  windows_.erase(index);
  closingWindows_.erase(index);
  focusedID_.reset();
  session->closeSharedView();
  session->setSharedOwner(nullptr);
  if (!windows_.empty()) co_return;
  terminated_ = true;
  endTasks();
  root_->setClosingFlag(false);
  root_->setSharedOwner(nullptr);
  auto tearing = root_->teardownRoot();
  co_await tearing;
}

// Prints the marker line only when the reply is accepted, has "terminal", "shutdownRequested" and
// "exited" all true, and holds a "browser" object. Anything else ends in the log; the exceptions
// stay inside, so the teardown that follows goes on regardless.
void SharedBrowserVMOwner::verifyExit(const json& reply) {
  try {
    requireOK(reply);
    const json* browser = reply.contains("browser") ? &reply["browser"] : nullptr;
    if (isTrue(reply, "terminal") && isTrue(reply, "shutdownRequested") && isTrue(reply, "exited") && browser &&
        browser->is_object()) {
      printLine(std::string(exitMarker) + browser->dump());
      return;
    }
    throw SharedWindowError(SharedWindowError::exitNotObserved, "Chromium exit was not observed");
  } catch (...) {
    logLine(kSharedBrowserVmOwnerTag, "Browser shutdown could not be verified: " + describeSharedWindowError(std::current_exception()).first);
  }
}

Task<void> SharedBrowserVMOwner::stopBrowser() {
  // Before preparation, or with the VM not running, there is no controller to ask.
  if (!prepared_ || !warm_.vm || warm_.vm->state() != VirtualMachineState::running) co_return;
  if (supportsTerminalShutdown_) {
    std::exception_ptr failure;
    json reply;
    try {
      auto stopping = send("shutdown");
      reply = co_await stopping;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      verifyExit(reply);
      co_return;
    }
    // The channel may fail because the browser is already stopping. The list is asked instead, and
    // its reply has to pass the same check as a direct answer.
    std::exception_ptr listFailure;
    json listed;
    try {
      auto listing = send("list");
      listed = co_await listing;
    } catch (...) {
      listFailure = std::current_exception();
    }
    if (listFailure) {
      logLine(kSharedBrowserVmOwnerTag, "Browser shutdown could not be verified: " + describeSharedWindowError(listFailure).first);
      co_return;
    }
    verifyExit(listed);
    co_return;
  }
  // The ids are collected first because the loop suspends at each close. The first failure ends
  // it, and the windows after that are not asked to close.
  std::vector<std::int64_t> ids;
  for (const auto& [index, session] : windows_) {
    if (auto id = session->sharedWindowID()) ids.push_back(*id);
  }
  for (std::int64_t id : ids) {
    std::exception_ptr failure;
    try {
      auto closing = send("close", {{"windowId", id}});
      co_await closing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logLine(kSharedBrowserVmOwnerTag, "Legacy browser close ended: " + describeSharedWindowError(failure).first);
      co_return;
    }
  }
}

Task<void> SharedBrowserVMOwner::shutdown() {
  // Marked before the operation is queued, so the root knows about the cleanup even while earlier
  // operations are still running.
  root_->markVMCleanupStarted();
  auto self = shared_from_this();
  auto finished = awaitCallback(env_.executor, [self](std::function<void()> resume) {
    // Waits its turn behind the operations already queued. It must not be awaited from inside one
    // of them, since the queue would then wait for itself; code there calls shutdownOperation
    // directly.
    self->enqueue(std::nullopt, [self, resume]() -> Task<void> {
      auto ending = self->shutdownOperation();
      co_await ending;
      resume();
    });
  });
  co_await finished;
}

Task<void> SharedBrowserVMOwner::shutdownOperation() {
  // The last close or a recovery that failed may have ended everything already; a second teardown
  // of the root is avoided here.
  if (terminated_) co_return;
  root_->markVMCleanupStarted();
  terminated_ = true;
  endTasks();
  auto stopping = stopBrowser();
  co_await stopping;
  // Taken out after the browser has stopped, as in closeOperation. The local map keeps the
  // sessions alive while their views close and their links to the owner are cut.
  auto closing = std::move(windows_);
  windows_.clear();
  for (auto& [index, window] : closing) {
    window->closeSharedView();
    window->setSharedOwner(nullptr);
  }
  root_->setSharedOwner(nullptr);
  root_->setClosingFlag(false);
  auto tearing = root_->teardownRoot();
  co_await tearing;
}

}  // namespace halcyte
