// The session window's self-checks, through which the GPU and multi-display
// test commands drive the native chrome the way a user would: mouse and key
// events posted to the application's queue (the tab drag's press handed
// straight to its handle, whose tracking loop then takes the queued events), the
// chrome model's own operations, fixed pauses and 15 s readiness limits on
// the session's executor, and marker lines on standard output.

#include <QApplication>
#include <QToolBar>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <cxxabi.h>
#include <typeinfo>

#include "halcyte/chrome/views/halcyte_address_field.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "halcyte/chrome/views/tab_drag_handle_view.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/native_chrome_wiring.h"
#include "halcyte/session/precision_scroll_vm_view.h"

namespace halcyte {

namespace {

using namespace std::chrono_literals;
constexpr const char* kLiquidTabs = "HalcyteLiquidTabs";
constexpr const char* kHistoryCompletion = "HistoryCompletion";
constexpr auto kReadyLimit = 15s;

const char* flag(bool value) { return value ? "true" : "false"; }
std::string orNil(const std::optional<std::string>& value) { return value ? *value : "nil"; }

// The unqualified name of an object's dynamic type ("HalcyteAddressField").
std::string className(const QObject* object) {
  if (!object) return "nil";
  int status = 0;
  // The demangler allocates its result with malloc, hence the free below, which also accepts null.
  // If demangling fails, the mangled name is used.
  char* demangled = abi::__cxa_demangle(typeid(*object).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(*object).name();
  std::free(demangled);
  // Cuts through the last "::", so "halcyte::HalcyteAddressField" becomes "HalcyteAddressField".
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

bool hasTitled(const NativeTabBarModel& model, const std::string& title) {
  for (const auto& tab : model.tabs())
    if (tab.title == title) return true;
  return false;
}

// A mouse event at `point` of `window` (its own coordinates), for `receiver`.
QMouseEvent* mouseEvent(QEvent::Type type, QWidget& window, QWidget& receiver, QPointF point, Qt::MouseButtons buttons) {
  // The event carries the point in the receiver's, the window's and the screen's coordinates.
  // `buttons` is the state after the event: left while held, none on release. The event is
  // allocated on the heap because postEvent takes ownership of it.
  QPointF local = receiver.mapFrom(&window, point);
  return new QMouseEvent(type, local, point, window.mapToGlobal(point), Qt::LeftButton, buttons, Qt::NoModifier);
}

// The view that a click at `point` of `window` reaches.
QWidget* receiverAt(QWidget& window, QPointF point) {
  // childAt gives null where no child covers the point; the window itself then takes the click.
  QWidget* receiver = window.childAt(point.toPoint());
  return receiver ? receiver : &window;
}

// The chrome's address field while the model has one.
HalcyteAddressField* addressFieldOf(NativeChromeWiring* chrome) {
  // The model holds the field weakly, so an expired reference means there is none, whatever line
  // edits the toolbar still contains.
  if (!chrome || chrome->model().addressField().expired()) return nullptr;
  for (QLineEdit* edit : chrome->chrome().toolbar().findChildren<QLineEdit*>()) {
    if (auto* field = dynamic_cast<HalcyteAddressField*>(edit)) return field;
  }
  return nullptr;
}

// Waits on the session's executor, polling every `poll`, until `ready` holds
// or kReadyLimit has passed; false then.
Task<bool> waitUntilReady(MainExecutor& executor, MainExecutor::Duration poll, std::function<bool()> ready) {
  const auto start = executor.now();
  for (;;) {
    // The condition is tested before the clock, so one that comes true during the last pause still
    // counts as ready.
    if (ready()) co_return true;
    if (executor.now() >= start + kReadyLimit) co_return false;
    auto pause = sleepFor(executor, poll);
    co_await pause;
  }
}

// A click at a point of a window: the press posted to the view it reaches,
// the release a moment later from a timer, as the hand lifts. A tracking
// loop that the press starts sees only what is posted after it began, so a
// release queued with the press would never reach it. Then 0.4 s for the
// loop to deliver both.
Task<void> clickAt(MainExecutor& executor, QWidget& window, QPointF point) {
  // The receiver is chosen once, so the release goes to the widget that got the press even if
  // another covers the point by then. Both pointers are guarded because either widget may be
  // deleted before the timer fires.
  QPointer<QWidget> receiver = receiverAt(window, point);
  QPointer<QWidget> owner = &window;
  QCoreApplication::postEvent(receiver, mouseEvent(QEvent::MouseButtonPress, window, *receiver, point, Qt::LeftButton));
  QTimer::singleShot(std::chrono::milliseconds(1), receiver, [receiver, owner, point] {
    if (receiver && owner)
      QCoreApplication::postEvent(receiver, mouseEvent(QEvent::MouseButtonRelease, *owner, *receiver, point, Qt::NoButton));
  });
  auto pause = sleepFor(executor, 400ms);
  co_await pause;
}

}  // namespace

Task<bool> BrowserSessionWindow::checkLiquidClicks(std::string title) {
  // Holds a reference to the session in the coroutine's frame, so that `this` outlives the pauses
  // below.
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  MainExecutor& executor = env_.executor;
  // The titled tab has to exist but need not be the active one. The field's window needs its
  // native handle as well, since the clicks are aimed at that window.
  auto ready = [this, &title] {
    NativeTabBarModel* model = nativeTabBar();
    HalcyteAddressField* field = addressFieldOf(nativeChrome_.get());
    return model && model->liquidTabsEnabled() && model->tabs().size() >= 2 && model->activeTab() &&
           hasTitled(*model, title) && field && field->window()->windowHandle();
  };
  auto waiting = waitUntilReady(executor, 100ms, ready);
  const bool isReady = co_await waiting;
  if (!isReady) {
    NativeTabBarModel* model = nativeTabBar();
    auto active = model ? model->activeTab() : std::nullopt;
    throw SharedWindowError(4, "Click fixture not ready: active=" + (active ? active->title : std::string("nil")),
                            kLiquidTabs);
  }
  // Guarded pointers, because the chrome may delete the field or its window during a pause.
  QPointer<HalcyteAddressField> field = addressFieldOf(nativeChrome_.get());
  QPointer<QWidget> fieldWindow = field ? field->window() : nullptr;
  if (!field || !fieldWindow) throw SharedWindowError(5, "", kLiquidTabs);
  NativeTabBarModel& model = *nativeTabBar();
  window()->raise();
  window()->activateWindow();
  auto settle = sleepFor(executor, 300ms);
  co_await settle;

  // Reads as not editing once the field has been deleted.
  auto editing = [&field] { return field && field->isEditing(); };
  // Measured once in the window's coordinates; all three clicks go to this same point.
  const QPointF centre = field ? QPointF(field->mapTo(fieldWindow, field->rect().center())) : QPointF();
  QWidget* hit = fieldWindow ? fieldWindow->childAt(centre.toPoint()) : nullptr;
  printLine("[Liquid click] field=" + className(field) + " hit=" + className(hit) + " editingBefore=" +
            flag(editing()) + " armed=" + orNil(model.armedTabID()));

  // The first click should arm the tab without starting an edit, so `one` has to be false for a
  // pass.
  auto first = clickAt(executor, *fieldWindow, centre);
  co_await first;
  const bool one = editing();
  printLine(std::string("[Liquid click] after one click: editing=") + flag(one) + " armed=" + orNil(model.armedTabID()));
  auto afterFirst = sleepFor(executor, 600ms);
  co_await afterFirst;

  // Moves the focus to the display first, so that finding it in the field afterwards is the second
  // click's doing.
  if (precisionView_) precisionView_->setFocus(Qt::OtherFocusReason);
  auto second = clickAt(executor, *fieldWindow, centre);
  co_await second;
  // Editing alone is not enough: the field must also hold its window's focus. Comparing lengths
  // suffices for selectedAll, as a selection as long as the text covers all of it.
  const bool two = editing() && fieldWindow && fieldWindow->focusWidget() == field;
  const bool selectedAll = two && field->selectedText().size() == field->text().size();
  printLine(std::string("[Liquid click] after second click: editing=") + flag(two) + " selectedAll=" +
            flag(selectedAll));
  // Leaves the field by clearing the focus of whichever widget has it, which should both end the
  // edit and disarm the tab.
  if (fieldWindow) {
    if (QWidget* focus = fieldWindow->focusWidget()) focus->clearFocus();
  }
  auto afterLeaving = sleepFor(executor, 300ms);
  co_await afterLeaving;

  printLine(std::string("[Liquid click] after leaving: editing=") + flag(model.editingAddress()) + " armed=" +
            orNil(model.armedTabID()) + " editor=" + flag(editing()));
  // Taken before the third click, because that click may arm the tab again.
  const bool disarmed = !model.armedTabID() && !model.editingAddress();
  auto beforeThird = sleepFor(executor, 600ms);
  co_await beforeThird;

  if (fieldWindow) {
    auto third = clickAt(executor, *fieldWindow, centre);
    co_await third;
  }
  // After leaving, the sequence starts over: this click counts as a first one and should not edit.
  const bool three = editing();
  printLine(std::string("[Liquid click] after leaving and one more click: disarmed=") + flag(disarmed) +
            " editing=" + flag(three));

  // The expected values alternate. With a tab armed beforehand, the first click already edits, so
  // one=true and the verdict is a failure, returned as false rather than thrown.
  const bool passed = !one && two && selectedAll && disarmed && !three;
  if (passed) {
    printLine("HALCYTE_LIQUID_CLICK_PASS");
  } else {
    printLine(std::string("HALCYTE_LIQUID_CLICK_FAIL one=") + flag(one) + " two=" + flag(two) + " selectedAll=" +
              flag(selectedAll) + " disarmed=" + flag(disarmed) + " three=" + flag(three));
  }
  // Runs for either verdict. The errors above are thrown before any click, so they leave nothing
  // to undo.
  if (precisionView_) precisionView_->setFocus(Qt::OtherFocusReason);
  model.setArmedTabID(std::nullopt);
  co_return passed;
}

Task<std::string> BrowserSessionWindow::checkLiquidTabDrag(std::string title, bool cancel,
                                                           std::optional<std::string> draft) {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  MainExecutor& executor = env_.executor;
  {
    // Printed before the wait, so the output shows the starting tabs even when readiness times
    // out. Tabs a and b come out as ["a", "b"].
    NativeTabBarModel* model = nativeTabBar();
    std::string titles;
    if (model) {
      for (const auto& tab : model->tabs()) titles += (titles.empty() ? "\"" : ", \"") + tab.title + "\"";
    }
    printLine(std::string("[Liquid check] enabled=") + flag(model && model->liquidTabsEnabled()) + " tabs=[" + titles +
              "]");
  }
  auto waiting = waitUntilReady(executor, 100ms, [this, &title] {
    NativeTabBarModel* model = nativeTabBar();
    return model && model->liquidTabsEnabled() && hasTitled(*model, title);
  });
  const bool isReady = co_await waiting;
  if (!isReady) throw SharedWindowError(1, "Liquid tab fixture did not become ready", kLiquidTabs);
  NativeTabBarModel* model = nativeTabBar();
  if (!model) throw SharedWindowError(2, "", kLiquidTabs);
  // The first tab with the title wins. It is copied, so its id stays usable while the draft steps
  // below change the model.
  std::optional<TabInfo> target;
  for (const auto& tab : model->tabs()) {
    if (tab.title == title) {
      target = tab;
      break;
    }
  }
  if (!target) throw SharedWindowError(2, "", kLiquidTabs);

  if (draft) {
    auto active = model->activeTab();
    if (active && active->id == target->id) {
      // The active tab's draft is the text being edited, so editing is switched on before the text
      // is set.
      model->setEditingAddress(true);
      model->setPendingAddress(*draft);
    } else if (active) {
      // The model files the text under the tab being left.
      model->markActiveLocally(target->id);
      model->setPendingAddress(*draft);
      // With a active and b the target, the order is: activate b, set the text, return to a.
      // Leaving b files the text under b, and a is active again as before.
      model->markActiveLocally(active->id);
    }
    // Also catches the case of no active tab, where neither branch has set anything.
    if (model->addressDraft(target->id) != draft) throw SharedWindowError(6, "Draft fixture not set", kLiquidTabs);
  }

  QMainWindow* w = window();
  w->raise();
  w->activateWindow();
  // Finishes pending layout and painting at once, so that the handle is looked up and measured at
  // its final place.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  w->repaint();

  auto active = model->activeTab();
  // The active tab is dragged by its address field, an inactive one by its own handle view. Either
  // must lie in this window, because the points below are mapped into it.
  QWidget* handle = active && active->id == target->id ? static_cast<QWidget*>(addressFieldOf(nativeChrome_.get()))
                                                       : TabDragHandleView::find(*w, target->id);
  if (!handle || handle->window() != w) throw SharedWindowError(3, "", kLiquidTabs);

  const QPointF centre(handle->mapTo(w, handle->rect().center()));
  // A handle centred at (200, 20), for example, is dragged to (220, 200).
  const QPointF dragged = centre + QPointF(20, 180);  // to the right and below
  // Posted to the session window itself, where the handle's tracking looks for them.
  QCoreApplication::postEvent(w, mouseEvent(QEvent::MouseMove, *w, *w, dragged, Qt::LeftButton));
  // Queued between the move and the release, so the tracking meets Escape while the button is
  // still down and ends the drag before the release could drop the tab.
  if (cancel)
    QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b")));
  QCoreApplication::postEvent(w, mouseEvent(QEvent::MouseButtonRelease, *w, *w, dragged, Qt::NoButton));
  // The handle's tracking takes the queued events; the call returns when the drag has ended.
  const QPointF local = handle->rect().center();
  QMouseEvent press(QEvent::MouseButtonPress, local, local, handle->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // Has to come after the posts above: this call does not return until the drag ends, so events
  // posted later would come too late. sendEvent does not take ownership, so the press can live on
  // the stack.
  QCoreApplication::sendEvent(handle, &press);
  co_return target->id;
}

bool BrowserSessionWindow::hasDetachedTab(const std::string& tabID, const BrowserSessionWindow& from) const {
  auto vmOf = [](const BrowserSessionWindow& session) {
    return session.warmVM() ? session.warmVM()->vm : nullptr;
  };
  auto lists = [&tabID](NativeTabBarModel* model) {
    for (const auto& tab : model->tabs())
      if (tab.id == tabID) return true;
    return false;
  };
  // This window is the one the tab moved to and `from` the one it left. They must share an owner
  // and a VM yet have different shared window ids, which also rules out comparing a window with
  // itself.
  if (sharedOwner_ != from.sharedOwner_) return false;
  if (vmOf(*this) != vmOf(from)) return false;
  if (sharedWindowID_ == from.sharedWindowID_) return false;
  // The tab must be listed here and no longer in the source: a tab that both list has not moved. A
  // window without a tab model fails either test.
  if (!nativeTabBar() || !lists(nativeTabBar())) return false;
  if (!from.nativeTabBar() || lists(from.nativeTabBar())) return false;
  // Listing the tab is not enough; the new window must also have put at least one frame on screen.
  return graphicsPresentedFrameCount() > 0;
}

Task<std::string> BrowserSessionWindow::checkNativeHistoryCompletion(std::string prefix) {
  auto self = std::static_pointer_cast<BrowserSessionWindow>(shared_from_this());
  MainExecutor& executor = env_.executor;
  QMainWindow* w = window();
  w->raise();
  w->activateWindow();
  auto settle = sleepFor(executor, 2s);
  co_await settle;

  NativeTabBarModel* model = nativeTabBar();
  // The fetcher is a callable that may be unset; without one there is no history to ask.
  if (!model || !model->fetchHistorySuggestions()) throw SharedWindowError(1, "", kHistoryCompletion);
  const auto start = executor.now();
  for (;;) {
    // The local copy keeps the callable alive while its answer is awaited. Asking directly until
    // something comes back makes sure there is history to complete from before the field is
    // touched.
    auto fetch = model->fetchHistorySuggestions();
    auto asking = fetch(prefix);
    auto suggestions = co_await asking;
    if (!suggestions.empty()) break;
    // Checked after an empty answer only, so suggestions that arrive late are still accepted.
    if (executor.now() >= start + kReadyLimit) throw SharedWindowError(2, "", kHistoryCompletion);
    auto pause = sleepFor(executor, 250ms);
    co_await pause;
    // Fetched again because the model or its fetcher may have changed during the pause.
    model = nativeTabBar();
    if (!model || !model->fetchHistorySuggestions()) throw SharedWindowError(1, "", kHistoryCompletion);
  }

  QPointer<HalcyteAddressField> field = addressFieldOf(nativeChrome_.get());
  if (!field || field->window() != w) throw SharedWindowError(5, "", kHistoryCompletion);
  w->raise();
  w->activateWindow();
  field->setFocus(Qt::OtherFocusReason);
  // Checks the window's own focus widget, as typing into an unfocused field would not exercise the
  // completion.
  if (w->focusWidget() != field) throw SharedWindowError(6, "", kHistoryCompletion);
  field->selectAll();
  if (!field->isEditing()) throw SharedWindowError(3, "", kHistoryCompletion);
  // As typed: the field's own completion reacts to the edit.
  const QString typed = QString::fromStdString(prefix);
  // With everything selected, insert replaces the whole text, leaving just the prefix for the
  // completion to extend.
  field->selectAll();
  field->insert(typed);

  auto pause = sleepFor(executor, 2s);
  co_await pause;
  // After the pause the field must still exist, be in this window and be the one the chrome uses;
  // otherwise the text and selection are reported as empty.
  const bool present = field && field->window() == w && addressFieldOf(nativeChrome_.get()) == field;
  const QString text = present ? field->text() : QString();
  // The selected range; without a selection, the caret and no length.
  int selectionStart = 0, selectionLength = 0;
  if (present) {
    // selectionStart() is -1 without a selection, so the caret's position stands in for it.
    selectionStart = field->hasSelectedText() ? field->selectionStart() : field->cursorPosition();
    selectionLength = int(field->selectedText().size());
  }
  model = nativeTabBar();
  const bool editingAddress = model && model->editingAddress();
  // Written before the verdict, so a failed completion still shows what the field held.
  printLine(std::string("HALCYTE_HISTORY_FIELD_RESULT editing=") + flag(editingAddress) + " text=" +
            text.toStdString() + " selection={" + std::to_string(selectionStart) + ", " +
            std::to_string(selectionLength) + "}");
  // The completed part must be selected from the end of the typed text to the end of the field.
  // Typing "exa" and getting "example.com/page" selects {3, 13}, and 3 + 13 is the full 16. A lone
  // "e" gives {1, 0}, which fails on its length.
  const bool completed = present && field->isEditing() && editingAddress && text.startsWith(typed) &&
                         selectionStart == int(typed.size()) && selectionLength >= 1 &&
                         selectionStart + selectionLength == int(text.size());
  if (!completed) throw SharedWindowError(4, "", kHistoryCompletion);
  co_return text.toStdString();
}

}  // namespace halcyte
