#pragma once

// The texts the chrome shows for a tab: guest titles, hosts and URLs lose
// the forbidden scalars (controls, bidirectional overrides, zero-width
// marks) before they are drawn; the stored values stay as reported. None
// stands for the localised "New Tab".

#include <optional>
#include <string>

#include "BrowserBridges/tabs-input/tab_info.h"

namespace halcyte {

// An inactive pill's title: "New Tab" on a new-tab page, else the title,
// else the URL's host, else the URL text, else "New Tab".
std::optional<std::string> pillTitle(const TabInfo& tab);

// The tear-off preview's label: "New Tab" on a new-tab page (an empty URL
// included), else the title, else the URL.
std::optional<std::string> tearOffLabel(const TabInfo* tab);

// Guest text made safe to draw.
std::string displayableGuestText(const std::string& text);

}  // namespace halcyte
