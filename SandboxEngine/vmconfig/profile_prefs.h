#pragma once

// Two small per-profile choices kept in the user defaults on this machine
// rather than in the profile: whether previous tabs are restored, and whether
// closing a window asks first. Keys are "profilePrefs.<uuid>.…" with the UUID
// in lower case.

#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "Platform/settings/user_defaults.h"

namespace halcyte {

class ProfilePrefs {
 public:
  enum class RestoreDecision { restore, fresh };

  explicit ProfilePrefs(UserDefaults& defaults) : defaults_(defaults) {}

  // The remembered choice; none when absent or holding any other text.
  std::optional<RestoreDecision> restoreTabsDecision(const UUID& profileID) const;
  // None forgets the choice.
  void setRestoreTabsDecision(std::optional<RestoreDecision> decision, const UUID& profileID);

  bool skipCloseConfirm(const UUID& profileID) const;
  // Stored only as true; false removes the key.
  void setSkipCloseConfirm(bool skip, const UUID& profileID);

  // Removes both keys of the profile.
  void clear(const UUID& profileID);

  static std::string restoreTabsKey(const UUID& profileID);
  static std::string skipCloseConfirmKey(const UUID& profileID);

 private:
  UserDefaults& defaults_;
};

}  // namespace halcyte
