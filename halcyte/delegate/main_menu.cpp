/*
 * Builds the application's menus once and keeps their items in step with the key window's session.
 * The top-level menus are owned by menus_ and shared by the bars that attachTo puts into windows.
 * An action carries its command as a property, which validation reads to set its state; when
 * triggered it goes to the host, while edit, close, minimise and window-list items act on Qt
 * widgets here. Opening a menu rebuilds its changing part from cached data, and for bookmarks and
 * history a coroutine then fetches new data and rebuilds again.
 */
#include "halcyte/delegate/main_menu.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QUuid>
#include <QWindow>
#include <sstream>

#include "Platform/core/task.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/chrome/views/metal_renderer_badge.h"
#include "halcyte/chrome/views/profile_swatch.h"

namespace halcyte {

namespace {

QString menuText(const char* key) { return QString::fromStdString(AppState::tr(key)); }
QString q(const std::string& text) { return QString::fromStdString(text); }

// The localised format with the profile name in place of %@.
QString formatted(const char* key, const std::string& name) {
  return menuText(key).replace("%@", q(name));
}

// The commands that go to the focused widget through performEditCommand instead of to the host.
bool isEditCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::undo:
    case MenuCommand::redo:
    case MenuCommand::cut:
    case MenuCommand::copy:
    case MenuCommand::paste:
    case MenuCommand::selectAll:
      return true;
    default:
      return false;
  }
}

// Ties an action to its command. Several actions can carry the same command, as bookmark entries
// do, which the actions_ map cannot express.
constexpr const char* kCommandProperty = "halcyteMenuCommand";

std::optional<MenuCommand> commandOf(const QAction& action) {
  QVariant value = action.property(kCommandProperty);
  // Separators, submenus and window-list entries do not have the property; nullopt makes apply
  // leave them alone.
  if (!value.isValid()) return std::nullopt;
  return MenuCommand(value.toInt());
}

// Both parameters are taken by value so that they live in the coroutine across the wait. The
// session is kept alive until the answer has been stored, while the menu is held weakly and may be
// gone by then.
Task<void> refillBookmarks(std::weak_ptr<MainMenu> weak, std::shared_ptr<BrowserSession> session) {
  SessionTabBridge* bridge = session->tabBridge();
  if (!bridge) co_return;
  auto fetching = bridge->fetchBookmarks();
  auto tree = co_await fetching;
  // An absent answer keeps the old cache; a window closed meanwhile still gets it.
  if (tree) session->cachedBookmarkTree = std::move(*tree);
  // The rebuild reads the key session of this moment, so an answer for a window that has since
  // lost focus fills that window's cache without showing its bookmarks under another.
  if (auto self = weak.lock()) self->rebuildBookmarksMenu();
}

// Works like refillBookmarks, with the session's history lists as the cache.
Task<void> refillHistory(std::weak_ptr<MainMenu> weak, std::shared_ptr<BrowserSession> session) {
  SessionTabBridge* bridge = session->tabBridge();
  if (!bridge) co_return;
  auto fetching = bridge->fetchHistory();
  auto lists = co_await fetching;
  // Without an answer the earlier lists stay and are shown again.
  if (lists) session->cachedHistory = std::move(*lists);
  if (auto self = weak.lock()) self->rebuildHistoryMenu();
}

}  // namespace

// ---- Validation ----

MenuItemState validateMenuCommand(MenuCommand command, const MenuValidationContext& context) {
  const BrowserSession* key = context.keyWindowSession;
  switch (command) {
    case MenuCommand::print:
      // Printing needs a key window, a profile that allows it and a tab bridge. The checks run
      // left to right, so each pointer is tested before it is used.
      return {key && key->profile() && key->profile()->settings.allowPrinting && key->tabBridge() != nullptr, {}};
    case MenuCommand::openBookmarksManager:
    case MenuCommand::toggleBookmarksBar:
    case MenuCommand::bookmarkThisTab:
    case MenuCommand::openBookmark:
    case MenuCommand::showFullHistory:
    case MenuCommand::openHistoryEntry:
      return {key && key->isNativeChrome(), {}};
    case MenuCommand::toggleFileDrawer:
      return {key && key->hasFileTransfer(), {}};
    case MenuCommand::editProfile:
      // Without a target the item is disabled and no title is returned, which leaves its text
      // unchanged.
      if (!context.targetProfile) return {false, {}};
      return {true, (context.targetIsManaged ? formatted("View “%@” Settings…", context.targetProfile->name)
                                             : formatted("Edit “%@”…", context.targetProfile->name))
                        .toStdString()};
    case MenuCommand::deleteProfile:
      if (!context.targetProfile) return {false, {}};
      // A managed profile can be viewed through the edit command but not deleted.
      return {!context.targetIsManaged, formatted("Delete “%@”…", context.targetProfile->name).toStdString()};
    case MenuCommand::newWindow:
    case MenuCommand::newPrivateWindow:
    case MenuCommand::openProfileWindow:
      return {context.ready, {}};
    // Commands not listed above stay enabled whatever the context, the edit commands among them;
    // those do nothing when no widget has the focus.
    default:
      return {true, {}};
  }
}

