// The road from a window request to a session window: deferred requests and
// the pending launch, reuse of an open window, the profile's configuration,
// disk, key and restore decision, the claim with its starting window, and the
// registration of the new session.

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <atomic>
#include <stdexcept>

#include "Platform/core/log.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "SandboxEngine/vmconfig/profile_prefs.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/delegate/starting_window.h"
#include "halcyte/delegate/web_url.h"
#include "halcyte/setup/starting_panel.h"

namespace halcyte {

namespace {

// Rethrows the stored error to see its type, the only way to look inside an exception_ptr. A null
// pointer and anything not derived from std::exception count as no network failure, so plainClaim
// treats them like every other claim error.
bool isNetworkFilterFailure(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return SandboxError::isNetworkFailure(&e);
  } catch (...) {
    return false;
  }
}

// The starting panel in a small titled window without window controls.
std::unique_ptr<QWidget> startingPanelForWindow() {
  // CustomizeWindowHint drops the default title bar decorations, and WindowTitleHint then brings
  // back the bare title bar, so the panel cannot be closed by a button while a claim runs.
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window->setWindowTitle("Halcyte");
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // The panel and the layout are raw allocations owned by the window through Qt parenthood;
  // deleting the window deletes both.
  layout->addWidget(new StartingPanel(window.get()));
  return window;
}

}  // namespace

// Everything prepared for one profile window, kept for its claim and its retry.
struct GUIAppDelegate::ProfileWindowRequest {
  Profile profile;
  std::optional<std::string> initialURL;
  std::optional<std::string> networkOverride;
  VMConfig config;
  // Set only when the profile has VirusTotal switched on, even if a key is stored.
  std::optional<std::string> virusTotalAPIKey;
  // Set only for a persistent profile whose disk exists; empty means the claim gets no profile
  // disk.
  std::optional<std::filesystem::path> profileImageDir;
  std::optional<std::string> profileDiskKey;
  // Can become true only for a disk that was there before this opening and whose tabs the user, or
  // a remembered decision, wants back.
  bool restore = false;
  std::shared_ptr<AudioDefaultsChange> audio;
  std::optional<ManagedMTLSMaterial> mtls;
};


// Builds the callback that a claim carries for showing the starting window. Both captures are
// weak: the placeholder belongs to the claim coroutine, so a call arriving after that coroutine
// has ended finds nothing to show and returns.
std::function<void()> GUIAppDelegate::coldBootHandler(const std::shared_ptr<StartingWindow>& placeholder) {
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  std::weak_ptr<StartingWindow> weakPlaceholder = placeholder;
  return [weak, weakPlaceholder] {
    auto self = weak.lock();
    auto window = weakPlaceholder.lock();
    if (!self || !window) return;
    window->show(self->env_.makeStartingWindow ? self->env_.makeStartingWindow() : startingPanelForWindow());
  };
}

// ---- Deferred requests ----

void GUIAppDelegate::poolDidBecomeReady() {
  if (setupWindow_) {
    setupWindow_->hide();
    // Deletion waits for the event loop, so this stays valid even when the call came from a
    // handler running inside the setup window.
    setupWindow_->deleteLater();
    setupWindow_ = nullptr;
  }
  // Without a waiting URL the stored launch alone decides what opens.
  if (!pendingURL_) return performPendingLaunch();
  auto url = std::move(*pendingURL_);
  // Cleared before anything is opened, because openNewBrowser stores into pendingURL_ again if the
  // pool turns out not to be ready.
  pendingURL_.reset();
  // A waiting profile launch without a URL is merged with the waiting URL: if a window of profile
  // P was asked for and then a link came in, one window of P opens on that link, with the launch's
  // network. A launch of another kind, one with its own URL, or one whose profile is gone is
  // dropped, and the URL is routed through applicationOpen.
  if (pendingLaunch_ && pendingLaunch_->kind == PendingLaunch::Kind::profile && !pendingLaunch_->initialURL) {
    if (auto profile = state_->profileManager().profile(*pendingLaunch_->profileID)) {
      auto network = pendingLaunch_->network;
      pendingLaunch_.reset();
      return openNewBrowser(*profile, url, network);
    }
  }
  pendingLaunch_.reset();
  applicationOpen({url});
}

