#pragma once

// The eight panes of the Settings window, in sidebar order. A pane's title is
// its sidebar label and the name an opening request gives.

#include <optional>
#include <string>
#include <vector>

namespace halcyte {

enum class AppSettingsCategory { general, hardware, input, display, network, automation, managed, storage };

struct AppSettingsCategoryInfo {
  AppSettingsCategory category;
  const char* title;   // English text, also the pane name of opening requests
  const char* symbol;  // the sidebar tile's symbol
  const char* tile;    // the tile's colour name
};

// All eight, in sidebar order.
const std::vector<AppSettingsCategoryInfo>& appSettingsCategories();
const AppSettingsCategoryInfo& infoFor(AppSettingsCategory category);

// The pane whose title equals `pane` exactly (case-sensitive); General for
// none or any other text.
AppSettingsCategory categoryForInitialPane(const std::optional<std::string>& pane);

}  // namespace halcyte
