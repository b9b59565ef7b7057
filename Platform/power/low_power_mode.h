#pragma once

// The host's battery-saving switch. On Linux that is power-profiles-daemon's
// "power-saver" profile, or, without that daemon, UPower's on-battery state.

#include <memory>

namespace halcyte {

class LowPowerMode {
 public:
  virtual ~LowPowerMode() = default;
  // Read afresh on each call; false when neither service answers.
  virtual bool isEnabled() = 0;

  // The system's source over D-Bus (system bus).
  static std::shared_ptr<LowPowerMode> system();
};

}  // namespace halcyte
