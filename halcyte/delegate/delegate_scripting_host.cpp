/*
 * Carries scripting commands to the running application: profile commands go to the profile
 * manager, pool commands to the application state, and window commands to the session with the
 * given id. Methods that need the delegate lock it for the length of the call and fall back to an
 * empty or neutral value when it is gone. storeSecret needs only the keychain and the executor,
 * which are held by reference and must outlive this host and the work it has queued.
 */
#include "halcyte/delegate/delegate_scripting_host.h"

#include <filesystem>

#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/trace/trace_bridge.h"
#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte {
namespace {

// Compares ids one by one; null means the session has left the delegate's list. The shared pointer
// returned keeps a found session alive while the caller acts on it.
std::shared_ptr<BrowserSession> sessionWithID(const GUIAppDelegate& delegate, const UUID& id) {
  for (auto& session : delegate.sessions()) {
    if (session->id() == id) return session;
  }
  return nullptr;
}

}  // namespace

DelegateScriptingHost::DelegateScriptingHost(std::weak_ptr<GUIAppDelegate> delegate, Keychain& keychain,
                                             MainExecutor& executor)
    : delegate_(std::move(delegate)), keychain_(keychain), executor_(executor) {}

std::vector<Profile> DelegateScriptingHost::allProfiles() const {
  auto d = delegate_.lock();
  return d ? d->state().profileManager().allProfiles() : std::vector<Profile>();
}

std::optional<Profile> DelegateScriptingHost::profile(const UUID& id) const {
  auto d = delegate_.lock();
  return d ? d->state().profileManager().profile(id) : std::nullopt;
}

bool DelegateScriptingHost::isManaged(const UUID& id) const {
  auto d = delegate_.lock();
  return d && d->state().profileManager().isManaged(id);
}

Profile DelegateScriptingHost::createProfile(std::string name, std::string comments, std::optional<ProfileColor> color,
                                             ProfileSettings settings) {
  auto d = delegate_.lock();
  if (!d) return Profile(std::move(name), std::move(comments), color, std::move(settings));  // stored nowhere
  return d->state().profileManager().createProfile(std::move(name), std::move(comments), color, std::move(settings));
}

void DelegateScriptingHost::updateProfile(const Profile& profile) {
  if (auto d = delegate_.lock()) d->state().profileManager().updateProfile(profile);
}

void DelegateScriptingHost::deleteProfile(const UUID& id, std::function<void(std::vector<std::string>)> done) {
  auto d = delegate_.lock();
  // The completion still runs, at once and with an empty list, so a caller waiting for it is not
  // left hanging.
  if (!d) return done({});
  d->state().profileManager().deleteProfile(id, std::move(done));
  // The selection, launch profile and profile version are repaired as after the editor's own delete.
  if (ProfileEditorController* editor = d->profileEditor()) editor->profileDeleted(id);
}

bool DelegateScriptingHost::profileDiskExists(const UUID& id) const {
  auto d = delegate_.lock();
  // With an error code `exists` does not throw: a path that cannot be examined counts as no disk.
  std::error_code error;
  return d && std::filesystem::exists(d->state().profileManager().profileDiskURL(id), error);
}

bool DelegateScriptingHost::hasProfileResourcesInUse(const UUID& id) {
  auto d = delegate_.lock();
  return d && d->hasProfileResourcesInUse(id);
}

void DelegateScriptingHost::profileWithSecrets(
    const UUID& id, std::function<void(Result<std::optional<Profile>, KeychainFailure>)> done) {
  auto d = delegate_.lock();
  // This is a success holding no profile, not a keychain failure, and it arrives before the call
  // returns.
  if (!d) return done(std::optional<Profile>());
  d->state().profileManager().loadSecrets(id, std::move(done));
}

void DelegateScriptingHost::storeSecret(const UUID& profileID, std::string_view key, const std::string& secret,
                                        std::function<void(Result<void, KeychainFailure>)> done) {
  // The work runs later on the keychain worker, so the id, key and secret are captured as copies;
  // the view behind `key` may be gone by then. Only the keychain is captured by reference.
  KeychainWorker::shared().run<void>(
      executor_,
      [&keychain = keychain_, profileID, key = std::string(key), secret] {
        return VPNKeychain(keychain).store(profileID, key, secret);
      },
      std::move(done));
}

AppState::Phase DelegateScriptingHost::phase() const {
  auto d = delegate_.lock();
  // With no delegate the phase reads as still checking, not as an error.
  return d ? d->state().phase() : AppState::Phase::checking();
}

bool DelegateScriptingHost::poolReady() const {
  auto d = delegate_.lock();
  return d && d->state().poolReady();
}

std::int64_t DelegateScriptingHost::sessionCount() const {
  auto d = delegate_.lock();
  // The number comes from the application state, which the delegate sets from its session list; it
  // is not counted afresh here.
  return d ? d->state().sessionCount() : 0;
}

void DelegateScriptingHost::restartPool() {
  if (auto d = delegate_.lock()) d->state().restartPool();
}

void DelegateScriptingHost::openProfileSettings(const UUID& profileID, const std::optional<std::string>& category) {
  auto d = delegate_.lock();
  if (!d) return;
  // The delegate installs this callback during its start-up, so it can still be empty. The
  // installed one does nothing for an unknown profile id or when there is no profile editor.
  auto callback = d->state().onOpenProfileSettings();
  if (callback) callback(profileID, category);
}

std::vector<ScriptSession> DelegateScriptingHost::sessions() const {
  std::vector<ScriptSession> list;
  if (auto d = delegate_.lock()) {
    // Later commands take the id and search the list again, so a session closed in between is
    // simply not found.
    for (auto& session : d->sessions()) list.push_back({session->id(), session->profile()});
  }
  return list;
}

void DelegateScriptingHost::toggleWarp(const UUID& sessionID) {
  auto d = delegate_.lock();
  if (auto session = d ? sessionWithID(*d, sessionID) : nullptr) session->toggleWarp();
}

void DelegateScriptingHost::toggleTraceRecording(const UUID& sessionID) {
  auto d = delegate_.lock();
  if (auto session = d ? sessionWithID(*d, sessionID) : nullptr) session->toggleTraceRecording();
}

std::optional<std::string> DelegateScriptingHost::traceJSON(const UUID& sessionID) {
  auto d = delegate_.lock();
  auto session = d ? sessionWithID(*d, sessionID) : nullptr;
  // `session` is held until the return, so the session outlives the use of this raw pointer. A
  // missing delegate, session or bridge all end in the same empty answer.
  TraceBridge* bridge = session ? session->traceBridge() : nullptr;
  if (!bridge) return std::nullopt;
  return bridge->store().exportAsJSON();
}

Task<void> DelegateScriptingHost::restartSession(const UUID& sessionID, Profile profile) {
  auto d = delegate_.lock();
  auto session = d ? sessionWithID(*d, sessionID) : nullptr;
  if (!session) co_return;  // closed in the meantime
  // The session is handed over to the restart, while `d` stays in the coroutine's frame and keeps
  // the delegate alive until the restart ends.
  auto restarting = d->restartSession(std::move(session), std::move(profile));
  co_await restarting;
}

// Has no effect when the delegate was given no automation token path, since it then creates no
// server owner.
void DelegateScriptingHost::startAutomationServerIfNeeded() {
  if (auto d = delegate_.lock()) d->startAutomationServerIfNeeded();
}

void DelegateScriptingHost::stopAutomationServer() {
  if (auto d = delegate_.lock()) d->stopAutomationServer();
}

}  // namespace halcyte
