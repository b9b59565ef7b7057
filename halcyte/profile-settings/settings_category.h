#pragma once

// The categories of a profile's settings editor, in its sidebar order: each
// with its title (the raw value, also the sidebar's English text), the
// symbol of its sidebar tile and the tile's system colour, and the case name
// scripts and menus ask for it by.

#include <array>
#include <optional>
#include <string>

namespace halcyte {

enum class SettingsCategory {
  general,
  performance,
  media,
  fileTransfer,
  hostIsolation,
  network,
  privacy,
  extensions,
  vpnAds,
  enterprise,
  advanced,
};

// The system colours of the sidebar tiles.
enum class SettingsTileColor { gray, orange, pink, cyan, teal, indigo, blue, mint, green, purple };

struct SettingsCategoryInfo {
  SettingsCategory category;
  const char* name;    // the case name: "fileTransfer"
  const char* title;   // the raw value: "File Transfer"
  const char* symbol;  // the tile's symbol: "arrow.up.arrow.down"
  SettingsTileColor tile;
};

// All eleven, in sidebar order.
const std::array<SettingsCategoryInfo, 11>& settingsCategories();
const SettingsCategoryInfo& infoFor(SettingsCategory category);

// The category whose case name is exactly `name` (case-sensitive); general
// for none or any other text.
SettingsCategory settingsCategory(const std::optional<std::string>& name);
// The case name ("fileTransfer").
const char* settingsCategoryName(SettingsCategory category);
// The title ("File Transfer").
const char* settingsCategoryTitle(SettingsCategory category);
// The category whose title is exactly `title`; none for any other text,
// case names included.
std::optional<SettingsCategory> settingsCategoryWithTitle(const std::string& title);

}  // namespace halcyte
