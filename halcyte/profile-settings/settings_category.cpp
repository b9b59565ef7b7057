/*
 * Holds one constant table of the settings categories and answers lookups by category, case name
 * or title with a linear scan over it. The table's order is the display order, and its first entry
 * is also the fallback of infoFor.
 */
#include "halcyte/profile-settings/settings_category.h"

namespace halcyte {

const std::array<SettingsCategoryInfo, 11>& settingsCategories() {
  using C = SettingsCategory;
  using T = SettingsTileColor;
  // Built on the first call and kept until the program ends, so returned references and string
  // pointers stay valid. The array size must grow with the list: a slot left unfilled would hold
  // null strings, which the name and title lookups would compare against.
  static const std::array<SettingsCategoryInfo, 11> table{{
      {C::general, "general", "General", "gearshape.fill", T::gray},
      {C::performance, "performance", "Performance", "bolt.fill", T::orange},
      {C::media, "media", "Media", "speaker.wave.2.fill", T::pink},
      {C::fileTransfer, "fileTransfer", "File Transfer", "arrow.up.arrow.down", T::cyan},
      {C::hostIsolation, "hostIsolation", "Host Isolation", "macwindow.on.rectangle", T::teal},
      {C::network, "network", "Network Isolation", "network", T::indigo},
      {C::privacy, "privacy", "Privacy & Safety", "lock.shield.fill", T::blue},
      {C::extensions, "extensions", "Extensions", "puzzlepiece.extension.fill", T::mint},
      {C::vpnAds, "vpnAds", "VPN & Ads", "shield.fill", T::green},
      {C::enterprise, "enterprise", "Enterprise", "building.2.fill", T::purple},
      {C::advanced, "advanced", "Advanced", "wrench.and.screwdriver.fill", T::gray},
  }};
  return table;
}

const SettingsCategoryInfo& infoFor(SettingsCategory category) {
  for (const auto& info : settingsCategories()) {
    if (info.category == category) return info;
  }
  // Reached only for a value without a table row; it lets the function return a reference in every
  // case.
  return settingsCategories().front();
}

SettingsCategory settingsCategory(const std::optional<std::string>& name) {
  if (!name) return SettingsCategory::general;
  for (const auto& info : settingsCategories()) {
    if (*name == info.name) return info.category;
  }
  return SettingsCategory::general;
}

const char* settingsCategoryName(SettingsCategory category) { return infoFor(category).name; }

const char* settingsCategoryTitle(SettingsCategory category) { return infoFor(category).title; }

std::optional<SettingsCategory> settingsCategoryWithTitle(const std::string& title) {
  for (const auto& info : settingsCategories()) {
    if (title == info.title) return info.category;
  }
  // Unlike settingsCategory, an unknown text is reported to the caller and not turned into
  // general.
  return std::nullopt;
}

}  // namespace halcyte