// Carries out the stored launch once. While the pool is not ready the launch stays stored for the
// next call; otherwise it is taken out before acting, since openNewBrowser and the branch below
// may store a new one.
void GUIAppDelegate::performPendingLaunch() {
  if (!state_->poolReady() || !pendingLaunch_) return;
  auto launch = std::move(*pendingLaunch_);
  pendingLaunch_.reset();
  if (launch.kind == PendingLaunch::Kind::profile) {
    // A profile deleted meanwhile is dropped without a message.
    if (auto profile = state_->profileManager().profile(*launch.profileID))
      openNewBrowser(*profile, launch.initialURL, launch.network);
    return;
  }
  // Reached only by launches that name no profile: they just want some window, whereas a profile
  // launch was handled above whatever is open.
  if (!sessions_.empty()) return;  // a window exists already
  if (!state_->profileManager().isReady()) {
    // The picker and the start-up profile both need the loaded profile list, so the launch is put
    // back and tried again after kPendingLaunchRetry. This repeats until the profiles are ready,
    // the launch is taken by someone else, or the delegate is gone.
    pendingLaunch_ = launch;
    spawn(pendingLaunchRetry(weak_from_this()));
    return;
  }
  if (launch.kind == PendingLaunch::Kind::launchPicker) {
    if (env_.launchPicker->isUp()) return env_.launchPicker->bringToFront();
    // A false result means no chooser was shown, and the launch falls through to the start-up
    // profile.
    if (presentProfileChooser(std::nullopt)) return;
  }
  openStartupProfile();
}

// Sleeps, then calls performPendingLaunch again. The strong reference is released before the sleep
// so that a waiting retry does not keep the delegate alive; the executor is therefore held by
// plain pointer and must outlive the sleep.
Task<void> GUIAppDelegate::pendingLaunchRetry(std::weak_ptr<GUIAppDelegate> weak) {
  MainExecutor* executor = nullptr;
  if (auto self = weak.lock()) executor = &self->env_.executor;
  if (!executor) co_return;
  auto sleeping = sleepFor(*executor, kPendingLaunchRetry);
  co_await sleeping;
  if (auto self = weak.lock()) self->performPendingLaunch();
}

void GUIAppDelegate::openStartupProfile() {
  if (auto profile = startupProfile()) {
    openNewBrowser(*profile, std::nullopt, std::nullopt);
  } else {
    // The explicitly typed empty optional selects the overload that opens a window without a
    // profile.
    openNewBrowser(std::optional<std::string>());
  }
}

