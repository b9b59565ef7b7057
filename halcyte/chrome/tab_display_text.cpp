/*
 * Picks the text drawn for a tab: the first candidate that is not empty once forbidden characters
 * are stripped.
 */
#include "halcyte/chrome/tab_display_text.h"

#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"
#include "Platform/http/url.h"
#include "halcyte/chrome/native_tab_bar_model.h"

namespace halcyte {

std::string displayableGuestText(const std::string& text) { return GuestTextSanitizer::stripForbidden(text); }

std::optional<std::string> pillTitle(const TabInfo& tab) {
  if (NativeTabBarModel::isNewTabURL(tab.url)) return std::nullopt;
  std::string title = displayableGuestText(tab.title);
  // Tested after stripping, so a title made up of forbidden characters alone falls through to the
  // host.
  if (!title.empty()) return title;
  if (auto parts = parseURLComponents(tab.url); parts && !parts->host.empty()) {
    return displayableGuestText(parts->host);
  }
  std::string url = displayableGuestText(tab.url);
  if (!url.empty()) return url;
  return std::nullopt;
}

std::optional<std::string> tearOffLabel(const TabInfo* tab) {
  if (tab == nullptr || NativeTabBarModel::isNewTabURL(tab->url)) return std::nullopt;
  std::string title = displayableGuestText(tab->title);
  if (!title.empty()) return title;
  // There is no host step here, and the result may be an empty string, where pillTitle would give
  // none.
  return displayableGuestText(tab->url);
}

}  // namespace halcyte
