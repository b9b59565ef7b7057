// Opening and closing session windows for the automation API: the profile is
// found by id or name, refused unless it allows automation, the open window
// of a persistent profile is reused, and otherwise the configuration and the
// persistent disk are prepared, a VM is claimed (with the starting window
// while one boots) and the window is opened. The answer's DevTools URL points
// at the guest browser's own endpoint when the guest already serves it.
//
// Automation windows open without the profile's VirusTotal key and with
// threat and unscannable-file blocking off.

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/http/url.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "halcyte/automation/automation_session_bridges.h"
#include "halcyte/automation/browser_endpoint.h"
#include "halcyte/delegate/gui_app_delegate_automation.h"
#include "halcyte/delegate/starting_window.h"
#include "halcyte/setup/starting_panel.h"

namespace halcyte {

namespace {

void automationLog(const std::string& message) { logLine("Automation", message); }

// A creation that ends without a session: the cause is logged and becomes the route's reason.
Failure<std::string> refusedCreation(std::string reason) {
  automationLog(reason);
  return fail(std::move(reason));
}

// The delegate went while the creation waited; nothing is logged for it.
Failure<std::string> creationDelegateGone() { return fail(std::string("Halcyte is quitting")); }

// A quit went ahead while the creation waited: no VM is claimed for it.
Failure<std::string> creationQuitting() { return refusedCreation("Failed to claim VM: Halcyte is quitting"); }

bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).toLower() == QString::fromStdString(b).toLower();
}

// The starting window of one creation: shown by the claim's cold-boot
// callback, ordered out when the creation ends, whichever way it ends.

std::unique_ptr<QWidget> startingPanelWindow() {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window->setWindowTitle("Halcyte");
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new StartingPanel(window.get()));
  return window;
}

}  // namespace

Task<AutomationCreation> GUIAppDelegate::automationCreateSession(
    std::optional<std::string> profileName, std::optional<std::string> profileID, std::optional<std::string> url,
    bool restore) {
  return AutomationHost::createSession(weak_from_this(), std::move(profileName), std::move(profileID),
                                       std::move(url), restore);
}

Task<bool> GUIAppDelegate::automationDestroySession(std::string sessionID) {
  return AutomationHost::destroySession(weak_from_this(), std::move(sessionID));
}

