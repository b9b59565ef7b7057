/*
 * Reduces a Qt key event to a plain KeyDown and decides who gets the press: the host chrome, the
 * main menu or normal dispatch. keyDownOf() does the reading and routeKeyDown() the deciding, so
 * the decision can be tested without Qt. The decision rests on two key tables and modifiersFit();
 * the menu chord table serves lookups by name and plays no part in it. The tables are built once
 * and never change.
 */
#include "halcyte/session/session_shortcuts.h"

#include <QString>

namespace halcyte::session_shortcuts {

const std::set<std::string>& nativeChromeShortcutKeys() {
  static const std::set<std::string> keys = {"t", "w", "l", "r", "h", "[", "]", "{", "}",
                                             "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  return keys;
}

const std::set<std::string>& nativeChromeGuestEditingKeys() {
  static const std::set<std::string> keys = {"c", "v", "x", "a", "z", "=", "-", "+", "0", "f", "g"};
  return keys;
}

const std::vector<MenuChord>& nativeMenuShortcutChords() {
  static const std::vector<MenuChord> chords = {
      {"n", "n", command},
      {"private-window", "n", command | shift},
      {"o", "o", command},
      {"app-settings", ",", command},
      {"minimize", "m", command},
      {"hide-others", "h", command | option},
      {"quit", "q", command},
      {"bookmarks-manager", "b", command | option},
  };
  return chords;
}

// Null for an unknown name. The result points into the static table, so it stays valid and is not
// the caller's to free.
const MenuChord* menuChordNamed(const std::string& name) {
  for (auto& chord : nativeMenuShortcutChords()) {
    if (chord.name == name) return &chord;
  }
  return nullptr;
}

// Compares whole flag sets, so one extra modifier spoils the fit: Command-Shift-5 fails. It does
// not check that the key is a chrome key; routeKeyDown() asks the table first.
bool modifiersFit(const std::string& characters, std::uint32_t m) {
  if (characters == "h") return m == command || m == (command | shift) || m == (command | option);
  if (characters == "{" || characters == "}") return m == command || m == (command | shift);
  return m == command;
}

KeyDownRoute routeKeyDown(const KeyDown& key) {
  const std::uint32_t m = key.modifiers;
  if (!(m & command)) return KeyDownRoute::passOn;
  if (key.characters.empty() && !key.functionKey) return KeyDownRoute::passOn;
  if (m & control) return KeyDownRoute::passOn;
  if (key.functionKey) return KeyDownRoute::passOn;
  const std::string& c = key.characters;
  if (c == "\x7f" || c == "\r" || c == "\t" || c == "\x1b") return KeyDownRoute::passOn;
  // A chrome key with other modifiers falls through: Command-Shift-T ends at the last line and is
  // offered to the menu.
  if (nativeChromeShortcutKeys().count(c) && modifiersFit(c, m)) return KeyDownRoute::perform;
  if (nativeChromeGuestEditingKeys().count(c)) {
    if (m == command || m == (command | shift))
      return key.textFieldHasKeyboard ? KeyDownRoute::menuElsePassOn : KeyDownRoute::passOn;
    return KeyDownRoute::menuAndConsume;
  }
  if ((m == (command | shift) && c == "b") || (m == command && c == "d")) return KeyDownRoute::passOn;
  return KeyDownRoute::menuAndConsume;
}

std::uint32_t modifierFlags(Qt::KeyboardModifiers modifiers) {
  std::uint32_t flags = 0;
  if (modifiers & Qt::ShiftModifier) flags |= shift;
  if (modifiers & Qt::ControlModifier) flags |= control;
  if (modifiers & Qt::AltModifier) flags |= option;
  if (modifiers & Qt::MetaModifier) flags |= command;
  return flags;
}

bool isModifierKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
      return true;
    default:
      return false;
  }
}

KeyDown keyDownOf(const QKeyEvent& event, bool textFieldHasKeyboard) {
  KeyDown key;
  key.modifiers = modifierFlags(event.modifiers());
  key.textFieldHasKeyboard = textFieldHasKeyboard;
  const int code = event.key();
  // These keys lie in Qt's special range too, so they must get their characters before the range
  // test below marks them as function keys.
  switch (code) {
    case Qt::Key_Escape: key.characters = "\x1b"; return key;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: key.characters = "\t"; return key;
    case Qt::Key_Return:
    case Qt::Key_Enter: key.characters = "\r"; return key;
    case Qt::Key_Backspace: key.characters = "\x7f"; return key;
    default: break;
  }
  if (isModifierKey(code) || code == 0 || code == Qt::Key_unknown) return key;  // no characters
  if (code >= Qt::Key_Escape) {  // Qt's range of special keys
    key.functionKey = true;
    return key;
  }
  // Qt names a printable key by its (upper-case) character.
  const char32_t scalar = char32_t(code);
  // The result is UTF-8: Key_T (0x54) gives "t", and a Cyrillic letter gives two bytes, which
  // match no table entry.
  key.characters = QString::fromUcs4(&scalar, 1).toLower().toStdString();
  return key;
}

}  // namespace halcyte::session_shortcuts
