#pragma once

// The browser shortcuts of a window with native chrome: which keys the host
// chrome performs itself, which stay with the guest browser unless a host
// text field has the keyboard, and which guest shortcut names stand for a
// main-menu key. The "Command" modifier of these tables is the host
// shortcut modifier, Super (Qt's Meta), as the main menu's keys are.
//
// routeKeyDown() is the key-down decision of the session window's monitor
// for one key press, without Qt; keyDownOf() reads a Qt key event into it.

#include <QKeyEvent>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halcyte::session_shortcuts {

// Modifier flags, one bit each.
enum Modifier : std::uint32_t {
  shift = 0x20000,
  control = 0x40000,
  option = 0x80000,  // Alt
  command = 0x100000,  // Super
};

// The keys the host chrome performs: t, w, l, r, h, [, ], {, } and 1 to 9.
const std::set<std::string>& nativeChromeShortcutKeys();
// c, v, x, a, z, =, -, +, 0, f and g: with Command they reach the guest
// browser while no host text field has the keyboard.
const std::set<std::string>& nativeChromeGuestEditingKeys();

// A guest shortcut name and the main-menu key it stands for.
struct MenuChord {
  std::string name;
  std::string characters;
  std::uint32_t modifiers = 0;
};
const std::vector<MenuChord>& nativeMenuShortcutChords();
const MenuChord* menuChordNamed(const std::string& name);

// One key press as the routing sees it.
struct KeyDown {
  std::uint32_t modifiers = 0;  // the flags above
  // The key's characters ignoring modifiers, lower-cased (Shift still
  // shapes them: Command-Shift-[ gives "{"); empty for a key without any.
  std::string characters;
  // The key is an arrow, function, page or other special key.
  bool functionKey = false;
  // A host text field (the address field being edited) has the keyboard.
  bool textFieldHasKeyboard = false;
};

enum class KeyDownRoute {
  passOn,           // normal dispatch: the focused view (the guest, or a host field)
  perform,          // consumed; the host chrome performs the key
  menuElsePassOn,   // the main menu performs it if it can, else normal dispatch
  menuAndConsume,   // offered to the main menu and consumed either way
};

// The routing of a key press aimed at the session window.
KeyDownRoute routeKeyDown(const KeyDown& key);

// Whether `modifiers` fit a key of the chrome's shortcut set.
bool modifiersFit(const std::string& characters, std::uint32_t modifiers);

// The modifier flags of Qt modifiers (keypad and group switch dropped).
std::uint32_t modifierFlags(Qt::KeyboardModifiers modifiers);
// A Qt key press as the routing sees it.
KeyDown keyDownOf(const QKeyEvent& event, bool textFieldHasKeyboard);
// A key event of a modifier key itself (Shift, Ctrl, Alt, Super, AltGr, Caps Lock).
bool isModifierKey(int qtKey);

}  // namespace halcyte::session_shortcuts
