#pragma once

// The controller of the profile windows, as the application delegate uses
// it: it opens a profile's settings. Created once at start-up and kept for
// the process's lifetime. Lives on the main sequence.

#include <optional>
#include <string>

#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

class ProfileEditorController {
 public:
  virtual ~ProfileEditorController() = default;

  // Shows the profile's settings on `category` (none, or a name that matches
  // none: the general settings); read-only for a managed profile.
  virtual void presentSettings(const Profile& profile, const std::optional<std::string>& category) = 0;
  // The new-profile form.
  virtual void presentNewProfile() {}
  // The Profiles window.
  virtual void presentPicker() {}
  // Asks for confirmation (refusing while the profile is open) and deletes it.
  virtual void confirmDelete(const UUID& profileID) { (void)profileID; }
};

}  // namespace halcyte
