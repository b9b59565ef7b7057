#pragma once

// The flat, case-sensitive keys by which scripts read and write one setting
// of a profile: the three profile-level keys the script commands resolve
// themselves, the five write-only keys (three secrets kept in the keyring,
// two for the root certificates) and the fifty-nine settings keys, each bound
// to one field of ProfileSettings with its value form. Every field of
// ProfileSettings has either a key here or a place in fieldsWithoutKey(), and
// a test walks the settings' own field list to keep it so.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/profiles/profile_settings.h"

namespace halcyte {

struct ScriptSettingKey {
  enum class Form { boolean, text, optionalText, integer, enumeration };

  const char* key;
  // The ProfileSettings field (its member in the settings object).
  const char* field;
  Form form;
  // The field's text in its read form.
  std::function<std::string(const ProfileSettings&)> read;
  // Applies the value text; `truthy` is the value's truthiness, computed once.
  std::function<void(ProfileSettings&, const std::string& value, bool truthy)> write;
};

class ScriptSettingKeys {
 public:
  // Resolved by the commands before the settings keys.
  static constexpr std::array<const char*, 3> profileLevelKeys{"name", "color", "comments"};
  // Only written; reading one is an unknown key.
  static constexpr const char* kIKEv2Secret = "ikev2Secret";
  static constexpr const char* kIKEv2PSKSecret = "ikev2PSKSecret";
  static constexpr const char* kOpenVPNSecret = "openvpnSecret";
  static constexpr const char* kAddRootCA = "addRootCA";
  static constexpr const char* kClearRootCAs = "clearRootCAs";

  // The fifty-nine settings keys.
  static const std::vector<ScriptSettingKey>& all();
  static const ScriptSettingKey* find(std::string_view key);
  // The fields scripts cannot reach through a settings key (root
  // certificates only through the two write-only keys).
  static const std::vector<std::string_view>& fieldsWithoutKey();

  // The setting's text, or none for a key outside the fifty-nine.
  static std::optional<std::string> readSetting(const ProfileSettings& settings, std::string_view key);
  // Applies `value`; true for every one of the fifty-nine keys (also when the
  // value left the field unchanged), false (settings untouched) for any other.
  static bool writeSetting(ProfileSettings& settings, std::string_view key, const std::string& value);

  // Exactly "true", "1" or "yes".
  static bool isTruthy(std::string_view text);
  // An optional sign and decimal digits that fit a signed 64-bit integer; none otherwise.
  static std::optional<std::int64_t> wholeNumber(std::string_view text);
};

}  // namespace halcyte
