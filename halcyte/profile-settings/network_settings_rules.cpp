// The Network Isolation page's interface choices.

#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

// The two fixed choices come first, so followApp is at index 0, nat at 1 and bridges from 2 on.
std::vector<ProfileSettingsModel::NetworkOption> ProfileSettingsModel::networkOptions() const {
  std::vector<NetworkOption> options = {
      {NetworkOption::Kind::followApp, "", ""},
      {NetworkOption::Kind::nat, "nat", ""},
  };
  if (env_.bridgedInterfaces) {
    for (const auto& interface : env_.bridgedInterfaces()) {
      options.push_back({NetworkOption::Kind::bridge, interface.id, interface.displayName()});
    }
  }
  return options;
}

// The first match wins, so an interface whose id is "nat" would select index 1. A stored interface
// that is no longer listed gives nullopt.
std::optional<std::size_t> ProfileSettingsModel::networkSelection(const std::vector<NetworkOption>& options,
                                                                  const std::string& stored) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].value == stored) return i;
  }
  return std::nullopt;
}

}  // namespace halcyte
