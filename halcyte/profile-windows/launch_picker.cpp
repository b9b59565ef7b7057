/*
 * Supplies a picker that refuses to be shown, and the rule that turns the profile's and the
 * app-wide settings into "nat" or the id of a listed interface.
 */
#include "halcyte/profile-windows/launch_picker.h"

namespace halcyte {

namespace {

class NoLaunchPicker final : public LaunchPicker {
 public:
  bool show(std::optional<UUID>, Completion) override { return false; }
  bool isUp() const override { return false; }
  void bringToFront() override {}
  void close() override {}
};

}  // namespace

std::shared_ptr<LaunchPicker> LaunchPicker::unavailable() { return std::make_shared<NoLaunchPicker>(); }

std::string LaunchPicker::defaultNetwork(const std::optional<Profile>& profile,
                                         const std::vector<VMConfig::BridgedInterface>& interfaces,
                                         const std::optional<std::string>& networkMode,
                                         const std::optional<std::string>& bridgedInterface) {
  std::string answer = "nat";
  // A profile's own setting wins even when its interface is not listed: with "en5" set and only
  // "en0" listed the answer is "nat", and the app-wide bridged interface is not tried.
  if (profile && !profile->settings.networkInterface.empty()) {
    answer = profile->settings.networkInterface;
  } else if (networkMode == "bridged" && bridgedInterface) {
    answer = *bridgedInterface;
  }
  if (answer == "nat") return answer;
  for (auto& interface : interfaces) {
    if (interface.id == answer) return answer;
  }
  return "nat";
}

}  // namespace halcyte
