/*
 * Maps settings categories to names and back by scanning one shared table, so the two directions
 * cannot disagree. Both fall back to general when nothing matches.
 */
#include "halcyte/profiles-ui/settings_category.h"

#include <array>
#include <utility>

namespace halcyte {
namespace {

// Keep the size equal to the entries: too small does not compile, too large leaves a null name
// that settingsCategory would compare with.
constexpr std::array<std::pair<SettingsCategory, const char*>, 11> kNames{{
    {SettingsCategory::general, "general"},
    {SettingsCategory::performance, "performance"},
    {SettingsCategory::media, "media"},
    {SettingsCategory::fileTransfer, "fileTransfer"},
    {SettingsCategory::hostIsolation, "hostIsolation"},
    {SettingsCategory::network, "network"},
    {SettingsCategory::privacy, "privacy"},
    {SettingsCategory::extensions, "extensions"},
    {SettingsCategory::vpnAds, "vpnAds"},
    {SettingsCategory::enterprise, "enterprise"},
    {SettingsCategory::advanced, "advanced"},
}};

}  // namespace

SettingsCategory settingsCategory(const std::optional<std::string>& name) {
  if (!name) return SettingsCategory::general;
  for (const auto& [category, text] : kNames) {
    if (*name == text) return category;
  }
  return SettingsCategory::general;
}

const char* settingsCategoryName(SettingsCategory category) {
  for (const auto& [value, text] : kNames) {
    if (value == category) return text;
  }
  // Reached only by a value without a table entry.
  return "general";
}

}  // namespace halcyte
