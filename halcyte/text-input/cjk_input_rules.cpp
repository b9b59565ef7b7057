/*
 * Translates Qt key and input-method events into JSON messages for the guest. Key events pass
 * through keyInfo(), which names the key or drops it, then keyMessage() and, for presses,
 * addModifiers(). Input-method events go through inputMethod(), which also maintains the one piece
 * of state, the current composition. Nothing is sent from here: the caller gets the messages in
 * the order they must go out.
 */
#include "halcyte/text-input/cjk_input_rules.h"

#include <QList>

namespace halcyte {
namespace {

struct NamedKey {
  int key;
  const char* name;
  const char* code;
  int vk;
};

// The named keys; Return and the keypad's Enter are both Enter.
constexpr NamedKey kNamedKeys[] = {
    {Qt::Key_Return, "Enter", "Enter", 13},         {Qt::Key_Enter, "Enter", "Enter", 13},
    {Qt::Key_Tab, "Tab", "Tab", 9},                 {Qt::Key_Backtab, "Tab", "Tab", 9},
    {Qt::Key_Space, " ", "Space", 32},              {Qt::Key_Backspace, "Backspace", "Backspace", 8},
    {Qt::Key_Escape, "Escape", "Escape", 27},       {Qt::Key_Home, "Home", "Home", 36},
    {Qt::Key_PageUp, "PageUp", "PageUp", 33},       {Qt::Key_Delete, "Delete", "Delete", 46},
    {Qt::Key_End, "End", "End", 35},                {Qt::Key_PageDown, "PageDown", "PageDown", 34},
    {Qt::Key_Left, "ArrowLeft", "ArrowLeft", 37},   {Qt::Key_Right, "ArrowRight", "ArrowRight", 39},
    {Qt::Key_Down, "ArrowDown", "ArrowDown", 40},   {Qt::Key_Up, "ArrowUp", "ArrowUp", 38},
};

void addModifiers(nlohmann::json& message, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::ShiftModifier) message["shift"] = "1";
  if (modifiers & Qt::ControlModifier) message["ctrl"] = "1";
  if (modifiers & Qt::AltModifier) message["alt"] = "1";
  if (modifiers & Qt::MetaModifier) message["meta"] = "1";
}

// vk is written as a decimal string, like the "1" of the modifiers, so that every member of a
// message is a string.
nlohmann::json keyMessage(const char* type, const CJKInputRules::KeyInfo& info) {
  return {{"type", type}, {"key", info.key}, {"code", info.code}, {"vk", std::to_string(info.vk)}};
}

}  // namespace

// The table comes first, as Space, Return and the like would otherwise miss their names. Key_A
// (0x41) is not in it and gives "a", "KeyA" and 65.
std::optional<CJKInputRules::KeyInfo> CJKInputRules::keyInfo(int key, const QString& text) {
  for (const auto& named : kNamedKeys) {
    if (named.key == key) return KeyInfo{named.name, named.code, named.vk};
  }
  // The character without modifiers: Qt's key codes of printable Latin-1
  // keys are their upper-case characters.
  QString plain;
  if (key > 0x20 && key <= 0xFF && key != 0x7F) {
    plain = QString(QChar(key)).toLower();
  } else if (!text.isEmpty() && !text.at(0).isNull() && text.at(0).category() != QChar::Other_Control) {
    // For keys beyond Latin-1 the typed text stands in. Modifier and function keys have large
    // codes and usually no text, so they end up with no information; control characters are
    // refused as well.
    plain = text.toLower();
  }
  if (plain.isEmpty()) return std::nullopt;
  QString upper = plain.toUpper();
  int vk = upper.isEmpty() ? 0 : static_cast<int>(upper.toUcs4().value(0));
  return KeyInfo{plain.toStdString(), "Key" + upper.toStdString(), vk};
}

CJKInputRules::Messages CJKInputRules::keyPressed(const KeyEvent& event) const {
  auto info = keyInfo(event.key, event.text);
  if (!info) return {};
  Messages out;
  auto raw = keyMessage("rawKeyDown", *info);
  addModifiers(raw, event.modifiers);
  out.push_back(raw);
  // The text keeps the modifiers that key leaves out: Shift+A sends key "a" with text "A". Control
  // characters such as "\r" pass too, while an arrow key has no text and stops at rawKeyDown.
  if (event.text.size() == 1 && event.text.at(0).unicode() < 0x80) {
    auto character = keyMessage("char", *info);
    character["text"] = event.text.toStdString();
    addModifiers(character, event.modifiers);
    out.push_back(character);
  }
  return out;
}

CJKInputRules::Messages CJKInputRules::keyReleased(const KeyEvent& event) const {
  auto info = keyInfo(event.key, event.text);
  if (!info) return {};
  return {keyMessage("keyUp", *info)};
}

CJKInputRules::Messages CJKInputRules::inputMethod(const QString& preedit, const QString& commit) {
  Messages out;
  // The commit ends the old composition before the preedit starts a new one, so commit "に" with
  // preedit "h" sends commit, then compose, and leaves "h" as the composition.
  if (!commit.isEmpty()) {
    composition_.reset();
    out.push_back({{"type", "commit"}, {"text", commit.toStdString()}});
  }
  if (!preedit.isEmpty()) {
    composition_ = preedit;
    out.push_back({{"type", "compose"}, {"text", preedit.toStdString()}});
  } else {
    composition_.reset();  // a cleared composition sends nothing
  }
  return out;
}

}  // namespace halcyte
