/*
 * Serves the profile editor through the application delegate, locking the weak reference anew in
 * each call. Sessions go out as opaque handles paired with a profile id and come back through
 * restartSession.
 */
#include "halcyte/delegate/delegate_profile_editor_host.h"

#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte {

bool DelegateProfileEditorHost::hasProfileResourcesInUse(const UUID& profileID) {
  auto delegate = delegate_.lock();
  return !delegate || delegate->hasProfileResourcesInUse(profileID);
}

void DelegateProfileEditorHost::openWindow(const UUID& profileID) {
  if (auto delegate = delegate_.lock()) delegate->openWindow(profileID);
}

std::vector<ProfileEditorHost::OpenSession> DelegateProfileEditorHost::sessions() {
  std::vector<OpenSession> open;
  auto delegate = delegate_.lock();
  if (!delegate) return open;
  for (const auto& session : delegate->sessions()) {
    // A session without a profile is still listed, with an empty id.
    std::optional<UUID> profileID;
    if (session->profile()) profileID = session->profile()->id();
    // The void handle shares ownership, so a session that closes while the editor holds the list
    // remains a valid object.
    open.push_back({std::static_pointer_cast<void>(session), profileID});
  }
  return open;
}

Task<void> DelegateProfileEditorHost::restartSession(OpenSession session, Profile profile) {
  auto delegate = delegate_.lock();
  if (!delegate || !session.handle) co_return;
  // The handle was made from a BrowserSession in sessions().
  auto browser = std::static_pointer_cast<BrowserSession>(session.handle);
  // `delegate` stays in the coroutine's frame, which keeps it alive until the restart ends.
  auto restarting = delegate->restartSession(std::move(browser), std::move(profile));
  co_await restarting;
}

// Without a delegate the callback is dropped uncalled, so nothing counts as accepted.
void DelegateProfileEditorHost::showWarpEULA(std::function<void()> onAccepted) {
  if (auto delegate = delegate_.lock()) delegate->showWarpEULA(std::move(onAccepted));
}

void DelegateProfileEditorHost::showPhishingConsent(std::function<void()> onAccepted) {
  if (auto delegate = delegate_.lock()) delegate->showPhishingConsent(std::move(onAccepted));
}

}  // namespace halcyte
