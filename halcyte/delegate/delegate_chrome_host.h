#pragma once

// The native chrome's host served by the application delegate once it is
// attached; before that (and after the delegate is gone) the chip's actions
// do nothing and no profile counts as managed. Main sequence only.

#include <memory>
#include <optional>

#include "halcyte/session/native_chrome_host.h"

namespace halcyte {

class GUIAppDelegate;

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
