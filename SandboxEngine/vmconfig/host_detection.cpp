// Host input and display detection: the VM configuration's defaults that
// mirror the host (keyboard layout, scrolling, language, key repeat,
// appearance, display scale, MTU).

#include <cmath>
#include <map>
#include <mutex>

#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {
namespace {

// macOS keyboard-layout names and their XKB layouts (generated from the layout table).
// clang-format off
static const std::vector<std::pair<std::string, std::string>> kMacOSToXkb = {
    {"us", "us"},
    {"u.s.", "us"},
    {"abc", "us"},
    {"abc-india", "us"},
    {"usextended", "us"},
    {"unicodehexinput", "us"},
    {"australian", "us"},
    {"newzealand", "us"},
    {"hawaiian", "us"},
    {"samoan", "us"},
    {"tongan", "us"},
    {"maori", "us"},
    {"navajo", "us"},
    {"lushootseed", "us"},
    {"chickasaw", "us"},
    {"choctaw", "us"},
    {"chochenyo", "us"},
    {"mvskoke", "us"},
    {"nezperce", "us"},
    {"apache", "us"},
    {"mikmaw", "us"},
    {"wolastoqey", "us"},
    {"osage-qwerty", "us"},
    {"nko", "us"},
    {"nko-qwerty", "us"},
    {"adlam-qwerty", "us"},
    {"rejang-qwerty", "us"},
    {"wancho-qwerty", "us"},
    {"hanifi-rohingya-qwerty", "us"},
    {"pahawh-hmong", "us"},
    {"usinternational-pc", "us:intl"},
    {"colemak", "us:colemak"},
    {"dvorak", "us:dvorak"},
    {"dvorak-qwertycmd", "us:dvorak"},
    {"dvorak-left", "us:dvorak-l"},
    {"dvorak-right", "us:dvorak-r"},
    {"abc-azerty", "fr:mac"},
    {"french", "fr:mac"},
    {"french-numerical", "fr:mac"},
    {"abc-qwertz", "de:mac"},
    {"german", "de:mac"},
    {"german-din-2137", "de:mac"},
    {"british", "gb:mac"},
    {"british-pc", "gb"},
    {"welsh", "gb"},
    {"irish", "ie"},
    {"irishextended", "ie"},
    {"french-pc", "fr"},
    {"haitian-creole", "fr"},
    {"austrian", "at:mac"},
    {"swissfrench", "ch:fr_mac"},
    {"swissgerman", "ch:de_mac"},
    {"canadian", "ca"},
    {"canadian-csa", "ca:multix"},
    {"canadianfrench-pc", "ca:fr-legacy"},
    {"spanish", "es"},
    {"spanish-iso", "es"},
    {"latinamerican", "latam"},
    {"wixarika", "latam"},
    {"portuguese", "pt:mac"},
    {"brazilian", "br"},
    {"brazilian-abnt2", "br"},
    {"brazilian-pro", "br"},
    {"italian", "it:mac"},
    {"italian-pro", "it:mac"},
    {"dutch", "nl:mac"},
    {"belgian", "be"},
    {"swedish", "se:mac"},
    {"swedish-pro", "se:mac"},
    {"norwegian", "no:mac"},
    {"norwegianextended", "no:mac"},
    {"danish", "dk:mac"},
    {"finnish", "fi:mac"},
    {"finnishextended", "fi:mac"},
    {"faroese", "fo"},
    {"icelandic", "is:mac"},
    {"northernsami", "no:smi"},
    {"norwegiansami-pc", "no:smi"},
    {"julevsami-norway", "no:smi"},
    {"southernsami", "no:smi"},
    {"sami-pc", "no:smi"},
    {"finnishsami-pc", "fi:smi"},
    {"inarisami", "fi:smi"},
    {"skoltsami", "fi:smi"},
    {"swedishsami-pc", "se:smi"},
    {"julevsami", "se:smi"},
    {"pitesami", "se:smi"},
    {"umesami", "se:smi"},
    {"kildinsami", "ru"},
    {"russian", "ru"},
    {"russianwin", "ru"},
    {"ingush", "ru"},
    {"estonian", "ee"},
    {"latvian", "lv"},
    {"lithuanian", "lt"},
    {"lithuanian-lst1582", "lt:std"},
    {"czech", "cz"},
    {"czech-qwerty", "cz:qwerty"},
    {"polish", "pl"},
    {"polishpro", "pl"},
    {"slovak", "sk"},
    {"slovak-qwerty", "sk:qwerty"},
    {"hungarian", "hu"},
    {"hungarian-qwerty", "hu:qwerty"},
    {"slovenian", "si"},
    {"croatian", "hr"},
    {"croatian-pc", "hr"},
    {"romanian", "ro"},
    {"romanian-standard", "ro:std"},
    {"serbian", "rs"},
    {"serbian-latin", "rs:latin"},
    {"maltese", "mt"},
    {"albanian", "al"},
    {"russian-phonetic", "ru:phonetic"},
    {"ukrainian", "ua"},
    {"ukrainian-pc", "ua:winkeys"},
    {"ukrainian-qwerty", "ua:phonetic"},
    {"byelorussian", "by"},
    {"bulgarian", "bg"},
    {"bulgarian-phonetic", "bg:phonetic"},
    {"macedonian", "mk"},
    {"mongolian-cyrillic", "mn"},
    {"kazakh", "kz"},
    {"kyrgyz-cyrillic", "kg"},
    {"tajik-cyrillic", "tj"},
    {"uzbek-cyrillic", "uz"},
    {"turkmen", "tm"},
    {"chuvash", "ru:cv"},
    {"turkish", "tr"},
    {"turkish-qwerty", "tr"},
    {"turkish-qwerty-pc", "tr"},
    {"turkish-standard", "tr:f"},
    {"azeri", "az"},
    {"greek", "gr"},
    {"greekpolytonic", "gr:polytonic"},
    {"georgian-qwerty", "ge"},
    {"armenian-hmqwerty", "am"},
    {"armenian-westernqwerty", "am:western"},
    {"arabic", "ara"},
    {"arabic-northafrica", "ara"},
    {"arabicpc", "ara"},
    {"transliteration-ar", "ara"},
    {"mandaic-arabic", "ara"},
    {"mandaic-qwerty", "ara"},
    {"arabic-qwerty", "ara:qwerty"},
    {"arabic-azerty", "ara:azerty"},
    {"hebrew", "il"},
    {"hebrew-pc", "il"},
    {"hebrew-qwerty", "il"},
    {"yiddish-qwerty", "il"},
    {"persian", "ir"},
    {"persian-isiri2901", "ir"},
    {"persian-qwerty", "ir"},
    {"afghandari", "af"},
    {"afghanpashto", "af:ps"},
    {"afghanuzbek", "af:uz"},
    {"kurdish-kurmanji", "tr:ku"},
    {"kurdish-sorani", "iq:ku"},
    {"urdu", "pk"},
    {"transliteration-ur", "pk"},
    {"sindhi", "pk:snd"},
    {"sindhi-devanagari", "in"},
    {"devanagari", "in"},
    {"devanagari-qwerty", "in"},
    {"marathi", "in"},
    {"sanskrit", "in"},
    {"konkani", "in"},
    {"maithili", "in"},
    {"dogri", "in"},
    {"bodo", "in"},
    {"kashmiri-devanagari", "in"},
    {"santali-devanagari", "in"},
    {"assamese", "in"},
    {"manipuri-bengali", "in"},
    {"tamil99", "in"},
    {"telugu", "in"},
    {"telugu-qwerty", "in"},
    {"kannada", "in"},
    {"kannada-qwerty", "in"},
    {"malayalam", "in"},
    {"malayalam-qwerty", "in"},
    {"oriya", "in"},
    {"oriya-qwerty", "in"},
    {"gujarati", "in"},
    {"gujarati-qwerty", "in"},
    {"gurmukhi", "in"},
    {"gurmukhi-qwerty", "in"},
    {"anjal", "in"},
    {"transliteration-gu", "in"},
    {"transliteration-hi", "in"},
    {"transliteration-kn", "in"},
    {"transliteration-ml", "in"},
    {"transliteration-mr", "in"},
    {"transliteration-pa", "in"},
    {"transliteration-ta", "in"},
    {"transliteration-te", "in"},
    {"santali-olchiki", "in"},
    {"manipuri-meeteimayek", "in"},
    {"nepali", "np"},
    {"nepali-is16350", "np"},
    {"bangla", "bd"},
    {"bangla-qwerty", "bd"},
    {"transliteration-bn", "bd"},
    {"sinhala", "lk"},
    {"sinhala-qwerty", "lk:us"},
    {"tibetan-qwerty", "cn:tib"},
    {"tibetan-wylie", "cn:tib"},
    {"tibetanotanius", "cn:tib"},
    {"dzongkha", "bt"},
    {"thai", "th"},
    {"thai-qwerty", "th"},
    {"thai-pattachote", "th:pat"},
    {"khmer", "kh"},
    {"lao", "la"},
    {"myanmar", "mm"},
    {"myanmar-qwerty", "mm"},
    {"vietnamese", "vn"},
    {"dhivehi-qwerty", "mv"},
    {"japanese", "jp"},
    {"kana", "jp"},
    {"korean", "kr"},
    {"2sethangul", "kr"},
    {"3sethangul", "kr"},
    {"390hangul", "kr"},
    {"gjcromaja", "kr"},
    {"hncromaja", "kr"},
    {"pinyinkeyboard", "cn"},
    {"wubihuakeyboard", "cn"},
    {"traditionalpinyinkeyboard", "tw"},
    {"traditionalwubihuakeyboard", "tw"},
    {"zhuyinbopomofo", "tw"},
    {"zhuyineten", "tw"},
    {"cangjiekeyboard", "tw"},
    {"uyghur", "cn:ug"},
    {"akan", "gh:akan"},
    {"hausa", "ng:hausa"},
    {"igbo", "ng:igbo"},
    {"yoruba", "ng:yoruba"},
    {"geez-qwerty", "et"},
    {"kabyle-azerty", "dz"},
    {"kabyle-qwerty", "dz"},
    {"tifinagh-azerty", "ma:tifinagh"},
    {"syriac-arabic", "sy:syc"},
    {"syriac-qwerty", "sy:syc_phonetic"},
    {"inuktitut-qwerty", "ca:ike"},
    {"inuktitut-nattilik", "ca:ike"},
    {"inuktitut-nunavut", "ca:ike"},
    {"inuktitut-nutaaq", "ca:ike"},
    {"inuttitutnunavik", "ca:ike"},
    {"cherokee-nation", "us:chr"},
    {"cherokee-qwerty", "us:chr"},
    {"jawi-qwerty", "my"},
};
// clang-format on

// Region given to a language named without one.
const std::map<std::string, std::string>& regionDefaults() {
  // Consulted only when the language tag has a single part. Some entries are a choice among
  // several regions: "pt" alone becomes Brazil and "zh" alone mainland China.
  static const std::map<std::string, std::string> table = {
      {"en", "US"}, {"fr", "FR"}, {"de", "DE"}, {"es", "ES"}, {"it", "IT"}, {"pt", "BR"}, {"ja", "JP"},
      {"ko", "KR"}, {"zh", "CN"}, {"nl", "NL"}, {"sv", "SE"}, {"nb", "NO"}, {"da", "DK"}, {"fi", "FI"},
      {"pl", "PL"}, {"cs", "CZ"}, {"tr", "TR"}, {"ru", "RU"}, {"ar", "SA"}, {"he", "IL"},
  };
  return table;
}

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be
  // where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Rounds halves away from zero.
std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
  // Both bounds are inclusive, and `low` must not exceed `high`.
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

// The table is filled during static initialisation, so a static initialiser in another source file
// must not rely on it being ready.
const std::vector<std::pair<std::string, std::string>>& VMConfig::macOSToXkbMap() { return kMacOSToXkb; }

// The name must already be in lower case and without the "com.apple.keylayout." prefix, because
// the lookup is exact. The result points into the table, lives as long as the program and is null
// for an unknown name. A variant follows a colon, as in "us:dvorak".
const std::string* VMConfig::xkbLayoutForMacOSName(const std::string& lowerCaseName) {
  static std::once_flag once;
  static std::map<std::string, const std::string*> index;
  // The index is built by the first caller while concurrent callers wait, and is only read
  // afterwards, so lookups need no lock. It stores pointers to the strings in the table, which is
  // const and therefore never moves them. Should a name be listed twice, emplace keeps the first
  // entry.
  std::call_once(once, [] {
    for (auto& [key, value] : kMacOSToXkb) index.emplace(key, &value);
  });
  auto it = index.find(lowerCaseName);
  return it == index.end() ? nullptr : it->second;
}

const std::vector<VMConfig::KeyboardLayoutChoice>& VMConfig::commonKeyboardLayouts() {
  // These values write a variant in parentheses, "us(dvorak)", where the macOS table writes
  // "us:dvorak", so comparing strings from the two lists does not match them.
  static const std::vector<KeyboardLayoutChoice> layouts = {
      {"US (QWERTY)", "us"},        {"US (Dvorak)", "us(dvorak)"},
      {"US (Colemak)", "us(colemak)"}, {"British", "gb"},
      {"French (AZERTY)", "fr"},    {"German (QWERTZ)", "de"},
      {"Spanish", "es"},            {"Italian", "it"},
      {"Portuguese", "pt"},         {"Brazilian", "br"},
      {"Belgian", "be"},            {"Dutch", "nl"},
      {"Swedish", "se"},            {"Norwegian", "no"},
      {"Danish", "dk"},             {"Finnish", "fi"},
      {"Swiss French", "ch(fr)"},   {"Swiss German", "ch(de)"},
      {"Canadian French", "ca(fr)"}, {"Czech", "cz"},
      {"Polish", "pl"},             {"Russian", "ru"},
      {"Turkish", "tr"},            {"Japanese", "jp"},
      {"Korean", "kr"},             {"Arabic", "ara"},
      {"Hebrew", "il"},             {"Irish", "ie"},
  };
  return layouts;
}

std::string VMConfig::detectKeyboardLayout() {
  // The overload without arguments binds the real host and the standard defaults; the other one
  // does the work on whatever it is given. The detectors below are split in the same way.
  return detectKeyboardLayout(HostSettings::current(), UserDefaults::standard());
}

// The sources are tried in order: the host's own layout, the stored macOS identifier, then "us".
// An empty host layout counts as missing.
std::string VMConfig::detectKeyboardLayout(HostSettings& host, const UserDefaults& defaults) {
  // A Linux desktop reports its layout in XKB terms already.
  if (auto layout = host.keyboardLayout(); layout && !layout->empty()) return *layout;
  // A macOS input-source identifier stored in the app's defaults still maps through the table.
  auto source = defaults.stringValue("AppleCurrentKeyboardLayoutInputSourceID");
  if (!source) return "us";
  std::string name = *source;
  static const std::string prefix = "com.apple.keylayout.";
  // Every occurrence of the prefix is removed, and each erase shortens the string, so the loop
  // ends. "com.apple.keylayout.French-PC" becomes "French-PC", which in lower case maps to "fr". A
  // value without the prefix is looked up as it stands.
  for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix)) name.erase(at, prefix.size());
  if (const std::string* xkb = xkbLayoutForMacOSName(lower(name))) return *xkb;
  // A name outside the table still needs a usable layout, so it gets the same "us" as a missing
  // one.
  return "us";
}