// Tries the launch profile, then the selected one, then the first in the list. An id whose profile
// no longer exists falls through to the next choice, so the result is empty only when there are no
// profiles at all.
std::optional<Profile> GUIAppDelegate::startupProfile() const {
  auto& profiles = state_->profileManager();
  if (auto id = state_->launchProfileID()) {
    if (auto profile = profiles.profile(*id)) return profile;
  }
  if (auto id = state_->selectedProfileID()) {
    if (auto profile = profiles.profile(*id)) return profile;
  }
  auto all = profiles.allProfiles();
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Prefers a non-persistent profile with the well-known name and otherwise takes the first
// non-persistent one. A persistent profile is never returned, even if it bears that name.
std::optional<Profile> GUIAppDelegate::privateProfile() const {
  auto all = state_->profileManager().allProfiles();
  for (auto& profile : all) {
    if (profile.name == "Private Browsing" && !profile.settings.persistent) return profile;
  }
  for (auto& profile : all) {
    if (!profile.settings.persistent) return profile;
  }
  return std::nullopt;
}

// ---- A window of a profile ----

void GUIAppDelegate::openNewBrowser(const Profile& requested, std::optional<std::string> initialURL,
                                    std::optional<std::string> networkOverride) {
  closeLaunchPicker();
  // Reads the profile afresh, because a retry or a stored request may carry a copy older than the
  // user's latest edits; the passed copy serves only if the store has none.
  Profile profile = state_->profileManager().profile(requested.id()).value_or(requested);

  if (!(state_->pool() && state_->poolReady())) {
    if (initialURL) {
      pendingURL_ = std::move(initialURL);  // routed anew when the pool is ready
    } else {
      pendingLaunch_ = PendingLaunch::profile(profile.id(), std::nullopt, std::move(networkOverride));
    }
    if (state_->phase().kind != AppState::Phase::Kind::ready) showSetupWindow();
    return;
  }

  for (auto& session : sessions_) {
    if (session->closing() || !session->profile() || session->profile()->id() != profile.id()) continue;
    // A persistent profile is kept to one open window here, and a session with a shared owner is
    // also reused. The reused window keeps its running configuration; only the URL is handed on.
    if (profile.settings.persistent || session->hasSharedOwner()) {
      QMainWindow* window = session->window();
      // Raising does not bring a minimized window back, so it is restored first.
      if (window->isMinimized()) window->showNormal();
      window->raise();
      window->activateWindow();
      if (initialURL) session->navigateTo(*initialURL);
      return;
    }
    break;  // a non-persistent profile in a VM of its own gets another window
  }

  // Every later exit has to clear this flag while the delegate lives: prepareProfileWindow does so
  // when it refuses, profileOpen when secrets or the profile are missing, and profileClaim once
  // the claim has returned.
  state_->setIsLaunching(true);
  state_->profileManager().markUsed(profile.id());

  // A first pass of the configuration notes the secrets it reads; they, a
  // managed profile's mTLS material and the persistent disk are read on the
  // keychain worker before the window goes on. A profile that needs none of
  // them goes on at once.
  auto wanted = std::make_shared<KeychainSnapshot>();
  (void)configurationFor(profile, initialURL, networkOverride, *wanted);
  // So are the secret settings while the store has not read them from the
  // keyring: the window never boots without its proxy password or token.
  state_->profileManager().noteSecretReads(profile.id(), *wanted);
  std::optional<ProfileWindowSecrets::DiskRequest> disk;
  if (profile.settings.persistent) {
    disk = ProfileWindowSecrets::DiskRequest{state_->profileManager().profileDiskURL(profile.id()), kProfileDiskSizeGB,
                                             profile.settings.encryptOnDisk};
  }
  std::shared_ptr<ManagedMTLSRenewal> mtlsSource;
  if (state_->profileManager().isManaged(profile.id())) mtlsSource = env_.mtlsRenewal;
  if (ProfileWindowSecrets::nothingToGather(*wanted, disk, mtlsSource)) {
    ProfileWindowSecrets secrets;
    // prepareProfileWindow dereferences this snapshot, so it must be set even though nothing had
    // to be read.
    secrets.vpn = wanted;
    auto request = prepareProfileWindow(profile, initialURL, networkOverride, secrets);
    if (!request) return;
    spawn(profileClaim(weak_from_this(), std::make_shared<ProfileWindowRequest>(std::move(*request))));
    return;
  }
  spawn(profileOpen(weak_from_this(), profile, initialURL, networkOverride, std::move(wanted), std::move(disk),
                    std::move(mtlsSource)));
}

// Builds the configuration in layers, later ones winning: profile settings, session overrides,
// shared-window settings, then the network override and URL of this request. It runs twice per
// window with the same snapshot: first to note which secrets are wanted, then in
// prepareProfileWindow to use what was read.
VMConfig GUIAppDelegate::configurationFor(const Profile& profile, const std::optional<std::string>& initialURL,
                                          const std::optional<std::string>& networkOverride, Keychain& keychain) {
  VPNKeychain secrets(keychain);
  VMConfigInputs inputs{secrets, env_.defaults, env_.host, HostFacts::current(), environmentSwitch("HALCYTE_TEST_SUITE"),
                        state_->profileManager().clearedSecrets(profile.id())};
  VMConfig config = profile.settings.toVMConfig(profile.id(), inputs);
  config = state_->sharedWindowConfig(state_->applyingSessionOverrides(std::move(config)));
  if (networkOverride) config.networkInterface = *networkOverride;
  if (initialURL) config.homePage = *initialURL;
  return config;
}

// Reads the secrets on the keychain worker and then continues as the direct path does, with
// prepareProfileWindow and profileClaim. The arguments are taken by value because the coroutine
// outlives the call that spawned it, and references would dangle after the first suspension.
Task<void> GUIAppDelegate::profileOpen(std::weak_ptr<GUIAppDelegate> weak, Profile profile,
                                       std::optional<std::string> initialURL,
                                       std::optional<std::string> networkOverride,
                                       std::shared_ptr<KeychainSnapshot> wanted,
                                       std::optional<ProfileWindowSecrets::DiskRequest> disk,
                                       std::shared_ptr<ManagedMTLSRenewal> mtlsSource) {
  auto self = weak.lock();
  if (!self) co_return;
  auto& executor = self->env_.executor;
  // The keychain and executor are used after the delegate reference is dropped, so both must
  // outlive the delegate.
  Keychain& keychain = self->env_.keychain;
  self.reset();  // the delegate is not kept alive by the keyring
  // Set once this window has heard: a gathering still running after its
  // time-out asks the keyring nothing more.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto gathering = KeychainWorker::shared().perform<std::shared_ptr<ProfileWindowSecrets>>(
      executor, [&keychain, id = profile.id(), wanted, disk, mtlsSource, abandoned] {
        return ProfileWindowSecrets::gather(keychain, id, wanted, disk, mtlsSource, abandoned);
      });
  auto gathered = co_await gathering;
  abandoned->store(true);
  // The delegate may have gone during the wait, so it has to be locked again before any use.
  self = weak.lock();
  if (!self) co_return;

  // The retry starts over at openNewBrowser, so the profile, its secrets and the pool state are
  // all looked at anew.
  std::function<void()> retry = [weak, profile, initialURL, networkOverride] {
    if (auto self = weak.lock()) self->openNewBrowser(profile, initialURL, networkOverride);
  };
  if (!gathered) {
    // Without its secrets the window would boot with its VPN or disk missing:
    // it does not open, and the user is told why.
    logLine("Profile", "Could not read the secrets of '" + profile.name + "': " + gathered.error().detail);
    self->state_->setIsLaunching(false);
    self->showSessionError(std::make_exception_ptr(std::runtime_error(gathered.error().description())), retry);
    co_return;
  }
  // Checked before prepareDisk, so that no disk is created for a profile deleted while the keyring
  // was being read.
  if (!self->state_->profileManager().profile(profile.id())) {
    logLine("Profile", "'" + profile.name + "' was deleted before its window opened");
    self->state_->setIsLaunching(false);
    co_return;
  }
  // The disk is made only now, for a window that goes on.
  if (disk) gathered.value()->prepareDisk(profile.id(), *disk);
  // Must precede prepareProfileWindow, which builds the configuration and takes the VirusTotal key
  // from this profile's settings.
  self->state_->profileManager().applySecretReads(profile, *gathered.value()->vpn);
  auto request = self->prepareProfileWindow(profile, initialURL, networkOverride, *gathered.value());
  // No message is needed here: prepareProfileWindow has already cleared the launching flag and
  // shown the error.
  if (!request) co_return;
  auto claiming = profileClaim(weak, std::make_shared<ProfileWindowRequest>(std::move(*request)));
  co_await claiming;
}