// ---- Building ----

std::shared_ptr<MainMenu> MainMenu::create(MainMenuHost& host, MainExecutor& executor) {
  auto menu = std::shared_ptr<MainMenu>(new MainMenu(host, executor));
  // Kept out of the constructor because build calls weak_from_this, which gives an empty pointer
  // until a shared_ptr owns the object; the refresh timer would then do nothing.
  menu->build();
  return menu;
}

MainMenu::MainMenu(MainMenuHost& host, MainExecutor& executor)
    : host_(host), executor_(executor), context_(std::make_unique<QObject>()) {}

MainMenu::~MainMenu() {
  // 0 stands for no timer started.
  if (graphicsMenuTimer_ != 0) executor_.cancelTimer(graphicsMenuTimer_);
  context_.reset();  // no connection runs during destruction
  // The bar goes while the menus it shows still exist, since menus_ is destroyed only after this
  // body.
  menuBar_.reset();
}

QAction* MainMenu::addCommand(QMenu& menu, const char* title, MenuCommand command) {
  QAction* action = menu.addAction(menuText(title));
  action->setProperty(kCommandProperty, int(command));
  action->setShortcut(menuKeyFor(command));
  // One action per command: adding a command again replaces the earlier pointer, as each history
  // rebuild does with showFullHistory.
  actions_[command] = action;
  // The connection belongs to both the action and context_, so it ends with whichever is destroyed
  // first, and the captured pointers are valid whenever it runs.
  QObject::connect(action, &QAction::triggered, context_.get(), [this, action, command] {
    if (isEditCommand(command)) return performEditCommand(command);
    if (command == MenuCommand::closeWindow) {
      // activeWindow is null when no window of this application is active, and the command then
      // does nothing.
      if (QWidget* window = QApplication::activeWindow()) window->close();
      return;
    }
    if (command == MenuCommand::minimize) {
      if (QWidget* window = QApplication::activeWindow()) window->showMinimized();
      return;
    }
    // The data is read when the item is triggered, not when the connection is made.
    host_.perform(command, action->data());
  });
  return action;
}

void MainMenu::performEditCommand(MenuCommand command) {
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return;
  const char* slot = nullptr;
  switch (command) {
    case MenuCommand::undo: slot = "undo"; break;
    case MenuCommand::redo: slot = "redo"; break;
    case MenuCommand::cut: slot = "cut"; break;
    case MenuCommand::copy: slot = "copy"; break;
    case MenuCommand::paste: slot = "paste"; break;
    // Called only for commands that isEditCommand accepts, so what remains here is selectAll.
    default: slot = "selectAll"; break;
  }
  // Text fields and editors have these slots; other widgets ignore the call.
  QMetaObject::invokeMethod(focus, slot);
}

