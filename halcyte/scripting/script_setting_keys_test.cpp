/*
 * Checks the script keys against the settings object itself, so that a field added without
 * deciding on its script access fails a test. The field names come from the JSON of a default
 * ProfileSettings and are compared with the table and with the list of fields without a key.
 * Further tests write a sample through each key and look for side effects on other members, try
 * the edges of each value form, and confirm that unknown keys do nothing.
 */
#include "halcyte/scripting/script_setting_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace halcyte {
namespace {

using Form = ScriptSettingKey::Form;

// The settings object's members, which the settings' own field list writes.
std::set<std::string> settingsFields() {
  std::set<std::string> fields;
  // The object needs a name of its own, since items() only refers to it and a temporary could be
  // gone while the loop still runs.
  auto object = ProfileSettings().toJSON();
  for (auto& [member, value] : object.items()) fields.insert(member);
  fields.erase("enableWarp");  // the legacy mirror of the VPN mode, not a field
  // Absent optionals are left out of the object; they are fields all the same.
  for (const char* optional : {"virusTotalAPIKey", "webcamDeviceID", "microphoneDeviceID", "speakerDeviceID", "locale"}) {
    // A new optional field that is absent by default must be added to this list; without it, a key
    // bound to that field would be reported as not being a settings field.
    fields.insert(optional);
  }
  return fields;
}

TEST(ScriptSettingKeys, EveryFieldHasAKeyOrIsListedWithout) {
  EXPECT_EQ(ScriptSettingKeys::all().size(), 59u);
  std::set<std::string> keys, keyed;
  for (auto& entry : ScriptSettingKeys::all()) {
    // insert() reports false in `second` for a key already seen. A duplicate matters because
    // find() would never reach the second entry.
    EXPECT_TRUE(keys.insert(entry.key).second) << "duplicate key " << entry.key;
    // This set ends up smaller than `keys`, because "warp" and "vpnMode" name the same field.
    keyed.insert(entry.field);
  }
  std::set<std::string> fields = settingsFields();
  for (auto& field : keyed) EXPECT_TRUE(fields.count(field)) << field << " is not a settings field";
  for (auto without : ScriptSettingKeys::fieldsWithoutKey()) {
    EXPECT_TRUE(fields.count(std::string(without))) << without << " is not a settings field";
    EXPECT_FALSE(keyed.count(std::string(without))) << without << " has a key and is listed without one";
  }
  for (auto& field : fields) {
    // The reverse direction: each field of the object must be in one of the two groups, while the
    // loop before made sure that no field is in both.
    bool decided = keyed.count(field) || std::count(ScriptSettingKeys::fieldsWithoutKey().begin(),
                                                    ScriptSettingKeys::fieldsWithoutKey().end(), field);
    EXPECT_TRUE(decided) << "new field " << field << " needs a script key or a place among the fields without one";
  }
}

// A value each form reads back unchanged, different from the new-profile value.
std::string sampleValue(const ScriptSettingKey& entry, const ProfileSettings& fresh) {
  std::string key = entry.key;
  if (key == "browser") return "chrome";
  if (key == "vpnMode") return "openVPN";
  if (key == "ikev2AuthMethod") return "psk";
  if (key == "traceLevel") return "3";
  switch (entry.form) {
    // Flipping the default guarantees a visible change whichever way the default stands.
    case Form::boolean: return entry.read(fresh) == "true" ? "false" : "true";
    // The smallest signed 64-bit number also proves that the minus sign and the full range survive
    // parsing and printing.
    case Form::integer: return "-9223372036854775808";
    case Form::text:
    // Including the key makes each text distinct, and the check mark takes the value beyond ASCII.
    case Form::optionalText: return "value of " + key + " ✓";
    case Form::enumeration: break;
  }
  // An enumeration key without a line of its own above ends up here with no usable sample, so a
  // new one needs its raw text added there.
  return "";
}

TEST(ScriptSettingKeys, EveryKeyRoundTripsThroughItsOwnFieldOnly) {
  const ProfileSettings fresh;
  for (auto& entry : ScriptSettingKeys::all()) {
    ProfileSettings settings;
    std::string value = sampleValue(entry, fresh);
    // Stops the test at a refused write, as the comparisons after it would mean nothing.
    ASSERT_TRUE(ScriptSettingKeys::writeSetting(settings, entry.key, value)) << entry.key;
    EXPECT_EQ(ScriptSettingKeys::readSetting(settings, entry.key), value) << entry.key;
    // Only the key's own field changed (the VPN mode's mirror moves with it).
    auto before = fresh.toJSON(), after = settings.toJSON();
    for (auto& [member, old] : before.items()) {
      if (member == entry.field || (std::string(entry.field) == "vpnMode" && member == "enableWarp")) continue;
      // If a member has vanished from `after`, the index operator supplies null, which then shows
      // up as a difference from the old value.
      EXPECT_EQ(after[member], old) << entry.key << " changed " << member;
    }
    // An optional that is absent in the fresh object has no member to look up, so null stands in
    // for it and setting the field counts as a change.
    EXPECT_NE(after.value(entry.field, nlohmann::ordered_json()), before.value(entry.field, nlohmann::ordered_json()))
        << entry.key << " left " << entry.field << " unchanged";
  }
}

TEST(ScriptSettingKeys, ValueFormsAtTheirEdges) {
  struct Case {
    const char* key;
    const char* value;
    const char* reads;
  };
  const Case cases[] = {
      // Truthy texts are exact and case-sensitive.
      {"gpu", "1", "true"}, {"gpu", "yes", "true"}, {"webgl", "true", "true"}, {"gpu", "on", "false"},
      {"gpu", "TRUE", "false"}, {"gpu", "Yes", "false"}, {"gpu", "", "false"}, {"gpu", " true", "false"},
      // Whole numbers: an unparsable or overflowing one keeps the old value (100).
      {"audioVolume", "+42", "42"}, {"audioVolume", "-7", "-7"}, {"audioVolume", "loud", "100"},
      {"audioVolume", "4.5", "100"}, {"audioVolume", "", "100"}, {"audioVolume", "+-3", "100"},
      {"audioVolume", "9223372036854775808", "100"}, {"audioVolume", "9223372036854775807", "9223372036854775807"},
      {"proxyPort", " 80", "0"},
      // Enumerations.
      {"browser", "firefox", "chromium"}, {"vpnMode", "WireGuard", "none"}, {"vpnMode", "wireGuard", "wireGuard"},
      {"ikev2AuthMethod", "x", "eap"}, {"ikev2AuthMethod", "certificate", "certificate"},
      {"traceLevel", "2", "2"}, {"traceLevel", "7", "0"}, {"traceLevel", "-1", "0"}, {"traceLevel", "full", "0"},
      {"warp", "true", "true"}, {"warp", "no", "false"},
      // Optional texts.
      {"locale", "system", "system"}, {"locale", "de_DE", "de_DE"}, {"locale", "", "system"},
      {"virusTotalAPIKey", "", ""},
  };
  for (auto& c : cases) {
    // Each case starts from defaults, so where a bad value is ignored the expected text is the
    // default: "100" for the volume, "0" for the proxy port, "chromium" for the browser.
    ProfileSettings settings;
    // True is expected for ignored values too, since the result tells whether the key is known and
    // not whether the value was taken.
    EXPECT_TRUE(ScriptSettingKeys::writeSetting(settings, c.key, c.value)) << c.key << "=" << c.value;
    EXPECT_EQ(ScriptSettingKeys::readSetting(settings, c.key), c.reads) << c.key << "=" << c.value;
  }
  ProfileSettings settings;
  settings.locale = "fr";
  settings.virusTotalAPIKey = "k";
  ScriptSettingKeys::writeSetting(settings, "locale", "system");
  ScriptSettingKeys::writeSetting(settings, "virusTotalAPIKey", "");
  // Looks at the field directly, because readSetting() gives "system" for none and would give the
  // same for a stored "system".
  EXPECT_FALSE(settings.locale) << "\"system\" holds no locale";
  EXPECT_FALSE(settings.virusTotalAPIKey) << "the empty text clears the key";
  // "warp" false turns any VPN off, and reads false for another VPN.
  settings.vpnMode = VPNMode::wireGuard;
  EXPECT_EQ(ScriptSettingKeys::readSetting(settings, "warp"), "false");
  ScriptSettingKeys::writeSetting(settings, "warp", "false");
  EXPECT_EQ(settings.vpnMode, VPNMode::none);
}

TEST(ScriptSettingKeys, UnknownKeysBothWays) {
  // The list mixes near misses with names that mean something elsewhere: "enableGPU" and
  // "openVPNConfig" are fields whose keys are spelled differently, "rootCAs" is a field without a
  // key, and "name", "ikev2Secret" and "addRootCA" lie outside the settings table.
  for (const char* key : {"enableGPU", "Gpu", "gpu ", "", "ikev2Secret", "addRootCA", "name", "rootCAs",
                          "openVPNConfig"}) {
    ProfileSettings settings;
    EXPECT_FALSE(ScriptSettingKeys::readSetting(settings, key)) << key;
    EXPECT_FALSE(ScriptSettingKeys::writeSetting(settings, key, "true")) << key;
    // Compares the whole object, so a refused write that touched some other field would show as
    // well.
    EXPECT_EQ(settings, ProfileSettings()) << key << " changed the settings";
  }
}

}  // namespace
}  // namespace halcyte
