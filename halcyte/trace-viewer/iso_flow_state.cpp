/*
 * Holds the explorer's state and keeps the layout in step with the effective tab, rebuilding it in
 * the constructor and when that tab changes. Pan and pinch work from a baseline saved at their
 * start, so each update replaces the last.
 */
#include "halcyte/trace-viewer/iso_flow_state.h"

#include <algorithm>
#include <cmath>

namespace halcyte {

IsoFlowState::IsoFlowState(std::vector<TraceEvent> events) : events_(std::move(events)) {
  for (const auto& event : events_)
    if (event.tabId) tabIds_.push_back(*event.tabId);
  // unique removes only neighbouring duplicates, so the sort must come first.
  std::sort(tabIds_.begin(), tabIds_.end());
  tabIds_.erase(std::unique(tabIds_.begin(), tabIds_.end()), tabIds_.end());
  rebuildLayout();
}

void IsoFlowState::selectTab(std::int64_t tab) {
  auto before = effectiveTab();
  selectedTab_ = tab;
  // Choosing the first tab when none was chosen leaves the effective tab, and so the layout, as it
  // was.
  if (effectiveTab() != before) rebuildLayout();
}

void IsoFlowState::rebuildLayout() { layout_ = IsoLayout::build(events_, effectiveTab()); }

const IsoBuilding* IsoFlowState::selectedInLayout() const {
  if (!selectedBuilding_) return nullptr;
  for (const auto& building : layout_.buildings)
    if (building.id == *selectedBuilding_) return &building;
  return nullptr;
}

void IsoFlowState::navigate(NavDirection direction) {
  const auto& buildings = layout_.buildings;
  if (buildings.empty()) return;
  const IsoBuilding* selected = selectedInLayout();
  if (!selected) {
    selectedBuilding_ = buildings.front().id;
    return;
  }
  std::size_t n = buildings.size(), i = static_cast<std::size_t>(selected - buildings.data());
  bool back = direction == NavDirection::left || direction == NavDirection::up;
  // Adding n first avoids unsigned wrap-around: from index 0 of 3, going back gives (0 + 3 - 1) %
  // 3 = 2.
  selectedBuilding_ = buildings[back ? (i + n - 1) % n : (i + 1) % n].id;
}

std::optional<std::string> IsoFlowState::togglePin(const IsoBuilding& building) {
  if (pinned_.erase(building.id) > 0) return std::nullopt;
  pinned_.insert(building.id);
  return building.url;
}

void IsoFlowState::dragChanged(double translationX, double translationY) {
  if (!std::isfinite(translationX) || !std::isfinite(translationY)) return;
  offsetX_ = dragStart_.x + translationX;
  offsetY_ = dragStart_.y + translationY;
}

void IsoFlowState::pinchChanged(double magnification) { zoom_ = zoomAfterPinch(pinchStart_, magnification); }

void IsoFlowState::wheelZoom(double notches) {
  // A NaN or infinite input would otherwise spread into the zoom.
  if (!std::isfinite(notches)) return;
  zoom_ = zoomAfterPinch(zoom_, std::pow(kWheelZoomFactor, notches));
}

void IsoFlowState::resetView() {
  offsetX_ = offsetY_ = 0;
  zoom_ = 1;
}

}  // namespace halcyte
