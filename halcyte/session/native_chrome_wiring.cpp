/*
 * Connects one window's native tab bar with the guest browser behind the tab bridge and with the
 * host's keyboard. Tab lists come from the bridge into the model, and the chrome's actions go from
 * the model's callbacks back to the bridge. Keys enter through application event filters, are
 * routed, and end in performKey() or a menu action; shortcuts the guest reports join the same path
 * at performNativeChromeShortcut(). Stored callbacks hold the model, bridge and this object
 * weakly, so one that fires late does nothing. The monitors hold a bare this, and so must go
 * before the rest is torn down.
 */
#include "halcyte/session/native_chrome_wiring.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolBar>
#include <algorithm>

#include "Platform/core/log.h"
#include "SandboxEngine/vm/vm_auto_suspend.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "halcyte/profile-windows/profile_editor_controller.h"
#include "halcyte/session/address_focus_loop.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/native_chrome_cropper.h"
#include "halcyte/session/navigation_text.h"
#include "halcyte/session/precision_scroll_vm_view.h"
#include "halcyte/session/session_header_row.h"
#include "halcyte/session/session_shortcuts.h"

namespace halcyte {

namespace ss = session_shortcuts;

namespace {

// A host control in which text is being edited.
bool isTextObject(const QWidget* widget) {
  // qobject_cast gives null for null, so a window without a focus widget counts as not editing
  // text.
  return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
         qobject_cast<const QPlainTextEdit*>(widget);
}

// The arguments are taken by value because they live on in the coroutine's frame after the
// caller's lambda has returned. A bridge that has gone gives an empty list. The locked bridge
// stays in the frame until the answer arrives.
Task<std::vector<TabBridge::HistoryEntry>> suggestionsFrom(std::weak_ptr<ChromeTabBridge> weak, std::string query) {
  auto bridge = weak.lock();
  if (!bridge) co_return std::vector<TabBridge::HistoryEntry>{};
  auto asking = bridge->historySuggestions(std::move(query));
  co_return co_await asking;
}

// Works as suggestionsFrom() does: arguments by value, an empty list without a bridge, and a
// strong hold while the answer is awaited.
Task<std::vector<std::string>> certificatesFrom(std::weak_ptr<ChromeTabBridge> weak, std::string origin) {
  auto bridge = weak.lock();
  if (!bridge) co_return std::vector<std::string>{};
  auto asking = bridge->fetchCertificate(std::move(origin));
  co_return co_await asking;
}

// Both answers replace the caches; a request the guest left unanswered keeps
// the last. The session and the bridge are held weakly: the bridge the
// session owns keeps each waiting request, so a strong hold would keep the
// session alive for as long as the guest leaves it unanswered. A bridge that
// goes answers what waits on it.
Task<void> prefetch(std::weak_ptr<BrowserSessionWindow> weakSession, std::weak_ptr<ChromeTabBridge> weakBridge) {
  auto bridge = weakBridge.lock();
  if (!bridge) co_return;
  auto bookmarks = bridge->fetchBookmarks();
  // The strong hold lasts just long enough to ask; it must be dropped before the wait begins.
  bridge.reset();
  auto tree = co_await bookmarks;
  if (auto session = weakSession.lock(); session && tree) session->cachedBookmarkTree = std::move(tree);
  // The bridge may have gone during the first wait, so it is locked anew; without it the history
  // is not asked for.
  bridge = weakBridge.lock();
  if (!bridge) co_return;
  auto history = bridge->fetchHistory();
  bridge.reset();
  auto lists = co_await history;
  if (auto session = weakSession.lock(); session && lists) session->cachedHistory = std::move(lists);
}

// Walks submenus depth first and appends the leaf actions in menu order. An action that opens a
// menu is replaced by that menu's contents, so it can't itself be matched as a shortcut.
void collectActions(const QList<QAction*>& actions, std::vector<QAction*>& out) {
  for (QAction* action : actions) {
    if (QMenu* menu = action->menu()) {
      collectActions(menu->actions(), out);
    } else {
      out.push_back(action);
    }
  }
}

}  // namespace

// An application event filter that passes a key event on to its handler
// only when it is aimed at the window, and then only at its first receiver
// (the window's focus widget, or the window without one): a key event that
// bubbles up to a parent is not seen twice.
class NativeChromeWiring::KeyMonitor final : public QObject {
 public:
  using Handler = std::function<bool(QWidget& receiver, QKeyEvent& event)>;