void MainMenu::build() {
  menuBar_ = std::make_unique<QMenuBar>();
  // QMenuBar::addMenu does not take ownership of an existing menu, so menus_ holds it and the same
  // menu can appear in several bars. The returned reference stays valid as menus_ grows, because
  // the vector moves the pointers and not the menus.
  auto addMenu = [this](const QString& title) -> QMenu& {
    menus_.push_back(std::make_unique<QMenu>(title));
    QMenu* menu = menus_.back().get();
    menuBar_->addMenu(menu);
    QObject::connect(menu, &QMenu::aboutToShow, context_.get(), [this, menu] { menuWillOpen(menu); });
    QObject::connect(menu, &QMenu::aboutToHide, context_.get(), [this, menu] { menuDidClose(menu); });
    return *menu;
  };

  // The application menu carries the product's name: this desktop shows every menu's title.
  QMenu& application = addMenu("Halcyte");
  addCommand(application, "About Halcyte", MenuCommand::about);
  application.addSeparator();
  addCommand(application, "Settings...", MenuCommand::showSettings);
  application.addSeparator();
  addCommand(application, "Quit Halcyte", MenuCommand::quit);

  QMenu& file = addMenu(menuText("File"));
  addCommand(file, "New Window", MenuCommand::newWindow);
  addCommand(file, "New Private Window", MenuCommand::newPrivateWindow);
  profilesSubmenu_ = file.addMenu(menuText("New Window With Profile"));
  QMenu* profiles = profilesSubmenu_;
  // This submenu is not made by addMenu above, so it needs its own connection to be rebuilt on
  // opening.
  QObject::connect(profiles, &QMenu::aboutToShow, context_.get(), [this, profiles] { menuWillOpen(profiles); });
  file.addSeparator();
  addCommand(file, "Manage Profiles…", MenuCommand::manageProfiles);
  addCommand(file, "New Profile…", MenuCommand::newProfile);
  addCommand(file, "Edit Profile…", MenuCommand::editProfile);
  addCommand(file, "Delete Profile…", MenuCommand::deleteProfile);
  file.addSeparator();
  addCommand(file, "Open Trace…", MenuCommand::openTraceFile);
  file.addSeparator();
  addCommand(file, "Recreate Base Image…", MenuCommand::recreateBaseImage);
  file.addSeparator();
  addCommand(file, "Print…", MenuCommand::print);
  file.addSeparator();
  addCommand(file, "Close Window", MenuCommand::closeWindow);

  QMenu& edit = addMenu(menuText("Edit"));
  addCommand(edit, "Undo", MenuCommand::undo);
  addCommand(edit, "Redo", MenuCommand::redo);
  edit.addSeparator();
  addCommand(edit, "Cut", MenuCommand::cut);
  addCommand(edit, "Copy", MenuCommand::copy);
  addCommand(edit, "Paste", MenuCommand::paste);
  addCommand(edit, "Select All", MenuCommand::selectAll);

  QMenu& bookmarks = addMenu(menuText("Bookmarks"));
  // rebuildBookmarksMenu cuts the menu back to kBookmarksStaticItemCount entries, so adding or
  // removing a fixed item here means changing that constant too.
  addCommand(bookmarks, "Open Bookmarks Manager", MenuCommand::openBookmarksManager);
  addCommand(bookmarks, "Toggle Bookmarks Bar", MenuCommand::toggleBookmarksBar);
  addCommand(bookmarks, "Bookmark This Tab", MenuCommand::bookmarkThisTab);
  bookmarksMenu_ = &bookmarks;

  // Starts empty; rebuildHistoryMenu supplies all its items, "Show Full History" included.
  historyMenu_ = &addMenu(menuText("History"));

  QMenu& view = addMenu(menuText("View"));
  addCommand(view, "Toggle File Drawer", MenuCommand::toggleFileDrawer);
  view.addSeparator();
  addCommand(view, "VM Services", MenuCommand::showVsockDiagnostic);

  QMenu& window = addMenu(menuText("Window"));
  // Must stay the first and only fixed item, since rebuildWindowMenu removes everything after
  // index 0.
  addCommand(window, "Minimize", MenuCommand::minimize);
  windowMenu_ = &window;

  graphicsMenu_ = &addMenu("GPU");

  updateGraphicsMenu();
  // The timer holds the menu weakly. A strong pointer would keep it alive for good, as the timer
  // is cancelled only in the destructor.
  std::weak_ptr<MainMenu> weak = weak_from_this();
  graphicsMenuTimer_ = executor_.startRepeatingTimer(kGraphicsRefreshInterval, [weak] {
    if (auto self = weak.lock()) self->updateGraphicsMenu();
  });

  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // A change of focus can change the key session, on which most enabled states and the profile
    // titles depend.
    QObject::connect(application, &QGuiApplication::focusWindowChanged, context_.get(), [this] { validate(); });
  }
  validate();
}

namespace {
constexpr const char* kAttachedProperty = "halcyteMenuAttached";
}  // namespace

bool MainMenu::isAttached(const QWidget& window) { return window.property(kAttachedProperty).toBool(); }

