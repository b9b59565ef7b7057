#pragma once

// The user's choice of when idle session VMs may be paused ("vm.energyMode").

#include <optional>
#include <string_view>

namespace halcyte {

enum class EnergyMode { highPower, automatic, lowPower };

inline const char* rawValue(EnergyMode mode) {
  switch (mode) {
    case EnergyMode::highPower:
      return "highPower";
    case EnergyMode::automatic:
      return "automatic";
    case EnergyMode::lowPower:
      return "lowPower";
  }
  return "automatic";
}

inline std::optional<EnergyMode> energyModeFromRawValue(std::string_view raw) {
  if (raw == "highPower") return EnergyMode::highPower;
  if (raw == "automatic") return EnergyMode::automatic;
  if (raw == "lowPower") return EnergyMode::lowPower;
  return std::nullopt;
}

// The stored form, read tolerantly: anything unknown (or nothing) is automatic.
inline EnergyMode energyModeFromStorageValue(const std::optional<std::string_view>& stored) {
  if (!stored) return EnergyMode::automatic;
  auto mode = energyModeFromRawValue(*stored);
  return mode && *mode != EnergyMode::automatic ? *mode : EnergyMode::automatic;
}

// Pausing is allowed in low-power mode, and in automatic mode while the host's
// battery saver is on; never in high-power mode.
inline bool suspensionAllowed(EnergyMode mode, bool lowPowerModeOn) {
  return mode == EnergyMode::lowPower || (mode == EnergyMode::automatic && lowPowerModeOn);
}

}  // namespace halcyte
