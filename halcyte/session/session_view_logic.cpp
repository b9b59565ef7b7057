/*
 * Turns pointer, scroll, key and pinch events into decisions and guest positions without touching
 * a widget or a bridge. The free functions depend on their arguments alone; the one piece of state
 * is the button mask in PointerPath, which follows presses and releases through handle. Points
 * arrive with y upwards, so the conversions to guest rows subtract y from the view height.
 */
#include "halcyte/session/session_view_logic.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace halcyte::session_view {

ViewPoint fromTopLeft(double x, double yFromTop, double height) { return {x, height - yFromTop}; }

std::pair<std::int64_t, std::int64_t> guestCoordinates(ViewPoint point, ViewSize bounds, std::int64_t displayWidth,
                                                       std::int64_t displayHeight) {
  // A view without area receives neither drags nor pinches; answer the origin.
  if (!(bounds.width > 0) || !(bounds.height > 0) || !std::isfinite(point.x) || !std::isfinite(point.y)) return {0, 0};
  // Edges are not clamped: in a 960-point view on a 1920-pixel display, x 480 gives 960 and x 960
  // gives 1920, one past the last column.
  double x = point.x * double(displayWidth) / bounds.width;
  double y = (bounds.height - point.y) * double(displayHeight) / bounds.height;
  return {std::int64_t(std::trunc(x)), std::int64_t(std::trunc(y))};
}

std::pair<double, double> scrollPoint(ViewPoint point, double viewHeight, double scale, std::int64_t insetPixels) {
  // With scale 2, inset 80, height 600 and y 590 the row is 2 * 10 - 80 = -60, which the last line
  // raises to 0.
  double s = std::max(scale, 1.0);
  double x = point.x * s;
  double y = s * (viewHeight - point.y) - double(insetPixels);
  return {std::max(x, 0.0), std::max(y, 0.0)};
}

int cascadeOffset(std::int64_t windowCount) {
  std::int64_t k = (windowCount - 1) % 5;  // keeps the dividend's sign
  return int(25 * k);
}

bool reportsMagnification(double increment) { return std::fabs(increment) > 0.005; }

PointerDecision PointerPath::handle(PointerKind kind, std::int64_t button, ViewPoint point, ViewSize bounds,
                                    bool hasBridge, bool inputReady) {
  if (!hasBridge) return {};
  if (!inputReady) return {true, std::nullopt};
  // The mask changes before the position is checked, so a release at a non-finite point still
  // clears its bit although nothing is sent.
  if (kind == PointerKind::press) buttons_ |= button;
  if (kind == PointerKind::release) buttons_ &= ~button;
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return {true, std::nullopt};
  PointerSend send;
  // The lower bound of 1 keeps a view without area from dividing by zero.
  send.x = point.x / std::max(bounds.width, 1.0);
  send.y = 1 - point.y / std::max(bounds.height, 1.0);
  send.buttons = buttons_;
  send.immediately = kind != PointerKind::move;
  send.needsFocus = kind != PointerKind::move || buttons_ != 0;
  return {true, send};
}

std::int64_t buttonBit(int qtButtonIndex) {
  if (qtButtonIndex == 0) return 1;
  if (qtButtonIndex == 1) return 2;
  return 4;
}

bool isGuestEditingKey(const std::string& characters) {
  static constexpr std::array<const char*, 11> keys{"c", "v", "x", "a", "z", "=", "-", "+", "0", "f", "g"};
  return std::any_of(keys.begin(), keys.end(), [&](const char* key) { return characters == key; });
}

KeyEquivalentRoute keyEquivalentRoute(bool primary, bool control, const std::string& characters) {
  if (!primary || control) return KeyEquivalentRoute::superclass;
  if (isGuestEditingKey(characters)) return KeyEquivalentRoute::superclass;
  return KeyEquivalentRoute::askMenu;
}

bool consumesUnhandledKeyEquivalent(bool onlyPrimary, const std::string& characters) {
  return onlyPrimary && characters == "p";
}

bool acceptsFirstResponder(bool declinesFirstResponder, bool inputReady, bool hasPointerBridge, bool superclassAnswer) {
  if (declinesFirstResponder || !inputReady) return false;
  return hasPointerBridge ? true : superclassAnswer;
}

}  // namespace halcyte::session_view
