/*
 * Answers questions about the host desktop from what is at hand: GSettings text held by a
 * process-wide monitor, the last answer of a background setxkbmap query, environment variables,
 * and screen figures pushed in by the setters. Static parsers turn raw text into optional values,
 * and the reading methods try their sources in order, moving on when one yields nothing. Change
 * watches hang on the same monitor, or fall back to the base class's polling. One mutex guards
 * both the installed instance and the screen figures.
 */
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "Platform/settings/gsettings_monitor.h"
#include "Platform/settings/host_settings.h"

namespace halcyte {
namespace {

// Not recursive, and held while the default instance is constructed, so neither that constructor
// nor code running under this lock may call current(), install() or the screen accessors.
std::mutex installMutex;
// Built on first use, under installMutex. An install() that comes before the first current() still
// constructs the default and then replaces it.
std::shared_ptr<HostSettings>& installed() {
  static std::shared_ptr<HostSettings> settings = std::make_shared<LinuxHostSettings>();
  return settings;
}

constexpr const char* kInputSources = "org.gnome.desktop.input-sources";
constexpr const char* kTouchpad = "org.gnome.desktop.peripherals.touchpad";
constexpr const char* kInterface = "org.gnome.desktop.interface";
constexpr const char* kKeyboard = "org.gnome.desktop.peripherals.keyboard";

// The desktop keys this host's settings read, watched for the process's life
// (never destroyed: a read may come from any thread until the end).
GSettingsMonitor& desktopSettings() {
  // The monitor gets its keys here, once. The keys read or watched below are in this list, so a
  // new reader needs its key added here too.
  static GSettingsMonitor* monitor = new GSettingsMonitor({{kInputSources, "sources"},
                                                           {kInputSources, "mru-sources"},
                                                           {kTouchpad, "natural-scroll"},
                                                           {kInterface, "color-scheme"},
                                                           {kKeyboard, "repeat"},
                                                           {kKeyboard, "delay"},
                                                           {kKeyboard, "repeat-interval"}});
  return *monitor;
}

// The value GSettings holds for `schema key`, printed as the gsettings tool
// prints it; absent when the schema or the key is missing.
std::optional<std::string> gsettingsValue(const char* schema, const char* key) {
  auto value = desktopSettings().value(schema, key);
  // Empty text counts as absent, which leaves callers a single "nothing there" case.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<bool> gsettingsBool(const char* schema, const char* key) {
  auto value = gsettingsValue(schema, key);
  // An absent optional equals neither literal, so a missing key and unexpected text both end as
  // "unknown" rather than as false.
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::optional<double> gsettingsUInt(const char* schema, const char* key) {
  auto value = gsettingsValue(schema, key);
  if (!value) return std::nullopt;
  std::string digits = *value;
  // The printed form carries its type: "uint32 500" loses the seven characters of "uint32 " and
  // leaves "500". Plain digits pass unchanged.
  if (digits.rfind("uint32 ", 0) == 0) digits = digits.substr(7);
  char* end = nullptr;
  double number = std::strtod(digits.c_str(), &end);
  // The whole text must be a number: no digits at all, or something left over as in "30ms", gives
  // absent instead of a partial reading.
  if (end == digits.c_str() || *end != '\0') return std::nullopt;
  return number;
}

// "de+nodeadkeys" (GSettings form) becomes "de:nodeadkeys".
std::string colonForm(std::string layout, const std::string& variant = {}) {
  auto plus = layout.find('+');
  if (plus != std::string::npos) layout[plus] = ':';
  // A separate variant is added only when the layout had no plus of its own: "de" with
  // "nodeadkeys" gives "de:nodeadkeys", while "de+neo" already names its variant.
  if (!variant.empty() && plus == std::string::npos) layout += ":" + variant;
  return layout;
}

}  // namespace

HostSettings& HostSettings::current() {
  std::lock_guard lock(installMutex);
  return *installed();
}

void HostSettings::install(std::shared_ptr<HostSettings> settings) {
  std::lock_guard lock(installMutex);
  // The assignment drops the share in the previous object while the lock is held, so a destructor
  // that runs here must not take installMutex.
  installed() = std::move(settings);
}

std::optional<std::string> LinuxHostSettings::layoutFromGSettingsSources(const std::string& text) {
  // [('xkb', 'de+nodeadkeys'), ('ibus', 'anthy')]: the first xkb source.
  auto at = text.find("('xkb', '");
  if (at == std::string::npos) return std::nullopt;
  // Skips the nine characters of ('xkb', ' to reach the name. In the example above the match is at
  // 1, the name starts at 10 and its closing quote is at 23.
  at += 9;
  auto end = text.find('\'', at);
  if (end == std::string::npos || end == at) return std::nullopt;
  return colonForm(text.substr(at, end - at));
}

std::optional<HostInputSource> LinuxHostSettings::firstSourceFromGSettings(const std::string& text) {
  // [('ibus', 'libpinyin'), ('xkb', 'us')] or "@a(ss) []".
  auto open = text.find("('");
  // An empty list prints without an opening parenthesis followed by a quote, so it ends here.
  if (open == std::string::npos) return std::nullopt;
  auto typeEnd = text.find('\'', open + 2);
  if (typeEnd == std::string::npos) return std::nullopt;
  auto nameStart = text.find('\'', typeEnd + 1);
  if (nameStart == std::string::npos) return std::nullopt;
  auto nameEnd = text.find('\'', nameStart + 1);
  if (nameEnd == std::string::npos) return std::nullopt;
  // For [('ibus', 'libpinyin')] the pair opens at 1 and the type's closing quote is at 7, giving 4
  // characters from 3; the name's quotes are at 10 and 20, giving 9 characters from 11.
  HostInputSource source{text.substr(open + 2, typeEnd - open - 2), text.substr(nameStart + 1, nameEnd - nameStart - 1)};
  if (source.type.empty() || source.name.empty()) return std::nullopt;
  return source;
}

std::optional<HostInputSource> LinuxHostSettings::inputSource() {
  // The recently used list comes first because it tells which source is selected. When it is
  // missing or has no usable pair, the configured order decides.
  for (const char* key : {"mru-sources", "sources"}) {
    if (auto list = gsettingsValue(kInputSources, key)) {
      if (auto source = firstSourceFromGSettings(*list)) return source;
    }
  }
  return std::nullopt;
}

std::unique_ptr<HostSettingsWatch> LinuxHostSettings::watchInputSource(std::function<void()> onChange) {
  if (!gsettingsValue(kInputSources, "sources")) return nullptr;  // no GNOME input sources: nothing to hear
  // Both keys are watched because inputSource() may answer from either. The key is dropped from
  // the callback: the subscriber reads the source again.
  return desktopSettings().watch({{kInputSources, "sources"}, {kInputSources, "mru-sources"}},
                                 [onChange = std::move(onChange)](const GSettingsKey&) { onChange(); });
}

std::unique_ptr<HostSettingsWatch> LinuxHostSettings::watchKeyboardLayout(std::function<void()> onChange) {
  // GNOME's sources name the layout: their change signal says when it may have changed.
  auto sources = gsettingsValue(kInputSources, "sources");
  // The signal serves only while keyboardLayout() answers from this same list. A list with input
  // methods alone has no xkb entry, so it goes to polling. The choice is made once, at
  // subscription.
  if (sources && layoutFromGSettingsSources(*sources)) {
    return desktopSettings().watch({{kInputSources, "sources"}},
                                   [onChange = std::move(onChange)](const GSettingsKey&) { onChange(); });
  }
  // Polling calls keyboardLayout() on this object from its own thread, so the object must outlive
  // the returned watch.
  return HostSettings::watchKeyboardLayout(std::move(onChange));
}

std::optional<std::string> LinuxHostSettings::layoutFromSetxkbmap(const std::string& text) {
  std::istringstream lines(text);
  std::string line, layout, variant;
  // "layout:     us,de" gives "us". Cutting the variant line the same way keeps the two in step:
  // ",nodeadkeys" gives an empty variant, which belongs to "us".
  auto valueOf = [](const std::string& l) {
    auto colon = l.find(':');
    std::string v = l.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    return v.substr(0, v.find(','));  // the first of several layouts
  };
  while (std::getline(lines, line)) {
    if (line.rfind("layout:", 0) == 0) layout = valueOf(line);
    if (line.rfind("variant:", 0) == 0) variant = valueOf(line);
  }
  if (layout.empty()) return std::nullopt;
  return colonForm(layout, variant);
}

std::vector<std::string> LinuxHostSettings::languagesFromEnvironment(const char* language, const char* lcAll,
                                                                     const char* lcMessages, const char* lang) {
  // "de_DE.UTF-8" becomes "de-DE". The codeset goes first, so "C.UTF-8" is recognised as "C" and
  // yields the empty tag that means no language.
  auto tagOf = [](std::string locale) -> std::string {
    locale = locale.substr(0, locale.find_first_of(".@"));  // drop codeset and modifier
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    for (auto& c : locale) {
      if (c == '_') c = '-';
    }
    return locale;
  };
  std::vector<std::string> result;
  // LANGUAGE is a priority list, honoured only with a real locale set.
  const char* effective = lcAll && *lcAll ? lcAll : (lcMessages && *lcMessages ? lcMessages : lang);
  // The first non-empty of LC_ALL, LC_MESSAGES and LANG decides. If it is "C", a LANGUAGE list is
  // ignored and the result is empty.
  bool realLocale = effective && !tagOf(effective).empty();
  if (language && *language && realLocale) {
    std::string list = language;
    std::size_t start = 0;
    // The last piece ends at size(), so start becomes size() + 1 and the loop stops: "de:en_GB"
    // yields pieces at 0 and 3, then start is 9 against a size of 8. Empty pieces are skipped.
    while (start <= list.size()) {
      auto end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      auto tag = tagOf(list.substr(start, end - start));
      if (!tag.empty()) result.push_back(tag);
      start = end + 1;
    }
  }
  // Also reached when LANGUAGE held nothing but empty or "C" entries.
  if (result.empty() && realLocale) result.push_back(tagOf(effective));
  return result;
}

// An X display is named (an empty DISPLAY names none).
static bool onXDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

LinuxHostSettings::LinuxHostSettings() : xkbLayout_(std::make_unique<XkbLayoutQuery>()) {
  // A head start, so that the first read on an X desktop already has the answer.
  if (onXDisplay()) xkbLayout_->refresh();
}

// Unlike the default constructor, this one asks for no refresh itself, whatever DISPLAY says.
LinuxHostSettings::LinuxHostSettings(XkbLayoutQuery::Run runSetxkbmap)
    : xkbLayout_(std::make_unique<XkbLayoutQuery>(std::move(runSetxkbmap))) {}

LinuxHostSettings::~LinuxHostSettings() = default;

std::optional<std::string> LinuxHostSettings::keyboardLayout() {
  // A list without an xkb entry falls through to the sources below instead of ending the search.
  if (auto sources = gsettingsValue(kInputSources, "sources")) {
    if (auto layout = layoutFromGSettingsSources(*sources)) return layout;
  }
  if (onXDisplay()) {
    // The answer of the last run; the tool itself runs in the background.
    if (auto layout = xkbLayout_->layout()) return layout;
  }
  if (const char* layout = std::getenv("XKB_DEFAULT_LAYOUT"); layout && *layout) {
    const char* variant = std::getenv("XKB_DEFAULT_VARIANT");
    // An unset variant is null, which a std::string cannot be built from, hence the empty string
    // in its place.
    return colonForm(layout, variant ? variant : "");
  }
  return std::nullopt;
}

std::optional<bool> LinuxHostSettings::naturalScrolling() {
  return gsettingsBool(kTouchpad, "natural-scroll");
}

std::optional<bool> LinuxHostSettings::darkAppearance() {
  auto scheme = gsettingsValue(kInterface, "color-scheme");
  if (!scheme) return std::nullopt;
  // The quotes are part of the printed value. Other schemes count as not dark; only a missing key
  // is "unknown".
  return *scheme == "'prefer-dark'";
}

std::vector<std::string> LinuxHostSettings::preferredLanguages() {
  // Unset variables arrive as null, which the parser accepts.
  return languagesFromEnvironment(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                  std::getenv("LANG"));
}

std::optional<double> LinuxHostSettings::mainScreenScale() {
  // Setter and reader may be on different threads; the value is copied out under the lock.
  std::lock_guard lock(installMutex);
  return screenScale_;
}

void LinuxHostSettings::setMainScreenScale(std::optional<double> scale) {
  std::lock_guard lock(installMutex);
  screenScale_ = scale;
}

std::vector<double> LinuxHostSettings::screenRefreshRates() {
  std::lock_guard lock(installMutex);
  return refreshRates_;
}

void LinuxHostSettings::setScreenRefreshRates(std::vector<double> rates) {
  std::lock_guard lock(installMutex);
  // Replaces the whole list, so an empty vector clears it.
  refreshRates_ = std::move(rates);
}

std::optional<HostKeyRepeat> LinuxHostSettings::keyRepeat() {
  const char* schema = kKeyboard;
  auto repeat = gsettingsBool(schema, "repeat");
  auto delayMs = gsettingsUInt(schema, "delay");
  auto intervalMs = gsettingsUInt(schema, "repeat-interval");
  // One known key is enough for an answer; the missing ones keep the struct's defaults.
  if (!repeat && !delayMs && !intervalMs) return std::nullopt;
  HostKeyRepeat result;
  // GSettings gives milliseconds: 500 becomes 0.5 seconds.
  if (delayMs) result.delaySeconds = *delayMs / 1000.0;
  if (intervalMs) result.intervalSeconds = *intervalMs / 1000.0;
  // Must follow the delay assignment, so that "off" wins over a configured delay. An absent
  // `repeat` does not equal false and leaves the delay alone.
  if (repeat == false) result.delaySeconds = 60;  // repeat switched off
  return result;
}

}  // namespace halcyte
