#pragma once

// The launch picker ("Start a Browser Session") as the application delegate
// drives it: shown for the first window and on a reopen, it answers the
// profile and network chosen, or none. Lives on the main sequence.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"

namespace halcyte {

struct LaunchChoice {
  UUID profileID;
  std::string network;
};

class LaunchPicker {
 public:
  using Completion = std::function<void(std::optional<LaunchChoice>)>;

  virtual ~LaunchPicker() = default;

  // Shows the picker with `initialProfileID` preselected. False when it was
  // not shown (there are no profiles); then `completion` is never called.
  // Otherwise `completion` runs once, when the picker ends.
  virtual bool show(std::optional<UUID> initialProfileID, Completion completion) = 0;
  // True while the picker's window is up.
  virtual bool isUp() const = 0;
  // Makes the picker's window key and brings it to the front.
  virtual void bringToFront() = 0;
  // Ends the picker without a choice (its completion gets none); nothing
  // when it is not up. Also what closing its window does.
  virtual void close() = 0;

  // A picker that is never shown, for builds without the profile windows:
  // the first window then opens the start-up profile.
  static std::shared_ptr<LaunchPicker> unavailable();
};

}  // namespace halcyte