  KeyMonitor(QPointer<QMainWindow> window, Handler handler) : window_(std::move(window)), handler_(std::move(handler)) {
    // On the application object the filter sees events before their receivers do, which lets a
    // handler that returns true keep a key from the focus widget.
    qApp->installEventFilter(this);
  }
  ~KeyMonitor() override { qApp->removeEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
    // The window pointer turns null when the window is destroyed; later events then pass through
    // untouched.
    if (!watched->isWidgetType() || !window_) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Dialogs and popups are top-level widgets of their own, so their keys fail this test and are
    // left alone.
    if (widget->window() != window_) return false;
    QWidget* focus = window_->focusWidget();
    if (widget != (focus ? focus : window_.data())) return false;
    return handler_(*widget, *static_cast<QKeyEvent*>(event));
  }

 private:
  QPointer<QMainWindow> window_;
  Handler handler_;
};

// Sets up in dependency order: the model and the bridge exist before the callbacks that join them,
// the model has its callbacks and profile before the chrome is built on it, and the key monitors
// come last. Unless a child bridge is made from the root's, socketDevice is dereferenced and must
// be set.
NativeChromeWiring::NativeChromeWiring(Inputs inputs)
    : in_(std::move(inputs)), anchor_(std::make_shared<NativeChromeWiring*>(this)) {
  model_ = std::make_shared<NativeTabBarModel>(in_.executor);

  // A window that shares a root session's VM takes a child of the root's bridge, bound to its
  // window ID. Both values are needed; with one missing the window gets a bridge of its own.
  if (in_.rootTabBridge && in_.sharedWindowID) {
    tabBridge_ = in_.rootTabBridge->makeChild(*in_.sharedWindowID);
  } else if (in_.makeTabBridge) {
    tabBridge_ = in_.makeTabBridge(*in_.socketDevice);
  } else {
    tabBridge_ = TabBridgeLink::listening(*in_.socketDevice, in_.executor);
  }

  // The guest gets no input until its browser shows a tab, or the fallback.
  if (in_.vmView) in_.vmView->setInputReady(false);
  // If no tab list arrives within kInputFallback, input is opened anyway, so a silent bridge does
  // not leave the window without a keyboard.
  inputFallback_ = in_.executor.startTimer(kInputFallback, [view = in_.vmView] {
    if (view) view->setInputReady(true);
  });

  wireTabBridge();
  wireModel();
  wireProfileChip();

  chrome_ = std::make_unique<NativeTabBarChrome>(model_, ChromeEnvironment{in_.executor, in_.defaults, {}});
  chrome_->setCustomRootCertificates(in_.customRootCertificates);
  if (in_.header) in_.header->setChromeToolbar(&chrome_->toolbar());
  if (in_.cropper) {
    in_.cropper->onExit = [weak = std::weak_ptr<ChromeTabBridge>(tabBridge_)] {
      if (auto bridge = weak.lock()) bridge->parkMouse();
    };
  }
  installMonitors();
}

NativeChromeWiring::~NativeChromeWiring() {
  // The handlers in the monitors capture a bare this, so they are removed before anything they use
  // is taken down.
  keyMonitor_.reset();
  flagsMonitor_.reset();
  keyUpMonitor_.reset();
  if (inputFallback_) in_.executor.cancelTimer(inputFallback_);
  if (in_.cropper) in_.cropper->onExit = nullptr;
  // A print or prefetch may keep the bridge a while; it reports to nothing of this window.
  tabBridge_->onTabsChanged = nullptr;
  tabBridge_->onShortcut = nullptr;
  tabBridge_->onConnected = nullptr;
  tabBridge_->onWillSend = nullptr;
}

// Resetting an empty monitor does nothing, so this may run more than once and before the
// destructor.
void NativeChromeWiring::removeMonitors() {
  keyMonitor_.reset();
  flagsMonitor_.reset();
  keyUpMonitor_.reset();
}

void NativeChromeWiring::stop() {
  removeMonitors();
  if (inputFallback_) in_.executor.cancelTimer(inputFallback_);
  // Zero marks the timer as cancelled, so the destructor does not cancel it a second time. The
  // bridge pointer is kept, because the destructor still clears its callbacks.
  inputFallback_ = 0;
  tabBridge_->stop();
}

void NativeChromeWiring::releaseToolbar() {
  // The header is cleared just when it still shows this object's toolbar; one that has since been
  // put in its place stays.
  if (in_.header && chrome_ && in_.header->chromeToolbar() == &chrome_->toolbar()) in_.header->setChromeToolbar(nullptr);
}

// ---- The tab bridge's reports ----

void NativeChromeWiring::wireTabBridge() {
  std::weak_ptr<NativeTabBarModel> model = model_;
  std::weak_ptr<ChromeTabBridge> bridge = tabBridge_;
  std::weak_ptr<NativeChromeWiring*> anchor = anchor_;
  QPointer<PrecisionScrollVMView> view = in_.vmView;

  tabBridge_->onTabsChanged = [model, view](const std::vector<TabInfo>& tabs) {
    // The first list with a tab in it opens the input and offers the view the keyboard. Once input
    // is ready, later lists leave the focus where it is, so a tab update does not pull the user
    // out of the address field. Empty lists still reach the model.
    if (!tabs.empty() && view && !view->inputReady()) {
      view->setInputReady(true);
      if (view->acceptsFirstResponder()) view->setFocus(Qt::OtherFocusReason);
    }
    if (auto m = model.lock()) m->setTabs(tabs);
  };
  tabBridge_->onShortcut = [anchor](const std::string& name) {
    if (auto self = anchor.lock()) (*self)->performNativeChromeShortcut(name);
  };
  // The callback is stored in the bridge itself, so it captures the bridge weakly; a strong
  // capture would be a cycle that keeps it alive. The caches are asked for again on each
  // connection.
  tabBridge_->onConnected = [session = in_.session, bridge] { spawn(prefetch(session, bridge)); };
  // Runs before a message goes out, so that a suspended VM is resumed to receive it.
  tabBridge_->onWillSend = [suspend = in_.autoSuspend] {
    if (auto s = suspend.lock()) s->resumeForAPIRequest();
  };
}

// ---- The chrome's actions ----

void NativeChromeWiring::wireModel() {
  std::weak_ptr<NativeTabBarModel> model = model_;
  std::weak_ptr<ChromeTabBridge> bridge = tabBridge_;
  std::weak_ptr<NativeChromeWiring*> anchor = anchor_;
  QPointer<PrecisionScrollVMView> view = in_.vmView;

  // The model marks the tab active before the guest is asked, so the bar answers the click without
  // waiting for the next tab list. The model owns this callback and is therefore captured weakly.
  model_->setOnActivate([model, bridge](const std::string& id) {
    auto m = model.lock();
    auto b = bridge.lock();
    if (!m || !b) return;
    m->markActiveLocally(id);
    b->activate(id);
  });
  model_->setOnClose([bridge](const std::string& id) {
    if (auto b = bridge.lock()) b->close(id);
  });
  model_->setOnReload([bridge](const std::string& id) {
    if (auto b = bridge.lock()) b->reload(id);
  });
  model_->setOnBack([bridge](const std::string& id) {
    if (auto b = bridge.lock()) b->back(id);
  });
  model_->setOnForward([bridge](const std::string& id) {
    if (auto b = bridge.lock()) b->forward(id);
  });
  model_->setFetchHistorySuggestions([bridge](std::string query) { return suggestionsFrom(bridge, std::move(query)); });
  model_->setFetchCertificate([bridge](std::string origin) { return certificatesFrom(bridge, std::move(origin)); });
  model_->setOnWillFocusAddressField([view] {
    // The view refuses the keyboard while an address is being typed; navigate() lifts this again.
    if (view) view->setDeclinesFirstResponder(true);
  });
  model_->setOnNewTab([anchor] {
    if (auto self = anchor.lock()) (*self)->newTab();
  });
  model_->setOnNavigate([anchor](const std::string& text) {
    if (auto self = anchor.lock()) (*self)->navigate(text);
  });
}

// Without a profile the chip's values and actions stay unset. The callbacks copy the profile's ID
// and hold the host weakly, and they do nothing when the host or its editor is absent.
void NativeChromeWiring::wireProfileChip() {
  if (!in_.profile) return;
  const Profile& profile = *in_.profile;
  const UUID id = profile.id();
  model_->setProfileName(profile.name);
  model_->setProfileID(id);
  model_->setProfileColor(profile.color);
  model_->setProfileIsManaged(in_.host && in_.host->isManaged(id));

  std::weak_ptr<NativeChromeHost> host = in_.host;
  model_->setOnOpenDifferentProfile([host] {
    if (auto h = host.lock()) h->chooseProfileAndOpen(std::nullopt);
  });
  model_->setOnManageProfiles([host] {
    auto h = host.lock();
    if (ProfileEditorController* editor = h ? h->profileEditor() : nullptr) editor->presentPicker();
  });
  model_->setOnEditProfile([host, id] {
    auto h = host.lock();
    ProfileEditorController* editor = h ? h->profileEditor() : nullptr;
    if (!editor) return;
    // The profile as it is stored now; one deleted since the window opened opens nothing.
    if (auto current = h->profile(id)) editor->presentSettings(*current, std::nullopt);
  });
  model_->setOnDeleteProfile([host, id] {
    auto h = host.lock();
    if (ProfileEditorController* editor = h ? h->profileEditor() : nullptr) editor->confirmDelete(id);
  });
}

// The view is told to decline the keyboard before the old focus is cleared. The address field is
// then focused in two ways: by the model when the active tab changes, and by a focus loop whose
// deadline is kFocusHold from now.
void NativeChromeWiring::newTab() {
  if (in_.vmView) in_.vmView->setDeclinesFirstResponder(true);
  if (in_.window) {
    if (QWidget* focus = in_.window->focusWidget()) focus->clearFocus();
  }
  tabBridge_->newTab(kBlankPage);
  model_->setPendingFocusOnActiveChange(true);
  AddressFocusLoop::forceFocusURLField(in_.executor, QPointer<QWidget>(in_.header.data()), model_,
                                       in_.executor.now() + kFocusHold);
}

void NativeChromeWiring::navigate(const std::string& text) {
  std::string url = normalizeNavigation(text);
  std::optional<TabInfo> target = model_->activeTab();
  // With tabs but none marked active, the first one is navigated; with no tabs at all the address
  // opens in a new one.
  if (!target && !model_->tabs().empty()) target = model_->tabs().front();
  if (target) {
    model_->beginNavigating(target->id);
    tabBridge_->navigate(target->id, url);
  } else {
    tabBridge_->newTab(url);
  }
  // The keyboard goes back to the page.
  if (in_.vmView) {
    in_.vmView->setDeclinesFirstResponder(false);
    if (in_.window) in_.vmView->setFocus(Qt::OtherFocusReason);
  }
}

void NativeChromeWiring::activate(const std::string& tabID) {
  model_->markActiveLocally(tabID);
  tabBridge_->activate(tabID);
}

void NativeChromeWiring::focusAddressField() {
  QLineEdit* field = findFirstField(in_.header);
  // If the field already has the keyboard, its text is selected and nothing else changes; the
  // focus loop is not started.
  if (field && field->window() && field->window()->focusWidget() == field) {
    field->selectAll();
    return;
  }
  if (in_.vmView) in_.vmView->setDeclinesFirstResponder(true);
  if (in_.window) {
    if (QWidget* focus = in_.window->focusWidget()) focus->clearFocus();
  }
  AddressFocusLoop::forceFocusURLField(in_.executor, QPointer<QWidget>(in_.header.data()), model_,
                                       in_.executor.now() + kFocusHold);
}

// ---- Shortcuts ----

void NativeChromeWiring::hideApplication(MainExecutor& executor) {
  // Posted, so it runs after the key event in progress. It captures nothing and can outlive the
  // window that asked.
  executor.post([] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // Popups, tooltips and hidden windows are skipped.
      auto type = widget->windowType();
      if (widget->isVisible() && (type == Qt::Window || type == Qt::Dialog)) widget->showMinimized();
    }
  });
}