Task<AutomationCreation> GUIAppDelegate::AutomationHost::createSession(
    std::weak_ptr<GUIAppDelegate> weak, std::optional<std::string> profileName, std::optional<std::string> profileID,
    std::optional<std::string> url, bool restore) {
  auto self = weak.lock();
  if (!self) co_return creationDelegateGone();
  // From here to its answer the creation keeps the application as a window on its way does.
  struct UnderWay {
    std::weak_ptr<GUIAppDelegate> delegate;
    explicit UnderWay(GUIAppDelegate& self) : delegate(self.weak_from_this()) { self.automationCreationStarted(); }
    ~UnderWay() {
      if (auto self = delegate.lock()) self->automationCreationEnded();
    }
  } underWay(*self);
  AppState& state = *self->state_;
  ProfileManager& profiles = state.profileManager();

  // An id that parses decides alone; otherwise the name, ignoring case, most recently used first.
  std::optional<Profile> profile;
  if (auto id = profileID ? UUID::parse(*profileID) : std::nullopt) {
    profile = profiles.profile(*id);
  } else if (profileName) {
    for (auto& candidate : profiles.allProfiles()) {
      if (sameNameIgnoringCase(candidate.name, *profileName)) {
        profile = std::move(candidate);
        break;
      }
    }
  }
  const std::string notFound =
      "Profile not found: " + (profileName ? *profileName : profileID ? *profileID : std::string("nil"));
  if (!profile) co_return refusedCreation(notFound);
  if (!profile->settings.allowAutomation)
    co_return refusedCreation("Profile '" + profile->name + "' does not allow automation");
  if (!state.pool() || !state.poolReady()) co_return refusedCreation("Pool not ready");

  // The one window of a persistent profile is handed back instead of a second VM.
  if (profile->settings.persistent) {
    for (const auto& session : self->sessions_) {
      if (session->closing() || !session->profile() || session->profile()->id() != profile->id()) continue;
      if (url && isAbsoluteURL(*url)) session->navigateTo(*url);
      auto proxy = proxyURL(*self, *session);
      if (!session->cdpBridge() || !proxy)
        co_return fail("The open window of profile '" + profile->name + "' has no DevTools endpoint");
      auto info = sessionInfo(*session, *proxy);
      info.profileName = profile->name;
      info.profileID = profile->id().string();
      info.reused = true;  // the client did not open this window and must not close it
      co_return info;
    }
  }

  profiles.markUsed(profile->id());
  const auto& env = self->env_;
  const bool testSuite = environmentSwitch("HALCYTE_TEST_SUITE");
  // A first pass of the configuration notes the secrets it reads; they, a
  // managed profile's mTLS material and the persistent disk are read on the
  // keychain worker, never on the main sequence.
  auto wanted = std::make_shared<KeychainSnapshot>();
  {
    VPNKeychain noting(*wanted);
    VMConfigInputs inputs{noting, env.defaults, env.host, HostFacts::current(), testSuite,
                          profiles.clearedSecrets(profile->id())};
    (void)profile->settings.toVMConfig(profile->id(), inputs);
  }
  // Secret settings the store has not read from the keyring yet are read with them.
  profiles.noteSecretReads(profile->id(), *wanted);
  std::optional<ProfileWindowSecrets::DiskRequest> diskRequest;
  if (profile->settings.persistent) {
    diskRequest = ProfileWindowSecrets::DiskRequest{profiles.profileDiskURL(profile->id()), kProfileDiskSizeGB,
                                                    profile->settings.encryptOnDisk};
  }
  auto secrets = std::make_shared<ProfileWindowSecrets>();
  secrets->vpn = wanted;
  std::shared_ptr<ManagedMTLSRenewal> mtlsSource;
  if (profiles.isManaged(profile->id())) mtlsSource = env.mtlsRenewal;
  if (!ProfileWindowSecrets::nothingToGather(*wanted, diskRequest, mtlsSource)) {
    auto& executor = env.executor;
    Keychain& keychain = env.keychain;
    // Set once the client has heard: a gathering still running after its
    // time-out asks the keyring nothing more.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto gathering = KeychainWorker::shared().perform<std::shared_ptr<ProfileWindowSecrets>>(
        executor, [&keychain, id = profile->id(), wanted, diskRequest, mtlsSource, abandoned] {
          return ProfileWindowSecrets::gather(keychain, id, wanted, diskRequest, mtlsSource, abandoned);
        });
    self.reset();  // the delegate is not kept alive by the keyring
    auto gathered = co_await gathering;
    abandoned->store(true);
    self = weak.lock();
    if (!self) co_return creationDelegateGone();
    if (!gathered)
      co_return refusedCreation("Failed to read the secrets of profile '" + profile->name +
                        "': " + gathered.error().description());
    // Deleted while its secrets were read: refused as a profile that does not
    // exist, before anything of it (its folder, its disk, a VM) is made again.
    if (!profiles.profile(profile->id())) co_return refusedCreation(notFound);
    secrets = gathered.value();
    profiles.applySecretReads(*profile, *secrets->vpn);
  }

  VPNKeychain secretsRead(*secrets->vpn);
  VMConfigInputs inputs{secretsRead, env.defaults, env.host, HostFacts::current(), testSuite,
                        profiles.clearedSecrets(profile->id())};
  VMConfig config = profile->settings.toVMConfig(profile->id(), inputs);
  config = state.sharedWindowConfig(state.applyingSessionOverrides(std::move(config)));
  config.enableAutomation = true;
  if (url) config.homePage = *url;

  // A persistent profile opens with its disk or not at all: without it the
  // client would drive a session that silently keeps nothing, and an
  // encrypted disk without its key cannot be opened.
  std::optional<std::filesystem::path> profileImageDir;
  std::optional<std::string> profileDiskKey;
  if (profile->settings.persistent) {
    auto image = profiles.profileDiskURL(profile->id());
    // The disk is made only now, for a session that goes on.
    if (diskRequest) secrets->prepareDisk(profile->id(), *diskRequest);
    if (!secrets->diskExisted && secrets->diskCreationError)
      co_return refusedCreation("Failed to create persistent disk: " +
                                AppState::localizedMessage(secrets->diskCreationError));
    if (!secrets->diskExists)
      co_return refusedCreation("Failed to create persistent disk: " + image.string() + " is missing");
    profileImageDir = profiles.profileImageDir(profile->id());
    if (profile->settings.encryptOnDisk) {
      if (!secrets->diskKey)
        co_return refusedCreation("Failed to get the disk key of profile '" + profile->name +
                          "': " + AppState::localizedMessage(secrets->diskKeyError));
      profileDiskKey = secrets->diskKey;
    }
  }

  if (self->isTerminating_) co_return creationQuitting();
  auto starting = std::make_shared<StartingWindow>();
  // The pool that hands the VM out is the one it goes back to.
  auto pool = state.pool();
  if (!pool) co_return refusedCreation("Failed to claim VM: no VM");
  std::weak_ptr<StartingWindow> weakStarting = starting;
  auto onColdBoot = [weak, weakStarting] {
    auto delegate = weak.lock();
    auto holder = weakStarting.lock();
    if (!delegate || !holder) return;
    holder->show(delegate->env_.makeStartingWindow ? delegate->env_.makeStartingWindow() : startingPanelWindow());
  };
  ClaimRequest claim{config, profile->id(), profileImageDir, profileDiskKey, restore, onColdBoot, secrets->mtls};
  self.reset();  // a long boot does not keep the delegate alive
  auto claiming = pool->claim(std::move(claim));
  std::optional<WarmVM> warm = co_await claiming;
  self = weak.lock();
  if (!self || self->isTerminating_) {
    const bool quitting = self != nullptr;
    self.reset();
    if (warm) {
      auto retiring = pool->retire(*warm);
      co_await retiring;
    }
    if (quitting) co_return creationQuitting();
    co_return creationDelegateGone();
  }
  if (!warm) co_return refusedCreation("Failed to claim VM: " + pool->lastClaimErrorDescription().value_or("no VM"));

  auto session = self->env_.makeSession(SessionRequest{*warm, config, profile, std::nullopt, false, false, pool});
  session->onClosed = [weak](BrowserSession& closed) {
    if (auto delegate = weak.lock()) delegate->retire(closed);
  };
  session->onOpenInProfile = [weak](const std::string& link) {
    if (auto delegate = weak.lock()) delegate->handleOpenInProfile(link);
  };
  session->enableWindowSizeMemory(self->env_.defaults);
  self->sessions_.push_back(session);
  self->updateSessionCount();
  session->show();
  self->refreshProfileMenus();

  auto proxy = proxyURL(*self, *session);
  if (!proxy) {
    auto reason = refusedCreation("Session created but no automation server");
    // The client learns of no session it could close: the window goes again.
    std::string id = sessionIDText(*session);
    self.reset();
    auto closing = destroySession(weak, std::move(id));
    co_await closing;
    co_return reason;
  }
  std::string endpoint = *proxy;
  if (CDPConnectionPool* cdp = session->cdpBridge(); cdp && cdp->isReady()) {
    auto resolving = browserEndpoint(self->env_.executor, *cdp, *proxy);
    self.reset();
    endpoint = co_await resolving;
  }
  AutomationSessionInfo info;
  info.id = sessionIDText(*session);
  info.profileName = profile->name;
  info.profileID = profile->id().string();
  info.cdpURL = std::move(endpoint);
  co_return info;
}

