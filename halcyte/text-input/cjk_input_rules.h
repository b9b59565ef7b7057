#pragma once

// What the CJK text-input view sends to the guest's input agent, without a
// display: the key table and the message rules.
//   preedit (composition) text   -> {"type":"compose","text":…} (not when empty)
//   commit string                -> {"type":"commit","text":…}
//   a press the input method did not consume
//                                -> {"type":"rawKeyDown","key","code","vk",modifiers}
//                                   then {"type":"char",…,"text":c} when the
//                                   press carries exactly one ASCII character
//   every release                -> {"type":"keyUp","key","code","vk"}
// Modifier members "shift", "ctrl", "alt" and "meta" are "1" while held, on
// presses only. Keys without key information send nothing.

#include <QString>
#include <Qt>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace halcyte {

class CJKInputRules {
 public:
  struct KeyInfo {
    std::string key;
    std::string code;
    int vk = 0;
    bool operator==(const KeyInfo&) const = default;
  };
  struct KeyEvent {
    int key = 0;                  // Qt::Key
    QString text;                 // the event's text, with modifiers
    Qt::KeyboardModifiers modifiers;
  };
  using Messages = std::vector<nlohmann::json>;

  // "key", "code" and "vk" of a key: the table's named keys, else the key's
  // character without modifiers ("a", "KeyA", 65); none for keys with no
  // character (modifier keys, function keys).
  static std::optional<KeyInfo> keyInfo(int key, const QString& text);

  Messages keyPressed(const KeyEvent& event) const;
  Messages keyReleased(const KeyEvent& event) const;
  // One input-method event: its commit string, then its preedit text.
  Messages inputMethod(const QString& preedit, const QString& commit);

  bool hasComposition() const { return composition_.has_value(); }
  const std::optional<QString>& composition() const { return composition_; }

 private:
  std::optional<QString> composition_;
};

}  // namespace halcyte