// Reached from the guest's reports and from performKey(). The order matters: "h" and "history" are
// handled before the menu chords are looked up. A name that matches nothing is ignored, as is any
// name once the session has gone.
void NativeChromeWiring::performNativeChromeShortcut(const std::string& name) {
  auto session = in_.session.lock();
  if (!session) return;
  if (name == "h") return hideApplication(in_.executor);
  if (name == "history") return session->navigateActiveTab(kHistoryPage);
  if (ss::menuChordNamed(name)) {
    if (session->closing()) return;
    if (in_.window) {
      in_.window->raise();
      in_.window->activateWindow();
    }
    // The main menu's item for the chord runs ("hide-others" has none here).
    if (session->onReplayShortcut) session->onReplayShortcut(name);
    return;
  }
  if (name == "t") return newTab();
  if (name == "l") return focusAddressField();
  if (name == "r" || name == "[" || name == "]") {
    auto active = model_->activeTab();
    if (!active) return;
    if (name == "r") tabBridge_->reload(active->id);
    else if (name == "[") tabBridge_->back(active->id);
    else tabBridge_->forward(active->id);
    return;
  }
  if (name == "{" || name == "}") {
    const auto& tabs = model_->tabs();
    auto active = model_->activeTab();
    if (tabs.size() < 2 || !active) return;
    auto found = std::find_if(tabs.begin(), tabs.end(), [&](const TabInfo& tab) { return tab.id == active->id; });
    if (found == tabs.end()) return;
    std::size_t count = tabs.size(), position = std::size_t(found - tabs.begin());
    // Wraps at both ends. With 3 tabs, "{" at position 0 gives (0 + 3 - 1) % 3 = 2, and "}" at
    // position 2 gives 3 % 3 = 0. The count is added before 1 is subtracted because the type is
    // unsigned and would underflow at 0.
    std::size_t next = name == "{" ? (position + count - 1) % count : (position + 1) % count;
    return activate(std::string(tabs[next].id));
  }
  if (name == "w") {
    if (model_->tabs().size() < 2) {
      // As the window's close button: the close path asks and cleans up.
      if (in_.window) in_.window->close();
    } else {
      tabBridge_->closeActive();
    }
    return;
  }
  if (name == "p") return session->printActiveTab();
}