// Gives a window its own bar filled with the shared menus. The actions are the same objects in
// every window, so one validation updates all bars. A second call for the same window does
// nothing.
void MainMenu::attachTo(QWidget& window) {
  if (isAttached(window)) return;
  auto* mainWindow = qobject_cast<QMainWindow*>(&window);
  QLayout* layout = mainWindow ? nullptr : window.layout();
  // Neither a main window nor a layout to hold the bar: the window is not marked, so a later call
  // can still attach once it has a layout.
  if (!mainWindow && !layout) return;
  window.setProperty(kAttachedProperty, true);
  auto* bar = new QMenuBar(&window);
  for (auto& menu : menus_) bar->addMenu(menu.get());
  if (mainWindow) {
    mainWindow->setMenuBar(bar);
  } else {
    layout->setMenuBar(bar);
    // A layout leaves its bar out of the window's width: a vertical one (the
    // setup window's, the picker's) is kept as wide as the bar's menus, so
    // none is folded behind the bar's overflow button, whatever the layout's
    // size constraint.
    auto* box = qobject_cast<QBoxLayout*>(layout);
    // The strut sets a minimum size across the box's direction, which is the width only when the
    // box is vertical.
    if (box && (box->direction() == QBoxLayout::TopToBottom || box->direction() == QBoxLayout::BottomToTop))
      box->addStrut(bar->sizeHint().width());
  }
}

QAction* MainMenu::action(MenuCommand command) const {
  auto it = actions_.find(command);
  // Null also for commands whose items are made outside addCommand, such as those of single
  // bookmarks.
  return it == actions_.end() ? nullptr : it->second;
}

QAction* MainMenu::graphicsMenuItem() const { return graphicsMenu_ ? graphicsMenu_->menuAction() : nullptr; }

// ---- Validation ----

MenuValidationContext MainMenu::validationContext() const {
  MenuValidationContext context;
  context.ready = host_.isReady();
  auto key = host_.keyWindowSession();
  // A raw pointer that does not keep the session alive: the context is meant for use at once, not
  // for storing.
  context.keyWindowSession = key.get();
  // Edit and delete aim at the key window's profile, and at the startup profile when there is no
  // key window or it has no profile.
  if (key && key->profile()) {
    context.targetProfile = key->profile();
  } else {
    context.targetProfile = host_.startupProfile();
  }
  if (context.targetProfile) context.targetIsManaged = host_.isManaged(context.targetProfile->id());
  return context;
}

void MainMenu::apply(QAction& action, const MenuValidationContext& context) {
  auto command = commandOf(action);
  if (!command) return;
  // The decision is made by a free function of command and context; this method only carries it
  // over to the action.
  auto state = validateMenuCommand(*command, context);
  action.setEnabled(state.enabled);
  if (state.title) action.setText(q(*state.title));
}

void MainMenu::validate() {
  auto context = validationContext();
  for (auto& [command, action] : actions_) apply(*action, context);
  // Bookmark, history and profile entries share one command among many items, so they are not in
  // actions_ and are reached through their menus. Fixed items met a second time get the same state
  // again.
  for (QMenu* menu : {profilesSubmenu_.data(), bookmarksMenu_.data(), historyMenu_.data()}) {
    if (!menu) continue;
    for (QAction* action : menu->actions()) apply(*action, context);
  }
}

void MainMenu::validate(QMenu& menu) {
  auto context = validationContext();
  for (QAction* action : menu.actions()) apply(*action, context);
}

bool MainMenu::trigger(MenuCommand command) {
  QAction* item = action(command);
  if (!item) return false;
  // Validated again right before use, because the stored state may date from before the last
  // change of window or readiness.
  apply(*item, validationContext());
  // QAction::trigger would silently ignore a disabled item; checking first lets the caller learn
  // that nothing ran.
  if (!item->isEnabled()) return false;
  item->trigger();
  return true;
}

bool MainMenu::replayShortcut(const std::string& name) {
  auto command = commandForReplayedShortcut(name);
  // A name without a command gives false, just like a command that is disabled at the moment.
  return command && trigger(*command);
}

// ---- Menu notifications ----

