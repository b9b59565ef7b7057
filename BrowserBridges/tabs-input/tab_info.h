#pragma once

// One tab of the guest browser as the host last heard of it. A plain value:
// two records are equal when every field is, favicon bytes included (two
// absent favicons are equal). Lists and views identify a record by its id.

#include <cstdint>
#include <optional>
#include <string>

namespace halcyte {

struct TabInfo {
  std::string id;     // assigned by the agent; opaque
  std::string title;  // as reported
  std::string url;    // as reported
  std::optional<std::int64_t> windowID;  // the guest window holding the tab
  bool active = false;                   // the selected tab of its window
  std::optional<std::string> faviconPNG; // bytes of the last "favicon" event
  bool usingCamera = false;
  bool usingMicrophone = false;

  TabInfo() = default;
  TabInfo(std::string id, std::string title, std::string url, bool active, std::optional<std::int64_t> windowID,
          std::optional<std::string> faviconPNG, bool usingCamera, bool usingMicrophone)
      : id(std::move(id)),
        title(std::move(title)),
        url(std::move(url)),
        windowID(windowID),
        active(active),
        faviconPNG(std::move(faviconPNG)),
        usingCamera(usingCamera),
        usingMicrophone(usingMicrophone) {}

  bool operator==(const TabInfo&) const = default;
};

}  // namespace halcyte