// Handles the chords that need the digit or the modifiers, then hands the rest on by name alone.
void NativeChromeWiring::performKey(const std::string& characters, std::uint32_t modifiers) {
  if (characters.size() == 1 && characters[0] >= '1' && characters[0] <= '9') {
    const auto& tabs = model_->tabs();
    if (tabs.empty()) return;
    std::size_t n = std::size_t(characters[0] - '0');
    // With 3 tabs, 2 gives index 1, 5 is capped to 3 and gives index 2, and 9 means the last tab,
    // also index 2. The empty list was turned away above, so the subtraction can't underflow.
    std::size_t index = n == 9 ? tabs.size() - 1 : std::min(n, tabs.size()) - 1;
    return activate(std::string(tabs[index].id));
  }
  if (characters == "h") {
    if (modifiers == (ss::command | ss::shift)) {
      std::optional<TabInfo> target = model_->activeTab();
      if (!target && !model_->tabs().empty()) target = model_->tabs().front();
      if (target) tabBridge_->navigate(target->id, kHistoryPage);
      return;
    }
    // Hiding the other applications has no form on this desktop.
    if (modifiers == (ss::command | ss::option)) return;
    return hideApplication(in_.executor);
  }
  performNativeChromeShortcut(characters);
}

// ---- The key monitors ----