void MainMenu::menuWillOpen(QMenu* menu) {
  if (!menu) return;
  if (menu == graphicsMenu_) {
    // The order matters: updateGraphicsMenu leaves the items alone while the flag is set, so they
    // are rebuilt first and frozen afterwards.
    updateGraphicsMenu();
    graphicsMenuOpen_ = true;
    return;
  }
  if (menu == bookmarksMenu_) {
    // The cached bookmarks appear at once, and the fetch rebuilds the menu when its answer
    // arrives. Opening the menu thus does not wait for the guest.
    rebuildBookmarksMenu();
    refreshBookmarksFromGuest();
  } else if (menu == historyMenu_) {
    rebuildHistoryMenu();
    refreshHistoryFromGuest();
  } else if (menu == profilesSubmenu_) {
    rebuildProfilesSubmenu();
  } else if (menu == windowMenu_) {
    rebuildWindowMenu();
  }
  // Needed although some rebuilds validate by themselves: rebuildBookmarksMenu returns early
  // without a cached tree, and its fixed items still need their state.
  validate(*menu);
}

void MainMenu::menuDidClose(QMenu* menu) {
  if (!menu || menu != graphicsMenu_) return;
  // Cleared before the posted update runs, or that update would stop at the flag and keep the old
  // items.
  graphicsMenuOpen_ = false;
  // Rebuilt after the item the user chose (if any) has run: removing it now would delete it first.
  std::weak_ptr<MainMenu> weak = weak_from_this();
  executor_.post([weak] {
    if (auto self = weak.lock()) self->updateGraphicsMenu();
  });
}

void MainMenu::refreshBookmarksFromGuest() {
  auto session = host_.keyWindowSession();
  // Without a tab bridge there is nothing to ask, and the menu keeps what the cache gave it.
  if (!session || !session->tabBridge()) return;
  spawn(refillBookmarks(weak_from_this(), session));
}

void MainMenu::refreshHistoryFromGuest() {
  auto session = host_.keyWindowSession();
  if (!session || !session->tabBridge()) return;
  spawn(refillHistory(weak_from_this(), session));
}

// ---- GPU menu ----

void MainMenu::updateGraphicsMenu() {
  // Runs on each timer tick, on opening and after closing. The title and icon follow the target
  // session each time; the items are replaced only while the menu is closed.
  QMenu* menu = graphicsMenu_;
  if (!menu) return;
  std::vector<std::shared_ptr<BrowserSession>> visible;
  for (auto& session : host_.menuSessions()) {
    if (!session->closing() && session->window()->isVisible()) visible.push_back(session);
  }
  std::shared_ptr<BrowserSession> target = host_.keyWindowSession();
  // Without a key session the last visible one in the host's order stands for the title and the
  // status line.
  if (!target && !visible.empty()) target = visible.back();

  QString title = target ? q(target->rendererDisplayName()) : QString("GPU");
  menu->setTitle(title);
  QAction* item = menu->menuAction();
  item->setText(title);
  if (target && target->usesMetalRenderer()) {
    item->setIcon(MetalRendererBadge::image(18));
    item->setIconText(MetalRendererBadge::accessibleText());
  } else {
    item->setIcon(QIcon());
    item->setIconText(QString());
  }
  if (graphicsMenuOpen_) return;  // the items under the pointer stay as they are

  // clear deletes the actions this menu owns, so metalRendererItem_ is set again below.
  menu->clear();
  QAction* status = menu->addAction(target ? "Renderer: " + q(target->rendererDisplayName())
                                           : QString("No browser window active"));
  status->setEnabled(false);
  menu->addSeparator();
  // Not made by addCommand, so it is absent from actions_ and validate does not touch it: its
  // enabled state comes from the host's answer here.
  QAction* metal = menu->addAction("Use OpenGL Renderer");
  metal->setProperty(kCommandProperty, int(MenuCommand::toggleMetalRenderer));
  metal->setCheckable(true);
  bool available = host_.metalRendererAvailable();
  metal->setEnabled(available);
  // Shown unchecked when the renderer is unavailable, even if the setting is on.
  metal->setChecked(available && host_.metalRendererEnabled());
  metal->setToolTip(available ? "Applies to new browser windows."
                              : "Needs a GPU renderer on this computer (virglrenderer); none was found.");
  QObject::connect(metal, &QAction::triggered, context_.get(),
                   [this] { host_.perform(MenuCommand::toggleMetalRenderer, {}); });
  metalRendererItem_ = metal;
  // With a single visible window the status line already says it all. The lines per window are for
  // reading only and stay disabled.
  if (visible.size() > 1) {
    menu->addSeparator();
    for (auto& session : visible) {
      QString name = session->profile() ? q(session->profile()->name) : session->window()->windowTitle();
      menu->addAction(name + ": " + q(session->rendererDisplayName()))->setEnabled(false);
    }
  }
}

// ---- Profiles submenu ----

