#include "halcyte/trace-viewer/iso_layout.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "SandboxEngine/matching/unicode_text.h"
#include "halcyte/trace-viewer/trace_formatting.h"

namespace halcyte {
namespace {

constexpr std::size_t kLabelLimit = 30;
constexpr std::size_t kLabelKeep = 27;

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// `text` equals the upper-case ASCII `upperCase` in any letter case.
bool equalsIgnoringCase(std::string_view text, std::string_view upperCase) {
  if (text.size() != upperCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upperCase[i]) return false;
  }
  return true;
}

bool isPage(const TraceEvent& event) {
  static constexpr std::array<std::string_view, 7> pageNavTypes{"main_frame", "redirect", "link", "typed",
                                                                 "form_submit", "reload", "back_forward"};
  if (equalsIgnoringCase(event.method, "NAVIGATE")) return true;
  if (event.navType && std::find(pageNavTypes.begin(), pageNavTypes.end(), *event.navType) != pageNavTypes.end())
    return true;
  return event.mimeType && event.mimeType->find("html") != std::string::npos &&
         (!event.documentUrl || *event.documentUrl == event.url);
}

// The host name followed by the path as written, unless the path is empty
// or "/"; shortened to 27 user-perceived characters and "…" past 30.
std::string displayLabel(const std::string& hostname, const std::string& url) {
  std::string path = pathLabel(url);
  std::string label = path.empty() || path == "/" ? hostname : hostname + path;
  auto characters = unicode::characters(label);
  if (characters.size() <= kLabelLimit) return label;
  std::string shortened;
  for (std::size_t i = 0; i < kLabelKeep; ++i) shortened += characters[i];
  return shortened + "…";
}

}  // namespace

int isoFloors(std::size_t n) {
  if (n == 0) return 1;
  if (n <= 3) return 2;
  if (n <= 10) return 3;
  if (n <= 25) return 4;
  if (n <= 50) return 5;
  if (n <= 100) return 6;
  if (n <= 200) return 7;
  return 8;
}

NamedColor isoStatusColor(std::int64_t code) {
  if (code >= 200 && code <= 299) return NamedColor::green;
  if (code >= 300 && code <= 399) return NamedColor::purple;
  if (code >= 400 && code <= 599) return NamedColor::red;
  return NamedColor::gray;
}

NamedColor isoMethodColor(std::string_view method) {
  std::string name = upper(method);
  if (name == "GET") return NamedColor::blue;
  if (name == "POST") return NamedColor::orange;
  if (name == "PUT") return NamedColor::yellow;
  if (name == "DELETE") return NamedColor::red;
  return NamedColor::secondary;
}

int IsoBuilding::floors() const { return isoFloors(subRequests.size()); }

bool IsoBuilding::isPost() const { return equalsIgnoringCase(method, "POST") || navType == "form_submit"; }

NamedColor IsoBuilding::color() const {
  if (isStart) return NamedColor::green;
  if (statusCode && *statusCode >= 400) return NamedColor::red;
  if (navType == "redirect" || (statusCode && *statusCode >= 300)) return NamedColor::purple;
  if (navType == "form_submit" || equalsIgnoringCase(method, "POST")) return NamedColor::orange;
  return NamedColor::blue;
}

IsoLayout IsoLayout::build(const std::vector<TraceEvent>& events, std::optional<std::int64_t> tabId) {
  // Sorted as (time, event) pairs, so that the sort never reaches into the
  // events themselves. A NaN time would break the strict weak order a sort
  // needs: it sorts after every number, as one more value.
  struct Keyed {
    double time;
    const TraceEvent* event;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(events.size());
  for (const auto& event : events)
    if (!tabId || event.tabId == tabId) keyed.push_back({event.timestamp, &event});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.time < b.time) return true;
    return a.time == a.time && b.time != b.time;
  });
  std::vector<const TraceEvent*> sorted(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = keyed[i].event;

  // Pages, by their places in the sorted order; every other event is a
  // candidate sub-request.
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (isPage(*sorted[i])) pages.push_back(i);

  IsoLayout layout;
  if (pages.empty()) {
    if (sorted.empty()) return layout;
    const TraceEvent& first = *sorted.front();
    IsoBuilding root;
    root.id = "root";
    root.url = first.documentUrl.value_or(first.url);
    root.hostname = hostDisplay(first);
    root.displayLabel = root.hostname;
    root.timestamp = first.timestamp;
    root.method = "GET";
    root.subRequests = std::move(sorted);
    root.isStart = true;
    layout.buildings.push_back(std::move(root));
    return layout;
  }

  layout.buildings.reserve(pages.size());
  layout.connections.reserve(pages.size() - 1);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const TraceEvent& page = *sorted[pages[i]];
    IsoBuilding building;
    building.id = page.id;
    building.url = page.url;
    building.hostname = hostDisplay(page);
    building.displayLabel = displayLabel(building.hostname, page.url);
    building.timestamp = page.timestamp;
    building.navType = page.navType;
    building.statusCode = page.statusCode;
    building.method = page.method.empty() ? "GET" : page.method;

    if (i == 0) {
      building.isStart = true;
    } else {
      const IsoBuilding& previous = layout.buildings.back();
      IsoConnection connection{previous.gridX, previous.gridY, previous.gridX, previous.gridY,
                               page.navType.value_or("→"), false};
      bool redirectStatus = page.statusCode && *page.statusCode >= 300 && *page.statusCode <= 399;
      if (page.navType == "redirect" || redirectStatus) {
        connection.toX += 1;
        connection.isRedirect = true;
      } else if (page.navType == "back_forward") {
        connection.toX -= 1;
        connection.toY += 1;
      } else {
        connection.toY += 1;
      }
      building.gridX = connection.toX;
      building.gridY = connection.toY;
      layout.connections.push_back(std::move(connection));
    }
    layout.buildings.push_back(std::move(building));
  }

  // Page i's window runs from its time to the next page's, so a candidate
  // belongs to the last page whose time is not after its own (a page that
  // shares its time with the next has an empty window). Candidates come in
  // time order, so that page only ever moves forward.
  std::size_t next = 0;  // pages at or before the candidate's time
  auto pageTime = [&](std::size_t index) { return sorted[pages[index]]->timestamp; };
  auto nextPage = pages.begin();
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (nextPage != pages.end() && *nextPage == k) {
      ++nextPage;
      continue;
    }
    double t = sorted[k]->timestamp;
    while (next < pages.size() && pageTime(next) <= t) ++next;
    if (next == 0) continue;  // before the first page: shown nowhere
    double windowEnd = next < pages.size() ? pageTime(next) : std::numeric_limits<double>::max();
    if (t < windowEnd) layout.buildings[next - 1].subRequests.push_back(sorted[k]);
  }
  return layout;
}

}  // namespace halcyte
