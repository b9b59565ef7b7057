#pragma once

// The flow graph explorer's state, Qt-free: the tabs of the session's events,
// the chosen tab, selection, pins, search, pan and zoom, and the keyboard and
// gesture rules over them. The layout is a pure function of the events and
// the effective tab, so it is built when the tab changes and reused for every
// pan, zoom, search or key.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halcyte/trace-viewer/iso_geometry.h"
#include "halcyte/trace-viewer/iso_layout.h"

namespace halcyte {

class IsoFlowState {
 public:
  enum class NavDirection { left, right, up, down };

  explicit IsoFlowState(std::vector<TraceEvent> events);
  // The layout points into the events held here.
  IsoFlowState(const IsoFlowState&) = delete;
  IsoFlowState& operator=(const IsoFlowState&) = delete;

  const std::vector<TraceEvent>& events() const { return events_; }
  // The distinct tab ids of the events, ascending, and the first of them.
  const std::vector<std::int64_t>& tabIds() const { return tabIds_; }
  std::optional<std::int64_t> initialTab() const { return tabIds_.empty() ? std::nullopt : std::optional(tabIds_.front()); }

  std::optional<std::int64_t> selectedTab() const { return selectedTab_; }
  // The chosen tab, else the first: the tab whose pages are laid out.
  std::optional<std::int64_t> effectiveTab() const { return selectedTab_ ? selectedTab_ : initialTab(); }
  void selectTab(std::int64_t tab);
  const IsoLayout& layout() const { return layout_; }

  const std::optional<std::string>& selectedBuilding() const { return selectedBuilding_; }
  void setSelectedBuilding(std::optional<std::string> id) { selectedBuilding_ = std::move(id); }
  // The selected building of the current layout (its first with that id), if any.
  const IsoBuilding* selectedInLayout() const;
  // Arrow keys: the first building when none of this layout is selected,
  // else the previous (left, up) or next (right, down), wrapping around.
  void navigate(NavDirection direction);

  const std::set<std::string>& pinnedBuildings() const { return pinned_; }
  // Pins or unpins `building`; a new pin returns the URL for the pin callback.
  std::optional<std::string> togglePin(const IsoBuilding& building);

  const std::string& searchText() const { return searchText_; }
  void setSearchText(std::string text) { searchText_ = std::move(text); }

  double offsetX() const { return offsetX_; }
  double offsetY() const { return offsetY_; }
  double zoom() const { return zoom_; }
  // A drag's update, with its total translation since it began.
  void beginDrag() { dragStart_ = {offsetX_, offsetY_}; }
  void dragChanged(double translationX, double translationY);
  // A pinch's update, with its total magnification since it began.
  void beginPinch() { pinchStart_ = zoom_; }
  void pinchChanged(double magnification);
  // One wheel notch with the zoom modifier: `notches` may be fractional.
  void wheelZoom(double notches);
  static constexpr double kWheelZoomFactor = 1.1;
  // Offset (0, 0) and zoom 1; tab, selection, pins and search stay.
  void resetView();

 private:
  void rebuildLayout();

  std::vector<TraceEvent> events_;
  std::vector<std::int64_t> tabIds_;
  std::optional<std::int64_t> selectedTab_;
  IsoLayout layout_;
  std::optional<std::string> selectedBuilding_;
  std::set<std::string> pinned_;
  std::string searchText_;
  double offsetX_ = 0, offsetY_ = 0, zoom_ = 1;
  IsoPoint dragStart_;
  double pinchStart_ = 1;
};

}  // namespace halcyte
