#pragma once

// The categories of a profile's settings editor, in its sidebar order, and
// the names scripts and menus ask for them by.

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

// The category whose case name is exactly `name` (case-sensitive); general
// for none or any other text.
SettingsCategory settingsCategory(const std::optional<std::string>& name);
// The case name ("fileTransfer").
const char* settingsCategoryName(SettingsCategory category);

}  // namespace halcyte
