#pragma once

// What the automation callbacks need of two bridges of a session window: the
// pool of guest connections to the browser's DevTools endpoint (port 5200)
// and the precise scroll channel. The session's own bridges implement these;
// the callbacks see nothing else of them. Main sequence only.

#include <optional>
#include <utility>

#include "Platform/core/unique_fd.h"

namespace halcyte {

class CDPConnectionPool {
 public:
  virtual ~CDPConnectionPool() = default;
  // Removes and returns the oldest pooled guest connection, or none when the
  // pool is empty. The connection is not put back: the caller owns it.
  virtual std::optional<UniqueFd> dequeueConnection() = 0;
  // True once the pool has held two connections.
  virtual bool isReady() const = 0;
};

class ScrollInjector {
 public:
  virtual ~ScrollInjector() = default;
  // True when one of the scroll transports is ready.
  virtual bool canSend() const = 0;
  // Delivers one precise scroll of (dx, dy) at (x, y) with the given modifier keys.
  virtual void sendScroll(double dx, double dy, double x, double y, bool shift, bool ctrl, bool alt) = 0;
  // The default injection point, when the bridge has a provider for one.
  virtual std::optional<std::pair<double, double>> defaultPoint() const = 0;
};

}  // namespace halcyte