void MainMenu::rebuildProfilesSubmenu() {
  QMenu* menu = profilesSubmenu_;
  if (!menu) return;
  menu->clear();
  for (auto& entry : host_.profileMenuEntries(std::nullopt)) {
    // "Show" takes both an open window and a persistent profile. A profile that has a window but
    // is not persistent still reads "New".
    const char* format = entry.hasOpenWindow && entry.isPersistent ? "Show %@ Window" : "New %@ Window";
    QAction* item = menu->addAction(formatted(format, entry.name));
    item->setProperty(kCommandProperty, int(MenuCommand::openProfileWindow));
    // The host receives this id through perform and has to find the profile by it; the title is
    // for display only.
    item->setData(QVariant::fromValue(QUuid::fromString(q(entry.id.string()))));
    // The pixel ratio lets the 12-pixel dot be drawn at the screen's real resolution.
    item->setIcon(QIcon(ProfileSwatch::dotImage(entry.color, 12, qApp->devicePixelRatio(), menu->palette())));
    QObject::connect(item, &QAction::triggered, context_.get(),
                     [this, item] { host_.perform(MenuCommand::openProfileWindow, item->data()); });
  }
}

// ---- Bookmarks ----

void MainMenu::addBookmarkItem(QMenu& menu, const TabBridge::BookmarkNode& node) {
  // A node with a URL is a bookmark, one without is a folder whose children are added by
  // recursion.
  if (node.url) {
    // A bookmark without a name shows its address shortened; the tooltip and the data keep the
    // full one.
    QString title = node.name.empty() ? q(TabBridge::truncatedMenuTitle(*node.url)) : q(node.name);
    QAction* item = menu.addAction(title);
    item->setProperty(kCommandProperty, int(MenuCommand::openBookmark));
    item->setData(q(*node.url));
    item->setToolTip(q(*node.url));
    QObject::connect(item, &QAction::triggered, context_.get(),
                     [this, item] { host_.perform(MenuCommand::openBookmark, item->data()); });
    return;
  }
  QMenu* folder = menu.addMenu(node.name.empty() ? menuText("Untitled Folder") : q(node.name));
  if (node.children.empty()) {
    // A disabled placeholder, so that an empty folder still opens to something.
    folder->addAction(menuText("(Empty)"))->setEnabled(false);
    return;
  }
  for (auto& child : node.children) addBookmarkItem(*folder, child);
}

void MainMenu::rebuildBookmarksMenu() {
  QMenu* menu = bookmarksMenu_;
  if (!menu) return;
  // Items go from the end until only the fixed ones are left. removeAction shortens the list at
  // once, so the loop advances although the deletion itself is deferred.
  while (menu->actions().size() > kBookmarksStaticItemCount) {
    QAction* last = menu->actions().back();
    menu->removeAction(last);
    if (last->parent() == menu) last->deleteLater();  // may be the item being triggered
  }
  auto key = host_.keyWindowSession();
  // The removal above has already run, so a window without cached bookmarks does not keep showing
  // those of the previous one.
  if (!key || !key->cachedBookmarkTree) return;
  const auto& tree = *key->cachedBookmarkTree;
  if (tree.bookmarkBar.empty() && tree.other.empty()) return;
  menu->addSeparator();
  for (auto& node : tree.bookmarkBar) addBookmarkItem(*menu, node);
  // The bar's nodes stand directly in the menu, all others in a submenu that appears only when it
  // has content.
  if (!tree.other.empty()) {
    QMenu* other = menu->addMenu(menuText("Other Bookmarks"));
    for (auto& node : tree.other) addBookmarkItem(*other, node);
  }
  // A rebuild can also come from refillBookmarks, outside menuWillOpen, so the new items are
  // validated here too.
  validate(*menu);
}

// ---- History ----

void MainMenu::addHistoryItem(QMenu& menu, const TabBridge::HistoryEntry& entry) {
  QString title = entry.title.empty() ? q(TabBridge::truncatedMenuTitle(entry.url)) : q(entry.title);
  QAction* item = menu.addAction(title);
  item->setProperty(kCommandProperty, int(MenuCommand::openHistoryEntry));
  item->setData(q(entry.url));
  item->setToolTip(q(entry.url));
  QObject::connect(item, &QAction::triggered, context_.get(),
                   [this, item] { host_.perform(MenuCommand::openHistoryEntry, item->data()); });
}

