#pragma once

// The decisions of the session window's views, without Qt: where each
// pointer, scroll, key-equivalent, drag and pinch event goes and with which
// guest position. Positions are in view points with the origin at the bottom
// left (y upwards); the widgets convert once with `fromTopLeft`. Time is
// passed in (seconds on a monotonic clock), so the throttles are tested
// without waiting.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halcyte {

struct ViewPoint {
  double x = 0, y = 0;
};

struct ViewSize {
  double width = 0, height = 0;
};

namespace session_view {

// A widget position (origin top left, y downwards) in a view of `height`.
ViewPoint fromTopLeft(double x, double yFromTop, double height);

// The drop target's guest pixel for a point: x * displayWidth / w and
// (h - y) * displayHeight / h, truncated, unclamped.
std::pair<std::int64_t, std::int64_t> guestCoordinates(ViewPoint point, ViewSize bounds, std::int64_t displayWidth,
                                                       std::int64_t displayHeight);

// The precise-scroll point in guest device pixels from the top left of the
// page viewport (below `insetPixels` rows); never below 0.
std::pair<double, double> scrollPoint(ViewPoint point, double viewHeight, double scale, std::int64_t insetPixels);

// The window's offset for the n-th window of the run: 25 points for each of
// (n - 1) mod 5 steps.
int cascadeOffset(std::int64_t windowCount);

// Pinch increments of 0.005 or less are dropped.
bool reportsMagnification(double increment);

// Drag moves are reported at most every 0.05 s; entering restarts the interval.
class DragThrottle {
 public:
  static constexpr double interval = 0.05;
  void entered(double now) { last_ = now; }
  bool shouldReport(double now) {
    if (now - last_ < interval) return false;
    last_ = now;
    return true;
  }
  double lastMoveTime() const { return last_; }

 private:
  double last_ = 0;
};

// The view's pointer path over the guest pointer bridge.
enum class PointerKind { move, press, release };

struct PointerSend {
  double x = 0, y = 0;  // normalised, origin top left
  std::int64_t buttons = 0;
  bool immediately = false;
  bool needsFocus = false;
};

struct PointerDecision {
  bool consumed = false;             // false: the superclass handles the event
  std::optional<PointerSend> send;   // what goes to the bridge
};

class PointerPath {
 public:
  // `button`: 1 left, 2 right, 4 any other. `bounds` is the view's.
  PointerDecision handle(PointerKind kind, std::int64_t button, ViewPoint point, ViewSize bounds, bool hasBridge,
                         bool inputReady);
  std::int64_t buttons() const { return buttons_; }

 private:
  std::int64_t buttons_ = 0;
};

// The bit of a pointer button: 1 left, 2 right, 4 every other.
std::int64_t buttonBit(int qtButtonIndex);

// Key equivalents: whether the view offers the event to the application's
// menu, and what it answers when the menu does not take it.
enum class KeyEquivalentRoute { superclass, askMenu };
// `primary` is the host shortcut modifier (Super), `control` Ctrl (with it
// the key stays with the guest); `characters` ignore modifiers.
KeyEquivalentRoute keyEquivalentRoute(bool primary, bool control, const std::string& characters);
// After the menu declined: true when the event is consumed anyway (a plain
// primary-P, so that printing never reaches the guest).
bool consumesUnhandledKeyEquivalent(bool onlyPrimary, const std::string& characters);
// The guest editing keys: with the primary modifier they stay with the guest.
bool isGuestEditingKey(const std::string& characters);

bool acceptsFirstResponder(bool declinesFirstResponder, bool inputReady, bool hasPointerBridge, bool superclassAnswer);

}  // namespace session_view

}  // namespace halcyte
