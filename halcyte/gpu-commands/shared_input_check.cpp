/*
 * Plays scripted user input into two browser windows and can then close them one after the other.
 * run() wraps drive(), which waits for the guest's console line, sends each window its input
 * through driveWindow(), and goes on to the lifecycle steps if they are asked for. Each step ends
 * in a pause that gives the event loop time to act and notices cancellation. Since widgets can
 * disappear during those pauses, they are held in guarded pointers and tested again afterwards.
 * Failures travel as exceptions up to run(), which prints them and throws them on.
 */
#include "halcyte/gpu-commands/shared_input_check.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QWheelEvent>
#include <atomic>
#include <cxxabi.h>
#include <typeinfo>

#include "halcyte/commands/verification_environment.h"
#include "halcyte/gpu-commands/synthetic_click.h"
#include "halcyte/text-input/cjk_input_view.h"

namespace halcyte {

namespace {

constexpr const char* kCancelled = "The shared input check was cancelled";

// The unqualified name of a view's dynamic type ("PrecisionScrollVMView").
std::string typeName(const QObject& object) {
  int status = 0;
  // The demangler allocates the buffer, so it has to be freed here; free() accepts the null it
  // returns on failure. In that case the mangled name is used as it is.
  char* demangled = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(object).name();
  std::free(demangled);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// Suspends until a console line begins with `marker` (the serial waiter's
// line record, so neither a line quoting it nor the tail's cut can mislead
// it), `timeout` passes or the run ends: true when seen.
Task<bool> awaitConsoleLine(const SharedWindowCheckContext& context, std::string marker,
                            MainExecutor::Duration timeout) {
  if (!context.console) co_return false;
  auto waiter = context.console;
  CancellationToken cancel = context.cancel;
  MainExecutor& executor = context.executor;
  auto waited = awaitCallback<bool>(executor, [&executor, waiter, marker, timeout, cancel](auto resume) {
    // The waiter's result and a cancellation can both arrive, but the coroutine may be resumed
    // only once. The first caller of `finish` flips the flag and the later one does nothing.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto finish = [once, resume](bool seen) {
      if (!once->exchange(true)) resume(seen);
    };
    auto token = waiter->waitForLine(marker, timeout,
                               [finish](SerialWaiter::WaitResult result) { finish(result == SerialWaiter::WaitResult::found); });
    // The cancel handler posts to the executor instead of touching the waiter directly, then
    // resumes with false. The caller therefore has to look at the cancel token to tell a cancelled
    // wait from a timeout.
    cancel.onCancel([&executor, waiter, token, finish] {
      executor.post([waiter, token, finish] {
        waiter->cancel(token);
        finish(false);
      });
    });
  });
  co_return co_await waited;
}

struct WindowInput {
  const char* key;
  Qt::Key code;
  const char* composed;
};
// Indexed by window number, so driveWindow() must not be given an index above 1; drive() ensures
// this by insisting on exactly two windows.
constexpr WindowInput kInputs[] = {{"a", Qt::Key_A, "日本"}, {"b", Qt::Key_B, "中文"}};

void sendKey(QWidget& receiver, QEvent::Type type, const WindowInput& input, ulong timestamp) {
  const QString text = QString::fromLatin1(input.key);
  // The native virtual key is the letter's own character code, 97 for "a", with scan code 0. The
  // event is no auto-repeat and counts as one key.
  QKeyEvent event(type, input.code, Qt::NoModifier, 0, quint32(input.key[0]), 0, text, false, 1);
  event.setTimestamp(timestamp);
  QApplication::sendEvent(&receiver, &event);
}

// Makes the window key, then clicks, types, composes and scrolls into it.
Task<void> driveWindow(const SharedWindowCheckContext& context, BrowserSession& session, std::size_t index,
                       bool composition) {
  QMainWindow* window = session.window();
  if (window) {
    window->activateWindow();
    window->raise();
  }
  // Guarded, because the content may be destroyed while the coroutine is suspended in the pause
  // after the click.
  QPointer<QWidget> content = window ? window->centralWidget() : nullptr;
  if (!content) throw GPUTestFailure("Missing native window content");
  auto [target, visible] = clickTarget(*content);
  // Widget coordinates grow downwards, so the point is below the top edge.
  const QPointF point(visible.left() + SharedInputCheck::clickRight, visible.top() + SharedInputCheck::clickDown);

  const ulong clicked = uptimeMilliseconds(context.executor);
  sendClick(target, point, clicked);
  auto afterClick = checkPause(context, SharedInputCheck::stepPause, kCancelled);
  co_await afterClick;
  if (!target || !content) throw GPUTestFailure("Missing native window content");

  // The keys go where the window's keyboard focus is, as the window system sends them.
  const WindowInput& input = kInputs[index];
  // Looked up after the click and its pause, so that a focus change made by the click counts.
  // Without a focus widget the clicked view gets the keys.
  QPointer<QWidget> keys = window->focusWidget() ? window->focusWidget() : target.data();
  const ulong typed = uptimeMilliseconds(context.executor);
  sendKey(*keys, QEvent::KeyPress, input, typed);
  // Handling the press may destroy the receiver, so the guarded pointer is tested again before the
  // release.
  if (keys) sendKey(*keys, QEvent::KeyRelease, input, typed);

  if (composition) {
    // The composition view is a child of the window itself, beside the content.
    QWidget* client = SharedInputCheck::findCompositionClient(window);
    if (!client) throw GPUTestFailure("Missing native composition client");
    // An empty replacement: the commit replaces the current selection.
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8(input.composed));
    QApplication::sendEvent(client, &commit);
  }

