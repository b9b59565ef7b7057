// The fixed network trace of the trace-viewer shot: one browser tab on a
// made-up shop. The home page loads with its style sheet, script, a web font
// and a hero image, calls the shop's API for the cart (fresh) and the
// recommendations (not modified), and an advertising pixel fails to resolve;
// about 2.4 s later a login is posted and redirected, and the account page
// calls the API for the orders (fresh) and the avatar (not found). Every
// host lies under a reserved example domain.

#include <QUrl>
#include <array>
#include <optional>

#include "halcyte/screenshots/manual_shots.h"

namespace halcyte {
namespace {

enum class Host { shop, api, font, metrics };

const char* hostName(Host host) {
  switch (host) {
    case Host::shop:
      return "shop.example.com";
    case Host::api:
      return "api.shop.example.com";
    case Host::font:
      return "fonts.typeface.example";
    case Host::metrics:
      return "pixel.admetrics.example";
  }
  return "";
}

struct Row {
  const char* method;
  Host host;
  const char* path;
  std::optional<std::int64_t> status;
  double offset;
  double duration;
  const char* mimeType;
};

constexpr double kStart = 1780000000;

}  // namespace

std::vector<TraceEvent> ManualShots::demoTrace() {
  const std::array<Row, 12> rows = {{
      {"GET", Host::shop, "/", 200, 0.000, 0.182, "text/html"},
      {"GET", Host::shop, "/assets/app.css", 200, 0.201, 0.064, "text/css"},
      {"GET", Host::shop, "/assets/app.js", 200, 0.204, 0.121, "application/javascript"},
      {"GET", Host::font, "/inter.woff2", 200, 0.210, 0.090, "font/woff2"},
      {"GET", Host::shop, "/img/hero.webp", 200, 0.352, 0.233, "image/webp"},
      {"GET", Host::api, "/v1/cart", 200, 0.418, 0.071, "application/json"},
      {"GET", Host::api, "/v1/recommendations", 304, 0.431, 0.048, "application/json"},
      {"GET", Host::metrics, "/pixel.gif", std::nullopt, 0.502, 0.012, "image/gif"},
      {"POST", Host::shop, "/account/login", 302, 2.874, 0.144, "text/html"},
      {"GET", Host::shop, "/account", 200, 3.030, 0.166, "text/html"},
      {"GET", Host::api, "/v1/orders?limit=10", 200, 3.215, 0.098, "application/json"},
      {"GET", Host::api, "/v1/profile/avatar", 404, 3.240, 0.041, "application/json"},
  }};
  const std::string home = std::string("https://") + hostName(Host::shop) + "/";

  std::vector<TraceEvent> events;
  events.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::string url = std::string("https://") + hostName(row.host) + row.path;
    TraceEvent event("demo-" + std::to_string(i), kStart + row.offset, row.method, url);
    event.statusCode = row.status;
    event.duration = row.duration;
    event.requestHeaders = TraceEvent::Headers{{"Accept", "*/*"},
                                               {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}};
    if (row.status) {
      event.responseHeaders = TraceEvent::Headers{{"Content-Type", row.mimeType}, {"Cache-Control", "max-age=300"}};
    } else {
      event.errorText = "net::ERR_NAME_NOT_RESOLVED";
    }
    event.mimeType = row.mimeType;
    event.tabId = 1;
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (parsed.isValid() && !parsed.host().isEmpty()) event.hostname = parsed.host().toStdString();
    event.documentUrl = home;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace halcyte
