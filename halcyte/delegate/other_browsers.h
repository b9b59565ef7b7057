#pragma once

// The other installed browsers a link can be handed to: the desktop's
// applications for https links (GIO's app-info for
// "x-scheme-handler/https"), without this application itself, and the
// hand-off of one link to one of them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halcyte {

struct ExternalBrowser {
  std::string name;      // display name
  std::string id;        // desktop id, e.g. "firefox-esr.desktop"
  std::string iconName;  // icon theme name; empty: none
  bool operator==(const ExternalBrowser&) const = default;
};

class OtherBrowsers {
 public:
  // This application's desktop id.
  static constexpr const char* kOwnDesktopID = "halcyte.desktop";

  virtual ~OtherBrowsers() = default;
  // In the order the desktop reports them.
  virtual std::vector<ExternalBrowser> list() = 0;
  // Hands `url` to `browser`; the error's text when it could not be started.
  virtual std::optional<std::string> open(const std::string& url, const ExternalBrowser& browser) = 0;

  // The desktop's applications through GIO.
  static std::shared_ptr<OtherBrowsers> desktop();
  // True when `name` or `id` is this application's (compared without case).
  static bool isOwn(const std::string& id, const std::string& name);
};

}  // namespace halcyte
