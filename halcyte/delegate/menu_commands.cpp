/*
 * Keeps one static table that ties a menu command to its host key and, in some rows, to a shortcut
 * name, and searches it in both directions. menuKeyFor goes from command to key and
 * commandForReplayedShortcut from name to command. Both scan from the top and stop at the first
 * match, so a second row for the same command or name would never be found.
 */
#include "halcyte/delegate/menu_commands.h"

namespace halcyte {

const std::vector<MenuKey>& menuKeys() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for callers.
  static const std::vector<MenuKey> table = {
      {MenuCommand::showSettings, QKeySequence(Qt::META | Qt::Key_Comma), "app-settings"},
      {MenuCommand::quit, QKeySequence(Qt::META | Qt::Key_Q), "quit"},
      {MenuCommand::newWindow, QKeySequence(Qt::META | Qt::Key_N), "n"},
      {MenuCommand::newPrivateWindow, QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_N), "private-window"},
      {MenuCommand::openTraceFile, QKeySequence(Qt::META | Qt::Key_O), "o"},
      {MenuCommand::print, QKeySequence(Qt::META | Qt::Key_P), std::nullopt},
      {MenuCommand::closeWindow, QKeySequence(Qt::META | Qt::Key_W), std::nullopt},
      {MenuCommand::undo, QKeySequence(Qt::META | Qt::Key_Z), std::nullopt},
      {MenuCommand::redo, QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_Z), std::nullopt},
      {MenuCommand::cut, QKeySequence(Qt::META | Qt::Key_X), std::nullopt},
      {MenuCommand::copy, QKeySequence(Qt::META | Qt::Key_C), std::nullopt},
      {MenuCommand::paste, QKeySequence(Qt::META | Qt::Key_V), std::nullopt},
      {MenuCommand::selectAll, QKeySequence(Qt::META | Qt::Key_A), std::nullopt},
      {MenuCommand::openBookmarksManager, QKeySequence(Qt::META | Qt::ALT | Qt::Key_B), "bookmarks-manager"},
      {MenuCommand::toggleBookmarksBar, QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_B), std::nullopt},
      {MenuCommand::bookmarkThisTab, QKeySequence(Qt::META | Qt::Key_D), std::nullopt},
      {MenuCommand::showFullHistory, QKeySequence(Qt::META | Qt::Key_Y), std::nullopt},
      {MenuCommand::minimize, QKeySequence(Qt::META | Qt::Key_M), "minimize"},
  };
  return table;
}

QKeySequence menuKeyFor(MenuCommand command) {
  for (auto& key : menuKeys()) {
    if (key.command == command) return key.keys;
  }
  // Commands without a row, such as about or openBookmark, end here.
  return {};
}

std::optional<MenuCommand> commandForReplayedShortcut(std::string_view name) {
  for (auto& key : menuKeys()) {
    // Rows such as print carry no name, so the optional is tested before it is dereferenced. The
    // comparison is exact: "n" gives newWindow, "N" gives nothing.
    if (key.replayName && *key.replayName == name) return key.command;
  }
  return std::nullopt;
}

}  // namespace halcyte
