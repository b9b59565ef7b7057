#pragma once

// The application delegate as the profile windows' controller sees it. Holds
// the delegate weakly: once it is gone, every profile counts as in use, there
// are no sessions and nothing opens.

#include <memory>

#include "halcyte/profile-windows/profile_editor_host.h"

namespace halcyte {

class GUIAppDelegate;

class DelegateProfileEditorHost final : public ProfileEditorHost {
 public:
  explicit DelegateProfileEditorHost(std::weak_ptr<GUIAppDelegate> delegate) : delegate_(std::move(delegate)) {}

  bool hasProfileResourcesInUse(const UUID& profileID) override;
  void openWindow(const UUID& profileID) override;
  std::vector<OpenSession> sessions() override;
  Task<void> restartSession(OpenSession session, Profile profile) override;
  void showWarpEULA(std::function<void()> onAccepted) override;
  void showPhishingConsent(std::function<void()> onAccepted) override;

 private:
  std::weak_ptr<GUIAppDelegate> delegate_;
};

}  // namespace halcyte
