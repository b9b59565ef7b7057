// GIO's headers use the word "signals", which Qt defines as a macro.
#ifdef signals
#undef signals
#endif
#include <gio/gio.h>

#include <algorithm>
#include <cctype>

#include "halcyte/delegate/other_browsers.h"

namespace halcyte {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold for a non-ASCII byte.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string iconNameOf(GAppInfo* info) {
  GIcon* icon = g_app_info_get_icon(info);  // not owned
  // An application without an icon, or with one that is not themed (an image file, say), gets the
  // empty name.
  if (!icon || !G_IS_THEMED_ICON(icon)) return "";
  const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
  return names && names[0] ? names[0] : "";
}

class DesktopBrowsers final : public OtherBrowsers {
 public:
  std::vector<ExternalBrowser> list() override {
    std::vector<ExternalBrowser> browsers;
    GList* all = g_app_info_get_all_for_type("x-scheme-handler/https");
    for (GList* item = all; item; item = item->next) {
      auto* info = G_APP_INFO(item->data);
      const char* id = g_app_info_get_id(info);
      const char* name = g_app_info_get_display_name(info);
      // GIO may give no id for an application, and open() finds its target by id, so such an entry
      // could not be launched later.
      if (!id || !name || !*name) continue;
      if (isOwn(id, name)) continue;
      browsers.push_back({name, id, iconNameOf(info)});
    }
    // Frees the list and drops one reference per item; the names and ids were copied into strings
    // above, so they outlive it.
    g_list_free_full(all, g_object_unref);
    return browsers;
  }

  std::optional<std::string> open(const std::string& url, const ExternalBrowser& browser) override {
    // Only an application that still handles https links is started.
    GAppInfo* info = nullptr;
    GList* all = g_app_info_get_all_for_type("x-scheme-handler/https");
    for (GList* item = all; item && !info; item = item->next) {
      const char* id = g_app_info_get_id(G_APP_INFO(item->data));
      // The extra reference keeps the match alive when the whole list is released below; it is
      // dropped after the launch.
      if (id && browser.id == id) info = G_APP_INFO(g_object_ref(item->data));
    }
    g_list_free_full(all, g_object_unref);
    if (!info) return "no application " + browser.id;
    // A one-element list on the stack: zeroed, so it has no neighbours, and never passed to a GLib
    // free function.
    GList uris{};
    uris.data = const_cast<char*>(url.c_str());
    GError* error = nullptr;
    // The link is one argument of the application's own command line: no shell sees it.
    gboolean launched = g_app_info_launch_uris(info, &uris, nullptr, &error);
    g_object_unref(info);
    if (launched) return std::nullopt;
    // The text is copied before the GError that owns it is freed.
    std::string message = error && error->message ? error->message : "launch failed";
    if (error) g_error_free(error);
    return message;
  }
};

}  // namespace

bool OtherBrowsers::isOwn(const std::string& id, const std::string& name) {
  // The id is matched exactly or by substring, the name by substring only: "Halcyte Beta" becomes
  // "halcyte beta" and counts as own.
  return id == kOwnDesktopID || lower(name).find("halcyte") != std::string::npos ||
         lower(id).find("halcyte") != std::string::npos;
}

std::shared_ptr<OtherBrowsers> OtherBrowsers::desktop() { return std::make_shared<DesktopBrowsers>(); }

}  // namespace halcyte
