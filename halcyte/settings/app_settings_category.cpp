/*
 * Holds the fixed table of Settings panes and the two lookups over it, by enum value and by title,
 * each a linear scan from the top.
 */
#include "halcyte/settings/app_settings_category.h"

namespace halcyte {

const std::vector<AppSettingsCategoryInfo>& appSettingsCategories() {
  using C = AppSettingsCategory;
  // Built on the first call and kept until the program ends, so the references infoFor hands out
  // stay valid.
  static const std::vector<AppSettingsCategoryInfo> list = {
      {C::general, "General", "gearshape.fill", "gray"},
      {C::hardware, "Hardware", "cpu.fill", "orange"},
      {C::input, "Input", "keyboard.fill", "blue"},
      {C::display, "Display", "display", "purple"},
      {C::network, "Network", "network", "green"},
      {C::automation, "Automation", "terminal.fill", "indigo"},
      {C::managed, "Managed Profile", "building.2.fill", "pink"},
      {C::storage, "Storage", "internaldrive.fill", "gray"},
  };
  return list;
}

const AppSettingsCategoryInfo& infoFor(AppSettingsCategory category) {
  for (const auto& info : appSettingsCategories()) {
    if (info.category == category) return info;
  }
  // Reached only by a category with no row above; it falls back to the first row, General.
  return appSettingsCategories().front();
}

AppSettingsCategory categoryForInitialPane(const std::optional<std::string>& pane) {
  if (!pane) return AppSettingsCategory::general;
  for (const auto& info : appSettingsCategories()) {
    if (*pane == info.title) return info.category;
  }
  return AppSettingsCategory::general;
}

}  // namespace halcyte