// Turns the profile and its gathered secrets into a request ready for claiming. It returns nothing
// in one case, an encrypted profile lacking its disk or key, and may stop for a modal question
// about restoring tabs.
std::optional<GUIAppDelegate::ProfileWindowRequest> GUIAppDelegate::prepareProfileWindow(
    const Profile& profile, const std::optional<std::string>& initialURL,
    const std::optional<std::string>& networkOverride, const ProfileWindowSecrets& secrets) {
  VMConfig config = configurationFor(profile, initialURL, networkOverride, *secrets.vpn);

  ProfileWindowRequest request{profile, initialURL, networkOverride, std::move(config)};
  request.mtls = secrets.mtls;
  if (profile.settings.virusTotalEnabled) request.virusTotalAPIKey = profile.settings.virusTotalAPIKey;

  if (profile.settings.persistent) {
    auto& profiles = state_->profileManager();
    auto image = profiles.profileDiskURL(profile.id());
    // diskExisted tells of the time before this opening, diskExists of now. On a first opening
    // they are false and true: the disk is passed to the claim, but no restore question is asked,
    // as there is nothing to restore.
    bool existed = secrets.diskExisted;
    if (!existed) {
      // For an unencrypted profile a failed creation is only logged; the window still opens, with
      // profileImageDir left empty.
      if (secrets.diskCreationError) {
        logLine("Profile", "Failed to create persistent disk: " + AppState::localizedMessage(secrets.diskCreationError));
      } else if (secrets.diskExists) {
        logLine("Profile", "Created persistent disk for '" + profile.name + "' at " + image.string());
      }
    }
    if (profile.settings.encryptOnDisk && !(secrets.diskExists && secrets.diskKey)) {
      // An encrypted profile opens with its disk and key or not at all:
      // without the disk (its key was refused, so none was made) the session
      // would keep nothing, and without the key the disk would be unusable or
      // used in the clear. The window does not open, and the user is told why.
      std::exception_ptr reason = secrets.diskExists ? secrets.diskKeyError : secrets.diskCreationError;
      // Covers a missing disk or key for which no error was recorded, so the user still gets a
      // reason.
      if (!reason)
        reason = std::make_exception_ptr(SandboxError::diskCreationFailed("the encrypted disk of '" + profile.name +
                                                                          "' could not be prepared"));
      state_->setIsLaunching(false);
      std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
      showSessionError(reason, [weak, profile, initialURL, networkOverride] {
        if (auto self = weak.lock()) self->openNewBrowser(profile, initialURL, networkOverride);
      });
      return std::nullopt;
    }
    if (secrets.diskExists) {
      request.profileImageDir = profiles.profileImageDir(profile.id());
      if (profile.settings.encryptOnDisk) request.profileDiskKey = secrets.diskKey;
    }
    if (existed && request.profileImageDir) {
      ProfilePrefs prefs(env_.defaults);
      auto decision = prefs.restoreTabsDecision(profile.id());
      if (decision) {
        request.restore = *decision == ProfilePrefs::RestoreDecision::restore;
      } else {
        Alert alert;
        alert.style = Alert::Style::informational;
        alert.messageText = AppState::tr("Restore previous tabs?");
        alert.informativeText =
            AppState::tr("This profile has data from a previous session. Would you like to restore your open tabs?");
        alert.buttons = {AppState::tr("Restore"), AppState::tr("Start Fresh")};
        alert.suppressionTitle = AppState::tr("Remember my decision");
        auto answer = env_.alerts.runModal(alert);
        // The index follows the order of the buttons above: 0 is Restore, 1 is Start Fresh.
        // Choosing button 1 with the box ticked gives restore = false and stores the fresh
        // decision, so the next opening asks nothing.
        request.restore = answer.button == 0;
        if (answer.suppressed) {
          prefs.setRestoreTabsDecision(
              request.restore ? ProfilePrefs::RestoreDecision::restore : ProfilePrefs::RestoreDecision::fresh,
              profile.id());
        }
      }
    }
  }

  if (env_.mediaDevices) {
    std::optional<std::string> input, output;
    // A chosen microphone counts only while the microphone is enabled; the speaker choice has no
    // such condition.
    if (request.config.enableMicrophone && request.config.microphoneDeviceID) input = request.config.microphoneDeviceID;
    if (request.config.speakerDeviceID) output = request.config.speakerDeviceID;
    // Until registerSession takes it over, only the request holds this object, so it goes away
    // with the request when the claim fails.
    if (input || output) request.audio = std::make_shared<AudioDefaultsChange>(env_.mediaDevices, input, output);
  }
  return request;
}

