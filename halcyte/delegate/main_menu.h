#pragma once

// The application's menu bar: the application menu, File, Edit, Bookmarks,
// History, View, Window and GPU, built once in code. One validator decides
// which items are enabled and retitles the profile items; it runs when a
// menu is about to show, when the focus window changes and when the host
// says the phase or the session list changed. Four menus change at run time:
// the profiles submenu, Bookmarks and History (from the key window's cache
// at once, refilled in place when the guest answers) and the GPU menu
// (refreshed every second; its items are not rebuilt while it is open).
//
// The menus are shared: every window the user can reach with no browser
// window up (the setup window, the launch picker) and every browser window
// gets a bar of its own holding the same menus (attachTo), and menuBar() is
// the application's own bar. Main sequence only.

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QVariant>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/profiles/profile.h"
#include "halcyte/chrome/profile_menu_entry.h"
#include "halcyte/delegate/menu_commands.h"
#include "halcyte/session/browser_session.h"

class QMenuBar;
class QObject;
class QPixmap;

namespace halcyte {

// What the validator looks at.
struct MenuValidationContext {
  bool ready = false;  // the application's phase is ready
  const BrowserSession* keyWindowSession = nullptr;
  // The key window's profile, else the start-up profile; none: neither.
  std::optional<Profile> targetProfile;
  bool targetIsManaged = false;
};

struct MenuItemState {
  bool enabled = true;
  std::optional<std::string> title;  // none: the title stays as it is
};

// The validation rule of one command.
MenuItemState validateMenuCommand(MenuCommand command, const MenuValidationContext& context);

// What the menus need of the application.
class MainMenuHost {
 public:
  virtual ~MainMenuHost() = default;
  virtual bool isReady() const = 0;
  // The open browser windows in opening order.
  virtual std::vector<std::shared_ptr<BrowserSession>> menuSessions() const = 0;
  virtual std::shared_ptr<BrowserSession> keyWindowSession() const = 0;
  virtual std::vector<ProfileMenuEntry> profileMenuEntries(std::optional<UUID> current) const = 0;
  virtual std::optional<Profile> startupProfile() const = 0;
  virtual bool isManaged(const UUID& id) const = 0;
  // The host has a paravirtual GPU renderer at all.
  virtual bool metalRendererAvailable() const = 0;
  virtual bool metalRendererEnabled() const = 0;
  // Runs a command; `representedObject` is the item's (a QUuid for a
  // profile item, a QString URL for a bookmark or history item).
  virtual void perform(MenuCommand command, const QVariant& representedObject) = 0;
};

class MainMenu : public std::enable_shared_from_this<MainMenu> {
 public:
  static constexpr MainExecutor::Duration kGraphicsRefreshInterval = std::chrono::seconds(1);
  static constexpr int kBookmarksStaticItemCount = 3;

  // Builds the menus, fills the GPU menu once and starts its refresh timer.
  // `host` must outlive the menu.
  static std::shared_ptr<MainMenu> create(MainMenuHost& host, MainExecutor& executor);
  ~MainMenu();
  MainMenu(const MainMenu&) = delete;
  MainMenu& operator=(const MainMenu&) = delete;

  QMenuBar* menuBar() const { return menuBar_.get(); }
  // Gives `window` a bar of these menus (once per window): a main window's
  // own bar, else the bar of its top-level layout, above the layout's items
  // (a vertical layout then at least as wide as the bar's menus). A plain
  // window without a layout gets none.
  void attachTo(QWidget& window);
  static bool isAttached(const QWidget& window);

  // Enables and retitles every item (or the items of one menu).
  void validate();
  void validate(QMenu& menu);

  void updateGraphicsMenu();
  void rebuildProfilesSubmenu();
  void rebuildBookmarksMenu();
  void rebuildHistoryMenu();
  // Runs a guest shortcut as its menu command; false when the name is none
  // of the replayed ones or the item is disabled.
  bool replayShortcut(const std::string& name);
  // Validates the command's item and triggers it when enabled.
  bool trigger(MenuCommand command);

  // What a menu does when it is about to show and after it hid (Qt's
  // aboutToShow and aboutToHide), callable directly by tests.
  void menuWillOpen(QMenu* menu);
  void menuDidClose(QMenu* menu);

  QAction* action(MenuCommand command) const;
  QMenu* profilesSubmenu() const { return profilesSubmenu_; }
  QMenu* bookmarksMenu() const { return bookmarksMenu_; }
  QMenu* historyMenu() const { return historyMenu_; }
  QMenu* graphicsMenu() const { return graphicsMenu_; }
  QMenu* windowMenu() const { return windowMenu_; }
  QAction* graphicsMenuItem() const;
  bool graphicsMenuOpen() const { return graphicsMenuOpen_; }

  // The whole tree as text, one item a line: title, key, [off] when
  // disabled, [x] when checked; submenus indented. For tests and debugging.
  std::string dump() const;
  static std::string dump(const QMenu& menu, int depth = 0);


 private:
  MainMenu(MainMenuHost& host, MainExecutor& executor);
  void build();
  QAction* addCommand(QMenu& menu, const char* title, MenuCommand command);
  void addBookmarkItem(QMenu& menu, const TabBridge::BookmarkNode& node);
  void addHistoryItem(QMenu& menu, const TabBridge::HistoryEntry& entry);
  void rebuildWindowMenu();
  void refreshBookmarksFromGuest();
  void refreshHistoryFromGuest();
  MenuValidationContext validationContext() const;
  void apply(QAction& action, const MenuValidationContext& context);
  void performEditCommand(MenuCommand command);

  MainMenuHost& host_;
  MainExecutor& executor_;
  std::unique_ptr<QMenuBar> menuBar_;
  // The top-level menus, owned here; the bars only show them.
  std::vector<std::unique_ptr<QMenu>> menus_;
  std::map<MenuCommand, QAction*> actions_;
  QPointer<QMenu> profilesSubmenu_;
  QPointer<QMenu> bookmarksMenu_;
  QPointer<QMenu> historyMenu_;
  QPointer<QMenu> graphicsMenu_;
  QPointer<QMenu> windowMenu_;
  QPointer<QAction> metalRendererItem_;
  bool graphicsMenuOpen_ = false;
  MainExecutor::TimerId graphicsMenuTimer_ = 0;
  std::unique_ptr<QObject> context_;  // receiver of the Qt connections
};

}  // namespace halcyte
