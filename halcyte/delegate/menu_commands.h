#pragma once

// The commands of the main menu, the host key of each (one table), and the
// guest shortcuts that a browser window replays as menu commands.
//
// The guest browser uses Ctrl+N, Ctrl+W, Ctrl+Q and Ctrl+Shift+… itself, so
// the host menu's shortcuts are on the Super (Meta) key: Meta, Meta+Shift
// and Meta+Alt. Nothing the guest browser binds is taken.

#include <QKeySequence>
#include <optional>
#include <string_view>
#include <vector>

namespace halcyte {

enum class MenuCommand {
  // application menu
  about,
  showSettings,
  quit,
  // File
  newWindow,
  newPrivateWindow,
  openProfileWindow,  // an item of the profiles submenu
  manageProfiles,
  newProfile,
  editProfile,
  deleteProfile,
  openTraceFile,
  recreateBaseImage,
  print,
  closeWindow,
  // Edit
  undo,
  redo,
  cut,
  copy,
  paste,
  selectAll,
  // Bookmarks and History
  openBookmarksManager,
  toggleBookmarksBar,
  bookmarkThisTab,
  openBookmark,  // an item of the Bookmarks menu
  openHistoryEntry,  // an item of the History menu
  showFullHistory,
  // View
  toggleFileDrawer,
  showVsockDiagnostic,
  // Window
  minimize,
  // GPU
  toggleMetalRenderer,
};

struct MenuKey {
  MenuCommand command;
  QKeySequence keys;
  // The name a guest browser reports for this shortcut; none: not replayed.
  std::optional<std::string_view> replayName;
};

// The one table of the menu's keys.
const std::vector<MenuKey>& menuKeys();
// The key of `command`; empty when it has none.
QKeySequence menuKeyFor(MenuCommand command);
// The command a replayed guest shortcut stands for; none for an unknown
// name and for "hide-others" (hiding applications means nothing here).
std::optional<MenuCommand> commandForReplayedShortcut(std::string_view name);

}  // namespace halcyte