// Claims a VM, checks its network and turns it into a registered session. The placeholder lives in
// the coroutine frame, which keeps the weak reference in coldBootHandler valid for the length of
// the claim.
Task<void> GUIAppDelegate::profileClaim(std::weak_ptr<GUIAppDelegate> weak,
                                        std::shared_ptr<ProfileWindowRequest> request) {
  auto placeholder = std::make_shared<StartingWindow>();
  auto self = weak.lock();
  if (!self) co_return;
  // The pool that hands the VM out is the one it goes back to, whatever the state does meanwhile.
  auto pool = self->state_->pool();
  // Stays empty when there is no pool, which leads to the same error path as a failed claim, with
  // a null error.
  std::optional<WarmVM> warm;
  if (pool) {
    ClaimRequest claim{request->config,         request->profile.id(), request->profileImageDir,
                       request->profileDiskKey, request->restore,      self->coldBootHandler(placeholder),
                       request->mtls};
    self.reset();  // the delegate is not kept alive by a claim
    auto claiming = pool->claim(std::move(claim));
    warm = co_await claiming;
    self = weak.lock();
    if (!self) {
      // With the delegate gone nobody else will take this VM, so it is handed back to the pool
      // here instead of being left running.
      if (warm) {
        auto retiring = pool->retire(*warm);
        co_await retiring;
      }
      co_return;
    }
  }

  std::function<void()> retry = [weak, profile = request->profile, url = request->initialURL,
                                 network = request->networkOverride] {
    if (auto self = weak.lock()) self->openNewBrowser(profile, url, network);
  };
  self->state_->setIsLaunching(false);
  if (!warm) {
    // Taken away first so that the starting window does not stand beside the error.
    placeholder->orderOut();
    self->showSessionError(pool ? pool->lastClaimError() : nullptr, retry);
    placeholder->orderOut();
    co_return;
  }
  // A VM was obtained, so a retry stored for a network change is obsolete; left in place it could
  // open a second window.
  self->state_->setRetryAfterNetworkChange(nullptr);
  auto checking = self->presentNetworkRepairIfNeeded(*warm, retry, pool);
  bool usable = co_await checking;
  if (!usable) {
    placeholder->orderOut();
    co_return;
  }
  auto session = self->env_.makeSession(SessionRequest{*warm, request->config, request->profile,
                                                       request->virusTotalAPIKey, request->profile.settings.blockThreats,
                                                       request->profile.settings.blockUnscannable, pool});
  self->registerSession(session, request->restore, request->audio);
  // Hidden only after registerSession has shown the session window, so the user is not left
  // without a window in between.
  placeholder->orderOut();
}