void NativeChromeWiring::installMonitors() {
  // A true result consumes the event. Releases are left to the other two monitors.
  keyMonitor_ = std::make_unique<KeyMonitor>(in_.window, [this](QWidget& receiver, QKeyEvent& event) {
    if (event.type() == QEvent::KeyRelease) return false;
    return keyDown(receiver, event, event.type() == QEvent::ShortcutOverride);
  });
  // A modifier change is a key event of the modifier key itself.
  flagsMonitor_ = std::make_unique<KeyMonitor>(in_.window, [this](QWidget&, QKeyEvent& event) {
    // A press may come first as a ShortcutOverride and then as a KeyPress; skipping the former
    // keeps it from being delivered twice.
    if (event.type() != QEvent::ShortcutOverride && ss::isModifierKey(event.key()))
      modifierChanged(event, event.type() == QEvent::KeyPress);
    return false;
  });
  keyUpMonitor_ = std::make_unique<KeyMonitor>(in_.window, [this](QWidget&, QKeyEvent& event) {
    if (event.type() == QEvent::KeyRelease && !ss::isModifierKey(event.key())) keyUp(event);
    return false;
  });
}

// Called for both the shortcut override and the press that follows it. The override claims the
// combination, and the press then acts on the same routing. Whether text is being edited is part
// of what the routing is given.
bool NativeChromeWiring::keyDown(QWidget&, QKeyEvent& event, bool shortcutOverride) {
  QWidget* focus = in_.window ? in_.window->focusWidget() : nullptr;
  ss::KeyDown key = ss::keyDownOf(event, isTextObject(focus));
  ss::KeyDownRoute route = ss::routeKeyDown(key);
  if (shortcutOverride) {
    // Every combination the routing takes comes to it as a key press,
    // before the application's shortcuts could take it.
    if (route == ss::KeyDownRoute::passOn) return false;
    event.accept();
    return true;
  }
  switch (route) {
    case ss::KeyDownRoute::passOn:
      return false;
    case ss::KeyDownRoute::perform:
      // Posted because the shortcut may close the window, which must not happen inside its own
      // event filter. The key's values are copied, as the event is gone by then, and a wiring
      // destroyed meanwhile makes this a no-op.
      in_.executor.post([anchor = std::weak_ptr<NativeChromeWiring*>(anchor_), characters = key.characters,
                         modifiers = key.modifiers] {
        if (auto self = anchor.lock()) (*self)->performKey(characters, modifiers);
      });
      return true;
    case ss::KeyDownRoute::menuElsePassOn:
      // Without a matching menu action this is false, and the key goes on to the focus widget.
      return performKeyEquivalent(event);
    case ss::KeyDownRoute::menuAndConsume:
      // The result is dropped on purpose: the key is consumed whether or not an action ran.
      performKeyEquivalent(event);
      return true;
  }
  return false;
}

