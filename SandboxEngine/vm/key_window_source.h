#pragma once

// The application's windows as the engine sees them: opaque identities, which
// one is the key window, and key-status changes. The GUI implements it on its
// focus-window events. Main sequence only.

#include <cstdint>
#include <functional>
#include <optional>

namespace halcyte {

class KeyWindowSource {
 public:
  using WindowId = std::uintptr_t;
  using Observer = std::function<void(WindowId window, bool becameKey)>;
  using ObserverId = std::uint64_t;

  virtual ~KeyWindowSource() = default;
  virtual std::optional<WindowId> keyWindow() const = 0;
  virtual bool exists(WindowId window) const = 0;
  virtual ObserverId addObserver(Observer observer) = 0;
  virtual void removeObserver(ObserverId id) = 0;
};

}  // namespace halcyte
