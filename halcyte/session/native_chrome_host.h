#pragma once

// What the profile chip of a window's native chrome asks of the
// application: the launch picker, the profile windows, whether a profile is
// managed and its current stored form. DelegateChromeHost answers from the
// application delegate once it is attached; before that (and after the
// delegate is gone) the chip's actions do nothing and no profile counts as
// managed. Main sequence only.

#include <memory>
#include <optional>

#include "Platform/core/uuid.h"
#include "SandboxEngine/profiles/profile.h"

namespace halcyte {

class GUIAppDelegate;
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

class DelegateChromeHost final : public NativeChromeHost {
 public:
  void attach(std::weak_ptr<GUIAppDelegate> delegate) { delegate_ = std::move(delegate); }

  void chooseProfileAndOpen(std::optional<UUID> preselecting) override;
  ProfileEditorController* profileEditor() override;
  bool isManaged(const UUID& profileID) override;
  std::optional<Profile> profile(const UUID& profileID) override;

 private:
  std::weak_ptr<GUIAppDelegate> delegate_;
};

}  // namespace halcyte
