/*
 * Pins down how VMConfig's detection functions turn host settings and stored user defaults into
 * guest values, including the precedence and limits between the two. A test assigns fields of the
 * fake host or writes a default, calls the detection function with both, and compares the answer.
 * Table-driven tests reuse one fixture across rows, so a row must overwrite or remove what the row
 * before it stored. The last test needs no fixture, since it passes literal tool output and
 * environment text to static parsers.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "testing/fake_host_settings.h"

namespace halcyte {
namespace {

// Googletest builds a new fixture for each TEST_F, so nothing assigned to these two members in one
// test reaches the next.
struct HostDetection : ::testing::Test {
  testing::FakeHostSettings host;
  UserDefaults defaults{std::filesystem::path{}};
};

TEST_F(HostDetection, KeyboardLayoutPrefersTheDesktopsXkbLayoutThenMapsAStoredMacOSSource) {
  host.layout = "de:nodeadkeys";
  EXPECT_EQ(VMConfig::detectKeyboardLayout(host, defaults), "de:nodeadkeys");
  // The desktop layout outranks the stored source, so it has to be cleared before the table can
  // exercise the mapping.
  host.layout.reset();
  struct Case {
    const char* source;
    const char* xkb;
  } cases[] = {
      {"com.apple.keylayout.German", "de:mac"},
      {"com.apple.keylayout.ABC", "us"},
      {"com.apple.keylayout.SwissFrench", "ch:fr_mac"},
      {"com.apple.inputmethod.Kotoeri.RomajiTyping", "us"},  // an input method, not a layout
  };
  for (auto& c : cases) {
    defaults.set("AppleCurrentKeyboardLayoutInputSourceID", c.source);
    EXPECT_EQ(VMConfig::detectKeyboardLayout(host, defaults), c.xkb) << c.source;
  }
  // With neither a desktop layout nor a stored source left, the answer is the "us" fallback.
  defaults.remove("AppleCurrentKeyboardLayoutInputSourceID");
  EXPECT_EQ(VMConfig::detectKeyboardLayout(host, defaults), "us");
}

TEST_F(HostDetection, TheLayoutTableHasUniqueKeysAndTwentyEightCommonLayouts) {
  std::set<std::string> keys;
  // insert().second is false for a repeated key, and EXPECT_TRUE carries on afterwards, so one run
  // names every duplicate.
  for (auto& [key, value] : VMConfig::macOSToXkbMap()) EXPECT_TRUE(keys.insert(key).second) << key;
  EXPECT_EQ(keys.size(), 252u);
  EXPECT_EQ(VMConfig::commonKeyboardLayouts().size(), 28u);
}

// Only the first entry counts: {"en-GB", "de"} gives en_GB. A region beats a script, so zh-Hant-HK
// becomes zh_HK, while zh-Hant alone becomes zh_TW.
TEST_F(HostDetection, LocaleFollowsTheFirstPreferredLanguage) {
  struct Case {
    std::vector<std::string> languages;
    const char* locale;
  } cases[] = {
      {{}, "en_US"},          {{"pt"}, "pt_BR"},           {{"nb"}, "nb_NO"},        {{"el"}, "el_EL"},
      {{"fr"}, "fr_FR"},      {{"zh-Hans-CN"}, "zh_CN"},   {{"zh-Hant-HK"}, "zh_HK"}, {{"zh-Hant"}, "zh_TW"},
      {{"zh-Hans"}, "zh_CN"}, {{"sr-Latn"}, "sr_Latn"},    {{"en-GB", "de"}, "en_GB"}, {{"es-419"}, "es_419"},
  };
  for (auto& c : cases) {
    host.languages = c.languages;
    EXPECT_EQ(VMConfig::detectLocale(host), c.locale) << (c.languages.empty() ? "(none)" : c.languages[0]);
  }
}

TEST_F(HostDetection, ScrollingAppearanceAndScaleFallBackAsSpecified) {
  // The fake host reports nothing yet, so this checks the fallback of true; dark mode below falls
  // back to false.
  EXPECT_TRUE(VMConfig::detectNaturalScrolling(host, defaults));
  host.scrolling = false;
  EXPECT_FALSE(VMConfig::detectNaturalScrolling(host, defaults));
  EXPECT_FALSE(VMConfig::detectDarkMode(host, defaults));
  host.dark = true;
  EXPECT_TRUE(VMConfig::detectDarkMode(host, defaults));
  EXPECT_EQ(VMConfig::resolvedDisplayScale(host, defaults), 2);  // no screen
  host.scale = 1.75;
  EXPECT_EQ(VMConfig::resolvedDisplayScale(host, defaults), 1);  // truncated
  // The host's 2 differs from the stored 3, so the next two results show which source was used.
  host.scale = 2;
  defaults.set("vm.displayScale", 3);
  EXPECT_EQ(VMConfig::resolvedDisplayScale(host, defaults), 3);
  defaults.set("vm.displayScale", "3");  // not an integer: unset
  EXPECT_EQ(VMConfig::resolvedDisplayScale(host, defaults), 2);
}

// With nothing stored the argument is returned as is; a stored 100 is raised to 576 and a stored
// 20000 is lowered to 9000.
TEST_F(HostDetection, MTUIsClampedTo576Through9000) {
  EXPECT_EQ(VMConfig::resolvedNICMTU(1280, defaults), 1280);
  defaults.set("vm.mtu", 100);
  EXPECT_EQ(VMConfig::resolvedNICMTU(1280, defaults), 576);
  defaults.set("vm.mtu", 20000);
  EXPECT_EQ(VMConfig::resolvedNICMTU(1280, defaults), 9000);
}

// Host times are in seconds: 0.25 becomes 250 ms, and an interval of 0.033 becomes 1/0.033, about
// 30 Hz. Rates stay within 1 to 250, so 0.002 (500 Hz) gives 250 and 2.0 (0.5 Hz) gives 1. A host
// delay of 5 ms is raised to 15, yet an override of 0 only to 1. With repeat off, the rate
// override of 40 is ignored.
TEST_F(HostDetection, KeyRepeatTable) {
  struct Case {
    double hostDelay, hostInterval;
    std::optional<std::int64_t> delayOverride, rateOverride, storedDelay, storedRate;
    std::int64_t delayMs, rateHz;
  } cases[] = {
      {0.25, 0.033, {}, {}, {}, {}, 250, 30},
      {0.25, 0.002, {}, {}, {}, {}, 250, 250},
      {0.25, 2.0, {}, {}, {}, {}, 250, 1},
      {0.005, 0.033, {}, {}, {}, {}, 15, 30},
      {0.25, 0.033, 0, {}, {}, {}, 1, 30},
      {0.25, 0.033, {}, {}, {}, 500, 250, 250},
      {60, 0.033, {}, 40, {}, {}, 5000, 2},      // repeat off on the host
      {60, 0.033, {}, {}, 300, {}, 300, 30},      // a stored delay wins over "off"
  };
  for (auto& c : cases) {
    host.repeat = HostKeyRepeat{c.hostDelay, c.hostInterval};
    // The remove branches matter as much as the set ones: they drop a value left by an earlier
    // row, such as the rate of 500.
    c.storedDelay ? defaults.set("vm.keyRepeatDelayMs", *c.storedDelay) : defaults.remove("vm.keyRepeatDelayMs");
    c.storedRate ? defaults.set("vm.keyRepeatRateHz", *c.storedRate) : defaults.remove("vm.keyRepeatRateHz");
    auto result = VMConfig::detectKeyRepeat(c.delayOverride, c.rateOverride, host, defaults);
    EXPECT_EQ(result, (VMConfig::KeyRepeatSettings{c.delayMs, c.rateHz}))
        << c.hostDelay << "/" << c.hostInterval << " -> " << result.delayMs << "/" << result.rateHz;
  }
}

TEST(LinuxHostSettings, ParsesTheDesktopToolsOutput) {
  // Only the first source is used, and its "+" becomes the ":" of the XKB form.
  EXPECT_EQ(LinuxHostSettings::layoutFromGSettingsSources("[('xkb', 'de+nodeadkeys'), ('xkb', 'us')]"),
            "de:nodeadkeys");
  EXPECT_EQ(LinuxHostSettings::layoutFromGSettingsSources("[('ibus', 'anthy')]"), std::nullopt);
  EXPECT_EQ(LinuxHostSettings::layoutFromSetxkbmap("rules:      evdev\nlayout:     fr,us\nvariant:    azerty\n"),
            "fr:azerty");
  // The colon-separated list supplies the whole result; the fourth argument adds nothing to it.
  EXPECT_EQ(LinuxHostSettings::languagesFromEnvironment("fr_CA:en", nullptr, nullptr, "fr_CA.UTF-8"),
            (std::vector<std::string>{"fr-CA", "en"}));
  EXPECT_EQ(LinuxHostSettings::languagesFromEnvironment(nullptr, nullptr, nullptr, "C.UTF-8"),
            std::vector<std::string>{});
  // The second argument wins over the fourth, and its encoding and "@euro" modifier are dropped.
  EXPECT_EQ(LinuxHostSettings::languagesFromEnvironment(nullptr, "de_DE.UTF-8@euro", nullptr, "en_US"),
            std::vector<std::string>{"de-DE"});
}

}  // namespace
}  // namespace halcyte