bool VMConfig::detectNaturalScrolling() { return detectNaturalScrolling(HostSettings::current(), UserDefaults::standard()); }

// Here the stored value comes before the host, the reverse of the keyboard layout's order.
bool VMConfig::detectNaturalScrolling(HostSettings& host, const UserDefaults& defaults) {
  // The optional is tested for presence, so a stored false wins over a host that reports true.
  if (auto stored = defaults.boolValue("com.apple.swipescrolldirection")) return *stored;
  // When neither source knows, natural scrolling is on.
  return host.naturalScrolling().value_or(true);
}

std::string VMConfig::detectLocale() { return detectLocale(HostSettings::current()); }

// Only the first preferred language counts. Its hyphenated tag is turned into language_REGION
// form: "fr-CA" gives "fr_CA", "fr" gives "fr_FR" and "zh-Hant-TW" gives "zh_TW". The letter case
// of the parts is kept as the host reports it.
std::string VMConfig::detectLocale(HostSettings& host) {
  auto languages = host.preferredLanguages();
  if (languages.empty()) return "en_US";
  std::vector<std::string> parts;
  std::string current;
  // The added hyphen flushes the last part, which would otherwise stay in `current`. Empty parts
  // are dropped, so "en--US" still splits into "en" and "US".
  for (char c : languages.front() + "-") {
    if (c == '-') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Reached when the first language is empty or made of hyphens alone; parts[0] below would not
  // exist then.
  if (parts.empty()) return "en_US";
  const std::string& language = parts[0];
  if (parts.size() == 1) {
    // A language outside the region table has its own code repeated in upper case: "sv" finds
    // "SE", while "hu" is not listed and becomes "hu_HU".
    auto it = regionDefaults().find(language);
    return language + "_" + (it != regionDefaults().end() ? it->second : upper(language));
  }
  // Only the length is tested, which is enough to tell a script such as "Latn" from a two-letter
  // or three-digit region. When a region follows, the script is dropped: "sr-Latn-RS" gives
  // "sr_RS".
  if (parts[1].size() == 4) {  // a script subtag
    if (parts.size() >= 3) return language + "_" + parts[2];
    // With no region to go by, the Chinese script chooses one: traditional gives Taiwan,
    // simplified gives mainland China. Tags that name a region have already returned above, so
    // "zh-Hant-HK" keeps "HK".
    if (languages.front() == "zh-Hant") return "zh_TW";
    if (languages.front() == "zh-Hans") return "zh_CN";
    return language + "_" + parts[1];
  }
  // The second part is taken as the region and later parts are ignored, so "en-GB-oxendict" gives
  // "en_GB".
  return language + "_" + parts[1];
}

bool VMConfig::detectDarkMode() { return detectDarkMode(HostSettings::current(), UserDefaults::standard()); }

// A stored style settles the question without asking the host: exactly "Dark" means dark, and any
// other string means light. With no stored style and no answer from the host, the result is light.
bool VMConfig::detectDarkMode(HostSettings& host, const UserDefaults& defaults) {
  if (auto style = defaults.stringValue("AppleInterfaceStyle")) return *style == "Dark";
  return host.darkAppearance().value_or(false);
}

std::int64_t VMConfig::detectDisplayScale() { return detectDisplayScale(HostSettings::current()); }

std::int64_t VMConfig::detectDisplayScale(HostSettings& host) {
  auto scale = host.mainScreenScale();
  // A host that cannot report its scale is treated as a double-density screen.
  if (!scale) return 2;
  // A fractional scale goes down to the whole number below it, so 1.75 gives 1, not 2.
  return static_cast<std::int64_t>(*scale);  // truncation
}

std::int64_t VMConfig::resolvedDisplayScale() {
  return resolvedDisplayScale(HostSettings::current(), UserDefaults::standard());
}

std::int64_t VMConfig::resolvedDisplayScale(HostSettings& host, const UserDefaults& defaults) {
  // The settings table gives this key a null default, so registering the defaults leaves it absent
  // and the host's scale is still used until a value is stored. A stored value is returned
  // unchanged.
  if (auto stored = defaults.integerValue("vm.displayScale")) return *stored;
  return detectDisplayScale(host);
}

std::int64_t VMConfig::resolvedNICMTU(std::int64_t defaultMTU) { return resolvedNICMTU(defaultMTU, UserDefaults::standard()); }

std::int64_t VMConfig::resolvedNICMTU(std::int64_t defaultMTU, const UserDefaults& defaults) {
  // The limits apply to the stored value and to the caller's default alike: a stored 100 becomes
  // 576, a stored 65535 becomes 9000, and with nothing stored a default of 1500 passes unchanged.
  return clamp(defaults.integerValue("vm.mtu").value_or(defaultMTU), 576, 9000);
}

VMConfig::KeyRepeatSettings VMConfig::detectKeyRepeat(std::optional<std::int64_t> delayMsOverride,
                                                      std::optional<std::int64_t> rateHzOverride) {
  return detectKeyRepeat(delayMsOverride, rateHzOverride, HostSettings::current(), UserDefaults::standard());
}

// Delay and rate are settled separately, each from its override, then the stored value, then the
// host, so an overridden delay can go with the host's rate. Explicit values may range more widely
// than host values: 1 to 10000 ms for the delay, against 15 to 2000 ms when it comes from the
// host.
VMConfig::KeyRepeatSettings VMConfig::detectKeyRepeat(std::optional<std::int64_t> delayMsOverride,
                                                      std::optional<std::int64_t> rateHzOverride, HostSettings& host,
                                                      const UserDefaults& defaults) {
  auto storedDelay = defaults.integerValue("vm.keyRepeatDelayMs");
  auto storedRate = defaults.integerValue("vm.keyRepeatRateHz");
  // Without desktop settings, the X server's defaults: 660 ms delay, 25 repeats a second.
  HostKeyRepeat hostRepeat = host.keyRepeat().value_or(HostKeyRepeat{0.66, 0.04});

  // A host delay of a minute or more gives this fixed pair at once, with a delay longer than the
  // 2000 ms cap on host values below. An overridden or stored delay skips this step; a rate alone
  // does not, and is not consulted here. The check must come before the clamping, which would turn
  // such a delay into 2000 ms.
  if (!delayMsOverride && !storedDelay && hostRepeat.delaySeconds >= 60) return {5000, 2};

  KeyRepeatSettings result;
  // The override is preferred whenever it is present, even when it is 0, which the clamp raises to
  // 1.
  if (auto delay = delayMsOverride ? delayMsOverride : storedDelay) {
    result.delayMs = clamp(*delay, 1, 10000);
  } else {
    // The host reports seconds: 0.66 becomes 660 ms, while 0.005 becomes 5 ms and is raised to 15.
    // Rounding rather than truncating keeps a product just under a whole number from losing a
    // millisecond.
    result.delayMs = clamp(roundHalfAway(hostRepeat.delaySeconds * 1000), 15, 2000);
  }
  // Explicit rates are already in repeats a second and need only the limits; the host's value is
  // an interval and has to be inverted.
  if (auto rate = rateHzOverride ? rateHzOverride : storedRate) {
    result.rateHz = clamp(*rate, 1, 250);
  } else {
    std::int64_t m = roundHalfAway(hostRepeat.intervalSeconds * 1000);
    // Intervals under 5 ms, zero included, go straight to the 250 limit, so the division never
    // sees zero. Otherwise 40 ms gives 25 and 30 ms gives 33, the fraction being dropped. Above
    // 1000 ms the division would yield 0, so the rate is held at 1.
    result.rateHz = m < 5 ? 250 : (m <= 1000 ? 1000 / m : 1);
  }
  return result;
}

}  // namespace halcyte