// ---- A window without profile ----

void GUIAppDelegate::openNewBrowser(std::optional<std::string> initialURL) {
  closeLaunchPicker();
  if (state_->pool() && state_->poolReady()) {
    // Reads the live keychain directly, unlike the profile path with its snapshot, since the
    // configuration comes from default settings.
    VPNKeychain secrets(env_.keychain);
    VMConfigInputs inputs{secrets, env_.defaults, env_.host, HostFacts::current(),
                          environmentSwitch("HALCYTE_TEST_SUITE")};
    VMConfig config = ProfileSettings().toVMConfig(std::nullopt, inputs);
    config = state_->sharedWindowConfig(state_->applyingSessionOverrides(std::move(config)));
    if (initialURL) config.homePage = *initialURL;
    spawn(plainClaim(weak_from_this(), std::move(config), std::move(initialURL)));
    return;
  }
  // A request without a URL leaves an earlier waiting URL untouched.
  if (initialURL) pendingURL_ = std::move(initialURL);
  if (state_->phase().kind != AppState::Phase::Kind::ready) showSetupWindow();
}

// The counterpart of profileClaim for a window without a profile: no disk, key, restore or mTLS
// material goes into the claim, and the launching flag is not touched.
Task<void> GUIAppDelegate::plainClaim(std::weak_ptr<GUIAppDelegate> weak, VMConfig config,
                                      std::optional<std::string> initialURL) {
  auto placeholder = std::make_shared<StartingWindow>();
  auto self = weak.lock();
  if (!self) co_return;
  auto pool = self->state_->pool();
  std::optional<WarmVM> warm;
  if (pool) {
    ClaimRequest claim{config, std::nullopt, std::nullopt, std::nullopt, false, self->coldBootHandler(placeholder)};
    self.reset();
    auto claiming = pool->claim(std::move(claim));
    warm = co_await claiming;
    self = weak.lock();
    if (!self) {
      if (warm) {
        auto retiring = pool->retire(*warm);
        co_await retiring;
      }
      co_return;
    }
  }

  std::function<void()> retry = [weak, initialURL] {
    if (auto self = weak.lock()) self->openNewBrowser(initialURL);
  };
  if (!warm) {
    // For other failures the URL is also kept in pendingURL_, so that it opens when
    // poolDidBecomeReady next runs.
    auto error = pool ? pool->lastClaimError() : nullptr;
    // The network-filter failure's retry carries the URL itself.
    if (initialURL && !isNetworkFilterFailure(error)) self->pendingURL_ = initialURL;
    placeholder->orderOut();
    self->showSessionError(error, retry);
    placeholder->orderOut();
    co_return;
  }
  self->state_->setRetryAfterNetworkChange(nullptr);
  auto checking = self->presentNetworkRepairIfNeeded(*warm, retry, pool);
  bool usable = co_await checking;
  if (!usable) {
    placeholder->orderOut();
    co_return;
  }
  auto session = self->env_.makeSession(SessionRequest{*warm, config, std::nullopt, std::nullopt, false, false, pool});
  self->registerSession(session, false, nullptr);
  placeholder->orderOut();
}

