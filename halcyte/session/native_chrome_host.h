#pragma once

// What the profile chip of a window's native chrome asks of the
// application: the launch picker, the profile windows, whether a profile is
// managed and its current stored form. The application delegate answers it
// (DelegateChromeHost). Main sequence only.

#include <memory>
#include <optional>

#include "Platform/core/uuid.h"
#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

class ProfileEditorController;

class NativeChromeHost {
 public:
  virtual ~NativeChromeHost() = default;
  virtual void chooseProfileAndOpen(std::optional<UUID> preselecting) = 0;
  // None while the application has no profile windows.
  virtual ProfileEditorController* profileEditor() = 0;
  virtual bool isManaged(const UUID& profileID) = 0;
  // None when the profile no longer exists.
  virtual std::optional<Profile> profile(const UUID& profileID) = 0;
};

}  // namespace halcyte