bool NativeChromeWiring::performKeyEquivalent(QKeyEvent& event) {
  if (!in_.window) return false;
  QKeySequence pressed(
      QKeyCombination(event.modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier), Qt::Key(event.key())));
  std::vector<QAction*> actions;
  // Menu bar actions are collected ahead of the window's own, so they win when both carry the same
  // chord.
  if (auto* bar = qobject_cast<QMenuBar*>(in_.window->menuWidget())) collectActions(bar->actions(), actions);
  collectActions(in_.window->actions(), actions);
  for (QAction* action : actions) {
    // A disabled action is passed over and the search goes on, so a later enabled one with the
    // same chord can still run.
    if (action->isEnabled() && action->shortcuts().contains(pressed)) {
      action->trigger();
      return true;
    }
  }
  return false;
}

void NativeChromeWiring::modifierChanged(QKeyEvent& event, bool press) {
  if (!in_.vmView || !in_.window) return;
  // While the view has the keyboard it sees the change itself.
  if (in_.window->focusWidget() == in_.vmView) return;
  // With the focus elsewhere in the window, the change is forwarded so that the guest's modifier
  // state follows the keyboard, once input is open.
  if (in_.vmView->inputReady()) in_.vmView->deliverFromHost(&event, press);
}

void NativeChromeWiring::keyUp(QKeyEvent& event) {
  if (!in_.vmView || !in_.window) return;
  // While a text control has the focus the view gets no release of its own. Forwarding it lets the
  // guest see the end of a key that went down before the focus moved.
  if (isTextObject(in_.window->focusWidget()) && in_.vmView->inputReady()) in_.vmView->deliverFromHost(&event, false);
}

}  // namespace halcyte