// ---- Registration ----

void GUIAppDelegate::registerSession(const std::shared_ptr<BrowserSession>& session, bool restore,
                                     std::shared_ptr<AudioDefaultsChange> audio) {
  // The session is owned by sessions_, so a strong capture in its callbacks would form a cycle and
  // keep both alive.
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  session->onClosed = [weak](BrowserSession& closed) {
    if (auto self = weak.lock()) self->retire(closed);
  };
  // The raw source pointer is the very session that stores this callback, and serves to tell
  // handleOpenInProfile where the link came from.
  session->onOpenInProfile = [weak, source = session.get()](const std::string& url) {
    if (auto self = weak.lock()) self->handleOpenInProfile(url, source);
  };
  session->enableWindowSizeMemory(env_.defaults);
  // Listed before the shared windows start, since their callback adds further sessions through
  // adoptSharedWindow.
  sessions_.push_back(session);
  if (audio) audioChanges_[session.get()] = std::move(audio);
  updateSessionCount();

  const auto& warm = session->warmVM();
  // Sharing needs room for more than one output: a capacity of 1 gives a plain single window, 2 or
  // more starts the shared owner.
  if (warm && warm->graphicsSession && warm->graphicsSession->outputCapacity() > 1) {
    try {
      session->startSharedWindows(restore, [weak](std::shared_ptr<BrowserSession> window) {
        if (auto self = weak.lock()) self->adoptSharedWindow(window);
      });
    } catch (const std::exception& error) {
      // A failure here is not fatal; the session is still shown below as an ordinary window.
      logLine("shared-window", std::string("Failed to initialize owner: ") + AppState::localizedMessage(error));
    }
  }
  session->show();
  refreshProfileMenus();
}

void GUIAppDelegate::adoptSharedWindow(const std::shared_ptr<BrowserSession>& session) {
  session->enableWindowSizeMemory(env_.defaults);
  sessions_.push_back(session);
  updateSessionCount();
  refreshProfileMenus();
}

// Drops the delegate's records of a session, two of them keyed by its address. The caller must
// hold a reference of its own, because the list may have held the last one.
void GUIAppDelegate::removeSession(BrowserSession& session) {
  std::erase_if(sessions_, [&](const std::shared_ptr<BrowserSession>& s) { return s.get() == &session; });
  audioChanges_.erase(&session);  // puts the session's audio defaults back
  guestLinks_.forget(&session);
}

void GUIAppDelegate::retire(BrowserSession& session) {
  // This runs inside the session's own onClosed callback, so the session must survive its removal
  // from the list; retiredSessions_ then takes over the reference.
  auto held = session.shared_from_this();
  removeSession(session);
  updateSessionCount();
  retiredSessions_.push_back(held);
  refreshProfileMenus();
  if (lastWindowWatch_) {
    std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
    // Posted rather than called, so the quit check runs after the closing callback has returned
    // and sees any window opened in the meantime.
    env_.executor.post([weak] {
      if (auto self = weak.lock()) self->quitIfNoWindowLeft();
    });
  }
}

}  // namespace halcyte
