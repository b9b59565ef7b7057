#pragma once

// The launch picker ("Start a Browser Session") as the application delegate
// drives it: shown for the first window and on a reopen, it answers the
// profile and network chosen, or none. Lives on the main sequence.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/vmconfig/vm_config.h"

class QWidget;

namespace halcyte {

struct LaunchChoice {
  UUID profileID;
  std::string network;
};

// What the picker is filled with: the delegate's preselection and the
// default network for it.
struct LaunchPickerInputs {
  std::vector<VMConfig::BridgedInterface> interfaces;
  std::vector<Profile> profiles;
  std::optional<UUID> profileID;
  std::string network = "nat";
  // The colour proposed for a profile created in the picker, and its
  // creation (the new profile, stored and selected; none when it could not be).
  std::function<std::optional<ProfileColor>()> suggestedColor;
  std::function<std::optional<Profile>(const std::string& name, std::optional<ProfileColor> color)> createProfile;
  // Gives the picker's window the application's menu bar, before the window
  // is sized and shown; none: no menu bar.
  std::function<void(QWidget& window)> attachMenuBar;
};

class LaunchPicker {
 public:
  using Completion = std::function<void(std::optional<LaunchChoice>)>;

  virtual ~LaunchPicker() = default;

  // Shows the picker with `initialProfileID` preselected. False when it was
  // not shown (there are no profiles); then `completion` is never called.
  // Otherwise `completion` runs once, when the picker ends.
  virtual bool show(std::optional<UUID> initialProfileID, Completion completion) = 0;
  // Shows the picker filled with `inputs`; the same contract as show(). A
  // picker that chooses its own filling only takes the preselection.
  virtual bool present(const LaunchPickerInputs& inputs, Completion completion) {
    return show(inputs.profileID, std::move(completion));
  }
  // True while the picker's window is up.
  virtual bool isUp() const = 0;
  // Makes the picker's window key and brings it to the front.
  virtual void bringToFront() = 0;
  // Ends the picker without a choice (its completion gets none); nothing
  // when it is not up. Also what closing its window does.
  virtual void close() = 0;
  // The picker's window while it is up; none for a picker without one.
  virtual QWidget* window() const { return nullptr; }

  // A picker that is never shown, for builds without the profile windows:
  // the first window then opens the start-up profile.
  static std::shared_ptr<LaunchPicker> unavailable();

  // The network a session of `profile` starts on: the profile's own
  // interface setting, else the bridged interface of the app-wide settings
  // when "vm.networkMode" is "bridged", else "nat"; anything but "nat" or one
  // of `interfaces` becomes "nat".
  static std::string defaultNetwork(const std::optional<Profile>& profile,
                                    const std::vector<VMConfig::BridgedInterface>& interfaces,
                                    const std::optional<std::string>& networkMode,
                                    const std::optional<std::string>& bridgedInterface);
};

}  // namespace halcyte
