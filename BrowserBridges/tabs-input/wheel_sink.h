#pragma once

// Where the precise-scrolling bridge sends its direct wheel events: the
// DevTools wheel injector in the application, a recorder in tests.
// Called on the main sequence.

#include <string>

namespace halcyte {

class WheelSink {
 public:
  virtual ~WheelSink() = default;
  virtual bool isReady() const = 0;
  // One wheel event for the DevTools target `targetId`: the position in CSS
  // pixels, DevTools deltas and modifier bits (Alt 1, Ctrl 2, Shift 8).
  virtual void wheel(const std::string& targetId, double x, double y, double dx, double dy, int modifiers) = 0;
  virtual void stop() = 0;
};

}  // namespace halcyte
