/*
 * Passes the window chrome's requests on to the application delegate, holding a strong reference
 * for the length of each call so that the delegate cannot be destroyed halfway through.
 */
#include "halcyte/delegate/delegate_chrome_host.h"

#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte {

void DelegateChromeHost::chooseProfileAndOpen(std::optional<UUID> preselecting) {
  if (auto delegate = delegate_.lock()) delegate->chooseProfileAndOpen(preselecting);
}

// The delegate owns the controller and the strong reference ends on return, so callers must not
// keep the pointer.
ProfileEditorController* DelegateChromeHost::profileEditor() {
  auto delegate = delegate_.lock();
  return delegate ? delegate->profileEditor() : nullptr;
}

bool DelegateChromeHost::isManaged(const UUID& profileID) {
  auto delegate = delegate_.lock();
  return delegate && delegate->state().profileManager().isManaged(profileID);
}

std::optional<Profile> DelegateChromeHost::profile(const UUID& profileID) {
  auto delegate = delegate_.lock();
  if (!delegate) return std::nullopt;
  return delegate->state().profileManager().profile(profileID);
}

}  // namespace halcyte
