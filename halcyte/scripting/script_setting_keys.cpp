/*
 * Builds one constant table of entries, each carrying two closures: one turns a settings field
 * into text, the other applies text to the field. The factory functions ahead of the table make
 * these closures from a pointer to member, while entries with rules of their own spell them out in
 * place. A read or write finds its key in the table and calls the matching closure, so the value
 * rules live in the entries and not in the lookup. No settings object is kept here; the caller
 * passes one in with each call.
 */
#include "halcyte/scripting/script_setting_keys.h"

#include <charconv>

namespace halcyte {
namespace {

using Form = ScriptSettingKey::Form;
using S = ProfileSettings;

// The closures capture only the pointer to member, not an object, so one entry works on whichever
// ProfileSettings it is handed. No text is refused for a boolean: "1" sets the field, and "on",
// which is not truthy, clears it.
ScriptSettingKey booleanKey(const char* key, const char* field, bool S::*member) {
  return {key, field, Form::boolean, [member](const S& s) { return std::string(s.*member ? "true" : "false"); },
          [member](S& s, const std::string&, bool truthy) { s.*member = truthy; }};
}

// The value is stored as given, without trimming, so an empty text empties the field, whereas
// integerKey ignores one.
ScriptSettingKey textKey(const char* key, const char* field, std::string S::*member) {
  return {key, field, Form::text, [member](const S& s) { return s.*member; },
          [member](S& s, const std::string& value, bool) { s.*member = value; }};
}

ScriptSettingKey optionalTextKey(const char* key, const char* field, std::optional<std::string> S::*member) {
  // A script cannot tell an absent value from an empty one, as both read as the empty text.
  return {key, field, Form::optionalText, [member](const S& s) { return (s.*member).value_or(""); },
          [member](S& s, const std::string& value, bool) {
            // Storing none for the empty text means a write here never leaves an optional that
            // holds an empty string, so testing the optional is enough to know whether a value was
            // set.
            if (value.empty()) {
              (s.*member).reset();
            } else {
              s.*member = value;
            }
          }};
}

// An unparsable number leaves the field as it was.
ScriptSettingKey integerKey(const char* key, const char* field, std::int64_t S::*member) {
  return {key, field, Form::integer, [member](const S& s) { return std::to_string(s.*member); },
          [member](S& s, const std::string& value, bool) {
            // The assignment is skipped unless the whole text is a number. With the field at 100,
            // "4.5" leaves 100 rather than storing 4, and "+42" stores 42.
            if (auto number = ScriptSettingKeys::wholeNumber(value)) s.*member = *number;
          }};
}

// An enumeration whose unknown texts leave the field unchanged, or set `fallback`.
template <CaseListed E>
ScriptSettingKey enumerationKey(const char* key, const char* field, E S::*member,
                                std::optional<E> fallback = std::nullopt) {
  // E is deduced from `fallback` as well as from `member`, so a caller must pass a
  // std::optional<E>; a bare enumerator would not match the template.
  return {key, field, Form::enumeration, [member](const S& s) { return std::string(rawValue(s.*member)); },
          [member, fallback](S& s, const std::string& value, bool) {
            // With the fallback eap, the text "x" turns psk into eap. The browser key has no
            // fallback, so "firefox" keeps whatever browser was set before.
            if (auto chosen = fromRawValue<E>(value)) {
              s.*member = *chosen;
            } else if (fallback) {
              s.*member = *fallback;
            }
          }};
}

// In each entry the first text is what scripts type and the second is the member's name in the
// settings object. They can differ, as in "gpu" and "enableGPU", so changing the first breaks
// scripts and changing the second breaks the match with the object. "vpnMode" and "warp" share one
// field, so the later write of the two wins. Adding or removing an entry also changes the count
// the test expects.
std::vector<ScriptSettingKey> makeTable() {
  return {
      textKey("homePage", "homePage", &S::homePage),
      textKey("userAgent", "userAgent", &S::userAgent),
      enumerationKey("browser", "browser", &S::browser),
      textKey("chromeEnrollmentToken", "chromeEnrollmentToken", &S::chromeEnrollmentToken),
      booleanKey("persistent", "persistent", &S::persistent),
      booleanKey("encryptOnDisk", "encryptOnDisk", &S::encryptOnDisk),
      booleanKey("clipboard", "enableClipboardSharing", &S::enableClipboardSharing),
      booleanKey("gpu", "enableGPU", &S::enableGPU),
      booleanKey("webgl", "enableWebGL", &S::enableWebGL),
      booleanKey("zeroCopy", "enableZeroCopy", &S::enableZeroCopy),
      booleanKey("smoothScrolling", "enableSmoothScrolling", &S::enableSmoothScrolling),
      booleanKey("audio", "enableAudio", &S::enableAudio),
      integerKey("audioVolume", "audioVolume", &S::audioVolume),
      booleanKey("webcam", "enableWebcam", &S::enableWebcam),
      booleanKey("microphone", "enableMicrophone", &S::enableMicrophone),
      booleanKey("canUpload", "canUpload", &S::canUpload),
      booleanKey("canDownload", "canDownload", &S::canDownload),
      booleanKey("virusTotalEnabled", "virusTotalEnabled", &S::virusTotalEnabled),
      optionalTextKey("virusTotalAPIKey", "virusTotalAPIKey", &S::virusTotalAPIKey),
      booleanKey("blockThreats", "blockThreats", &S::blockThreats),
      booleanKey("blockUnscannable", "blockUnscannable", &S::blockUnscannable),
      booleanKey("blockMalware", "blockMalwareSites", &S::blockMalwareSites),
      booleanKey("phishingWarning", "phishingWarning", &S::phishingWarning),
      booleanKey("linkSender", "enableLinkSender", &S::enableLinkSender),
      booleanKey("adBlocking", "enableAdBlocking", &S::enableAdBlocking),
      enumerationKey("vpnMode", "vpnMode", &S::vpnMode),
      // A boolean view of the VPN mode: true is WARP, anything else no VPN at all.
      {"warp", "vpnMode", Form::boolean,
       [](const S& s) { return std::string(s.vpnMode == VPNMode::cloudflareWarp ? "true" : "false"); },
       [](S& s, const std::string&, bool truthy) { s.vpnMode = truthy ? VPNMode::cloudflareWarp : VPNMode::none; }},
      booleanKey("warpAutoConnect", "warpAutoConnect", &S::warpAutoConnect),
      booleanKey("isolateFromLAN", "isolateFromLAN", &S::isolateFromLAN),
      booleanKey("restrictPorts", "restrictPorts", &S::restrictPorts),
      textKey("allowedPorts", "allowedPorts", &S::allowedPorts),
      textKey("proxyHost", "proxyHost", &S::proxyHost),
      integerKey("proxyPort", "proxyPort", &S::proxyPort),
      textKey("proxyUsername", "proxyUsername", &S::proxyUsername),
      textKey("proxyPassword", "proxyPassword", &S::proxyPassword),
      textKey("ikev2Server", "ikev2Server", &S::ikev2Server),
      textKey("ikev2RemoteID", "ikev2RemoteID", &S::ikev2RemoteID),
      enumerationKey("ikev2AuthMethod", "ikev2AuthMethod", &S::ikev2AuthMethod,
                     std::optional<IKEv2AuthMethod>(IKEv2AuthMethod::eap)),
      textKey("ikev2Username", "ikev2Username", &S::ikev2Username),
      booleanKey("ikev2UseDNS", "ikev2UseDNS", &S::ikev2UseDNS),
      booleanKey("ikev2AutoConnect", "ikev2AutoConnect", &S::ikev2AutoConnect),
      textKey("ikev2ProxyHost", "ikev2ProxyHost", &S::ikev2ProxyHost),
      integerKey("ikev2ProxyPort", "ikev2ProxyPort", &S::ikev2ProxyPort),
      textKey("ikev2ProxyUsername", "ikev2ProxyUsername", &S::ikev2ProxyUsername),
      textKey("ikev2ProxyPassword", "ikev2ProxyPassword", &S::ikev2ProxyPassword),
      textKey("wireGuardConfig", "wireGuardConfig", &S::wireGuardConfig),
      booleanKey("wireGuardAutoConnect", "wireGuardAutoConnect", &S::wireGuardAutoConnect),
      textKey("openvpnConfig", "openVPNConfig", &S::openVPNConfig),
      textKey("openvpnUsername", "openVPNUsername", &S::openVPNUsername),
      booleanKey("openvpnAutoConnect", "openVPNAutoConnect", &S::openVPNAutoConnect),
      booleanKey("allowAutomation", "allowAutomation", &S::allowAutomation),
      // The level's number; anything but 0 to 3 turns tracing off.
      {"traceLevel", "traceLevel", Form::enumeration,
       [](const S& s) { return std::to_string(rawValue(s.traceLevel)); },
       [](S& s, const std::string& value, bool) {
         // The raw value is a number here, so the text is parsed first and enumerationKey, which
         // looks the text itself up, does not fit.
         auto number = ScriptSettingKeys::wholeNumber(value);
         // Either step can come up empty: "full" is no number, and "7" is a number without a
         // level. Both arrive at value_or as none, so a bad text changes the field to disabled
         // instead of keeping the old level.
         auto level = number ? fromRawValue<TraceLevel>(*number) : std::nullopt;
         s.traceLevel = level.value_or(TraceLevel::disabled);
       }},
      booleanKey("traceAutoStart", "traceAutoStart", &S::traceAutoStart),
      booleanKey("matchKeyboardLayout", "matchKeyboardLayout", &S::matchKeyboardLayout),
      textKey("networkInterface", "networkInterface", &S::networkInterface),
      // No locale reads "system", and "system" clears it.
      {"locale", "locale", Form::optionalText, [](const S& s) { return s.locale.value_or("system"); },
       [](S& s, const std::string& value, bool) {
         // Because the read form of no locale is "system", that word has to be turned back into
         // none. Otherwise writing back what was just read would store "system" as if it were a
         // locale.
         if (value.empty() || value == "system") {
           s.locale.reset();
         } else {
           s.locale = value;
         }
       }},
      optionalTextKey("webcamDeviceID", "webcamDeviceID", &S::webcamDeviceID),
      optionalTextKey("microphoneDeviceID", "microphoneDeviceID", &S::microphoneDeviceID),
      optionalTextKey("speakerDeviceID", "speakerDeviceID", &S::speakerDeviceID),
  };
}

}  // namespace

const std::vector<ScriptSettingKey>& ScriptSettingKeys::all() {
  // Built on the first call and never changed afterwards, so the references returned here and the
  // entry pointers from find() stay valid while the program runs.
  static const std::vector<ScriptSettingKey> table = makeTable();
  return table;
}

const ScriptSettingKey* ScriptSettingKeys::find(std::string_view key) {
  for (const auto& entry : all()) {
    // The string_view compares contents over the full length, so "Gpu" and "gpu " both miss "gpu".
    // Were a key listed twice, only the first entry could be reached.
    if (key == entry.key) return &entry;
  }
  return nullptr;
}

const std::vector<std::string_view>& ScriptSettingKeys::fieldsWithoutKey() {
  // The views point at string literals, which live as long as the program, so nothing has to own
  // the texts.
  static const std::vector<std::string_view> fields = {
      "enableMetalRenderer", "strictSiteIsolation", "keychainPasskeys",  "keychainPasswords",
      "blockScreenCapture",  "webcamQuality",       "webcamEffects",     "extensionsEnabled",
      "userExtensions",      "nativeChrome",        "allowPrinting",     "rootCAs",
  };
  return fields;
}

std::optional<std::string> ScriptSettingKeys::readSetting(const ProfileSettings& settings, std::string_view key) {
  const ScriptSettingKey* entry = find(key);
  if (!entry) return std::nullopt;
  return entry->read(settings);
}

bool ScriptSettingKeys::writeSetting(ProfileSettings& settings, std::string_view key, const std::string& value) {
  // Truthiness is worked out for whatever key is given; the text, number and enumeration entries
  // ignore it.
  bool truthy = isTruthy(value);
  const ScriptSettingKey* entry = find(key);
  if (!entry) return false;
  entry->write(settings, value, truthy);
  return true;
}

bool ScriptSettingKeys::isTruthy(std::string_view text) { return text == "true" || text == "1" || text == "yes"; }

std::optional<std::int64_t> ScriptSettingKeys::wholeNumber(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  // std::from_chars accepts a leading minus but not a plus, so the plus is cut off before parsing.
  if (plus) text.remove_prefix(1);
  std::string_view digits = text;
  // The minus is skipped only for the digit check and stays in `text` for the parser. After a plus
  // it is not skipped, so "+-3" fails on the next line instead of being read as -3.
  if (!plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // An overflow such as "9223372036854775808" sets `error`, while trailing characters leave `end`
  // short of the text's end: "4.5" parses as 4 and stops at the dot. Both give none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace halcyte