  if (target) {
    const QPoint pixels(0, SharedInputCheck::scrollPixels);
    QWheelEvent wheel(point, target->mapToGlobal(point), pixels, pixels, Qt::NoButton, Qt::NoModifier,
                      Qt::ScrollUpdate, false);
    // Straight to the view's own handler, past the application's dispatch.
    static_cast<QObject*>(target.data())->event(&wheel);
  }
  // Printed even if the target went away during the input; its type then reads "nil".
  printLine(context.out, "HALCYTE_SHARED_HOST_INPUT_SENT window=" + std::to_string(index) +
                             " target=" + (target ? typeName(*target) : std::string("nil")));
  auto afterInput = checkPause(context, SharedInputCheck::stepPause, kCancelled);
  co_await afterInput;
}

// Closes a window at once: no confirmation is asked.
void closeDirectly(BrowserSession& session) {
  // Has to come before close(), which would otherwise find the session unconfirmed.
  session.setConfirmed(true);
  if (QMainWindow* window = session.window()) window->close();
}

Task<void> drive(SharedWindowCheckContext context, SharedInputCheck::Settings settings) {
  // Taken before the wait, so the time spent waiting counts towards the start delay. If the marker
  // comes after 10 s, the pause below lasts the remaining 15 s; a marker that has not come by 25 s
  // fails the check.
  const auto start = context.executor.now();
  auto prepared = awaitConsoleLine(context, std::string(SharedInputCheck::prepareMarker), SharedInputCheck::startDelay);
  const bool ready = co_await prepared;
  // Tested before `ready`, since a cancelled wait also returns false and would be reported as a
  // failed guest preparation.
  if (context.cancel.isCancelled()) throw GPUTestFailure(kCancelled);
  if (!ready) throw GPUTestFailure("Guest fixture preparation failed; native input and lifecycle actions canceled");
  const auto begin = start + SharedInputCheck::startDelay;
  if (const auto now = context.executor.now(); begin > now) {
    auto waiting = checkPause(context, begin - now, kCancelled);
    co_await waiting;
  }

  // One copy of the list serves all later steps, so window 1 keeps its index after window 0 has
  // closed.
  const auto windows = context.allWindows();
  if (windows.size() != 2) throw GPUTestFailure("Expected two native windows for input check");
  for (std::size_t index = 0; index < windows.size(); ++index) {
    auto driving = driveWindow(context, *windows[index], index, settings.composition);
    co_await driving;
  }
  if (!settings.lifecycle) co_return;

  auto settle = checkPause(context, SharedInputCheck::lifecycleDelay, kCancelled);
  co_await settle;
  if (QMainWindow* second = windows[1]->window()) {
    second->activateWindow();
    second->raise();
  }
  windows[1]->performNativeChromeShortcut("t");
  printLine(context.out, "HALCYTE_SHARED_HOST_NEW_TAB_SENT");
  auto afterTab = checkPause(context, SharedInputCheck::newTabPause, kCancelled);
  co_await afterTab;
  closeDirectly(*windows[0]);
  printLine(context.out, "HALCYTE_SHARED_HOST_PRIMARY_CLOSE_SENT");
  auto afterPrimary = checkPause(context, SharedInputCheck::closePause, kCancelled);
  co_await afterPrimary;
  closeDirectly(*windows[1]);
  printLine(context.out, "HALCYTE_SHARED_HOST_LAST_CLOSE_SENT");
}

}  // namespace

QWidget* SharedInputCheck::findCompositionClient(QWidget* root) {
  if (!root) return nullptr;
  // Both conditions must hold. A composition view that does not accept input-method events is
  // passed over, but its children are still searched.
  if (dynamic_cast<CJKInputView*>(root) && root->testAttribute(Qt::WA_InputMethodEnabled)) return root;
  for (QObject* child : root->children()) {
    if (auto* view = qobject_cast<QWidget*>(child))
      if (QWidget* found = findCompositionClient(view)) return found;
  }
  return nullptr;
}

Task<void> SharedInputCheck::run(SharedWindowCheckContext context, Settings settings) {
  // Copied out first, because `context` is moved into drive() and the failure line below still
  // needs the stream.
  std::FILE* out = context.out;
  std::exception_ptr failure;
  try {
    auto driving = drive(std::move(context), settings);
    co_await driving;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  printLine(out, std::string(failedHead) + errorDescription(failure));
  std::rethrow_exception(failure);
}

}  // namespace halcyte