Task<std::string> GUIAppDelegate::AutomationHost::browserEndpoint(MainExecutor& executor, CDPConnectionPool& pool,
                                                                  std::string baseURL) {
  // The stream is taken here, on the main sequence; only its I/O runs on the thread.
  auto stream = pool.dequeueConnection();
  if (!stream || !stream->valid()) {
    automationLog("No vsock connection for /json/version");
    co_return baseURL;
  }
  auto owned = std::make_shared<UniqueFd>(std::move(*stream));
  auto looking = awaitCallback<std::string>(executor, [owned, baseURL](std::function<void(std::string)> resume) {
    // Bounded by the lookup limit, so the thread (and the creation) never waits on a silent guest for long.
    std::thread([owned, baseURL, resume = std::move(resume)] {
      resume(automation::resolveBrowserWSEndpoint(owned->get(), baseURL,
                                                  automation::deadlineAfter(automation::kEndpointLookupLimit)));
    }).detach();
  });
  co_return co_await looking;  // the stream closes with the last hold, here or on the thread
}

Task<bool> GUIAppDelegate::AutomationHost::destroySession(std::weak_ptr<GUIAppDelegate> weak, std::string sessionID) {
  auto self = weak.lock();
  if (!self) co_return false;
  auto session = findExact(*self, sessionID);
  if (!session) co_return false;
  self.reset();
  auto tearing = session->teardown();
  co_await tearing;
  if (QMainWindow* window = session->window()) window->hide();
  self = weak.lock();
  if (!self) co_return true;
  // The window's own close handler may have retired it already.
  bool listed = std::any_of(self->sessions_.begin(), self->sessions_.end(),
                            [&](const std::shared_ptr<BrowserSession>& open) { return open == session; });
  if (listed) self->retire(*session);
  co_return true;
}

}  // namespace halcyte