void MainMenu::rebuildHistoryMenu() {
  QMenu* menu = historyMenu_;
  if (!menu) return;
  // actions() returns a copy of the list, so removing items while looping over it does not disturb
  // the loop.
  for (QAction* action : menu->actions()) {
    menu->removeAction(action);
    if (action->parent() == menu) action->deleteLater();
  }
  // Done before the deferred deletion takes effect; otherwise validate and trigger would follow a
  // dangling pointer. addCommand enters the new action below.
  actions_.erase(MenuCommand::showFullHistory);
  auto key = host_.keyWindowSession();
  if (key && key->cachedHistory) {
    const auto& lists = *key->cachedHistory;
    if (!lists.recentlyClosed.empty()) {
      menu->addSection(menuText("Recently Closed"));
      for (auto& entry : lists.recentlyClosed) addHistoryItem(*menu, entry);
    }
    if (!lists.recentlyVisited.empty()) {
      menu->addSection(menuText("Recently Visited"));
      for (auto& entry : lists.recentlyVisited) addHistoryItem(*menu, entry);
    }
    // With both lists empty "Show Full History" stands alone, without a line above it.
    if (!lists.recentlyClosed.empty() || !lists.recentlyVisited.empty()) menu->addSeparator();
  }
  addCommand(*menu, "Show Full History", MenuCommand::showFullHistory);
  validate(*menu);
}

// ---- Window list ----

void MainMenu::rebuildWindowMenu() {
  QMenu* menu = windowMenu_;
  if (!menu) return;
  auto items = menu->actions();
  for (int i = 1; i < items.size(); ++i) {  // the first item is Minimize
    // Starting at index 1 also removes the separator that the previous rebuild put after Minimize.
    menu->removeAction(items[i]);
    if (items[i]->parent() == menu) items[i]->deleteLater();
  }
  std::vector<QWidget*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // Keeps windows a user can name and switch to: menus and popups are top-level widgets for Qt
    // as well, and a window without a title would give a blank entry.
    if (widget->isWindow() && widget->isVisible() && !widget->windowTitle().isEmpty() &&
        !qobject_cast<QMenu*>(widget) && !(widget->windowFlags() & Qt::Popup))
      windows.push_back(widget);
  }
  if (windows.empty()) return;
  menu->addSeparator();
  QWidget* active = QApplication::activeWindow();
  for (QWidget* window : windows) {
    QAction* item = menu->addAction(window->windowTitle());
    item->setCheckable(true);
    item->setChecked(window == active);
    // The window may be destroyed between this rebuild and the click; the QPointer then turns null
    // and the click does nothing.
    QPointer<QWidget> target = window;
    QObject::connect(item, &QAction::triggered, context_.get(), [target] {
      if (!target) return;
      // A minimised window has to be restored first, since raising it does not bring it back.
      if (target->isMinimized()) target->showNormal();
      target->raise();
      target->activateWindow();
    });
  }
}

// ---- Dump ----

std::string MainMenu::dump(const QMenu& menu, int depth) {
  // Writes one line per item, indented by two spaces per level, with the shortcut in angle
  // brackets and then [off] and [x] for disabled and checked items. A submenu follows its item one
  // level deeper.
  std::ostringstream out;
  std::string indent(std::size_t(depth) * 2, ' ');
  for (QAction* action : menu.actions()) {
    out << indent;
    if (action->isSeparator()) {
      // addSection makes a separator with text, so "Recently Closed" at depth 1 is written as "
      // == Recently Closed ==", and a plain separator as dashes.
      out << (action->text().isEmpty() ? std::string("----") : "== " + action->text().toStdString() + " ==") << "\n";
      continue;
    }
    out << action->text().toStdString();
    if (!action->shortcut().isEmpty()) out << "  <" << action->shortcut().toString().toStdString() << ">";
    if (!action->isEnabled()) out << "  [off]";
    if (action->isChecked()) out << "  [x]";
    out << "\n";
    if (action->menu()) out << dump(*action->menu(), depth + 1);
  }
  return out.str();
}

std::string MainMenu::dump() const {
  std::ostringstream out;
  // Lists the menus in the order build made them, with their items as they stand: nothing is
  // rebuilt or validated first, so the changing parts date from the last rebuild.
  for (auto& menu : menus_) {
    out << "[" << menu->title().toStdString() << "]\n" << dump(*menu, 1);
  }
  return out.str();
}

}  // namespace halcyte
