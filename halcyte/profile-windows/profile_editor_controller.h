#pragma once

// The controller of the profile windows, as the application delegate uses
// it: the Profiles window, the new-profile form, a profile's settings, the
// confirmed delete and the colour and creation of a profile made in the
// launch picker. Created once at start-up and kept for the process's
// lifetime. Lives on the main sequence.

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
  // After a profile was deleted on another road (a script): repairs what
  // named it, as a confirmed delete does (the selection, the launch profile,
  // the profile version).
  virtual void profileDeleted(const UUID& profileID) { (void)profileID; }
  // The colour a new profile starts with: the first one no profile has.
  virtual std::optional<ProfileColor> suggestedColor() { return std::nullopt; }
  // Stores a new profile with the defaults of new profiles and selects it;
  // none when this controller cannot create profiles.
  virtual std::optional<Profile> createProfile(const std::string& name, std::optional<ProfileColor> color) {
    (void)name;
    (void)color;
    return std::nullopt;
  }
};

}  // namespace halcyte
