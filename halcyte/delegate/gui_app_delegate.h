#pragma once

// The application delegate of the windowed application: it starts every
// service in a fixed order, turns every request for a browser window into a
// claimed VM and a session window (or a deferred request while the base image
// or the pool is not ready), tells the user why a window could not open and
// offers a repair of the VMs' network, and ends things: the quit sequence,
// session restarts and the question whether a profile still has a VM.
//
// One per process, created with the application state. Lives on the main
// sequence; every closure it hands to a longer-lived object holds it weakly
// and does nothing once it is gone.

#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"
#include "Platform/keychain/keychain_snapshot.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/network/network_healer.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/trace/cloud_trace_attempts.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/automation/automation_callbacks.h"
#include "halcyte/chrome/profile_menu_entry.h"
#include "halcyte/delegate/link_routing.h"
#include "halcyte/delegate/managed_mtls_renewal.h"
#include "halcyte/delegate/media_devices.h"
#include "halcyte/delegate/other_browsers.h"
#include "halcyte/delegate/profile_window_secrets.h"
#include "halcyte/profile-windows/launch_picker.h"
#include "halcyte/profile-windows/profile_editor_controller.h"
#include "halcyte/session/browser_session.h"

class QObject;

namespace halcyte {

class StartingWindow;

class AutomationServerOwner;
class AutomationServer;
class HostNetworkWatcher;
class ICloudPasswordsBridge;
class MainMenu;
class MainMenuHost;

class GUIAppDelegate : public std::enable_shared_from_this<GUIAppDelegate> {
 public:
  // The deferred first window; at most one waits.
  struct PendingLaunch {
    enum class Kind { profile, launchPicker, startup };
    Kind kind = Kind::startup;
    std::optional<UUID> profileID;          // profile
    std::optional<std::string> initialURL;  // profile
    std::optional<std::string> network;     // profile: the network override

    static PendingLaunch profile(UUID id, std::optional<std::string> url, std::optional<std::string> network) {
      return {Kind::profile, id, std::move(url), std::move(network)};
    }
    static PendingLaunch launchPicker() { return {Kind::launchPicker}; }
    static PendingLaunch startup() { return {Kind::startup}; }
    bool operator==(const PendingLaunch&) const = default;
  };

  // What a new session window is built from.
  struct SessionRequest {
    WarmVM warmVM;
    VMConfig config;
    std::optional<Profile> profile;
    std::optional<std::string> virusTotalAPIKey;  // secret
    bool blockThreats = false;
    bool blockUnscannable = false;
    // The pool that handed the VM out; the session gives the VM back to it.
    std::shared_ptr<VMPool> pool;
  };
  using SessionFactory = std::function<std::shared_ptr<BrowserSession>(SessionRequest)>;

  // Where a quit request comes from. A system quit (SIGTERM, SIGHUP, the
  // session manager's quit) asks nothing.
  enum class QuitSource { user, system };
  enum class TerminateReply { now, cancel, later };

  // Everything the delegate works with, chosen once where it is built. The
  // references must outlive the delegate.
  struct Environment {
    MainExecutor& executor;
    UserDefaults& defaults;
    HostSettings& host;
    Keychain& keychain;
    AlertPresenter& alerts;
    // Builds the window of a claimed VM.
    SessionFactory makeSession;
    // Started at start-up; none: no host network changes are followed.
    HostNetworkWatcher* networkWatcher = nullptr;
    // The network repair; none: every repair fails.
    std::shared_ptr<NetworkHealer> healer;
    std::shared_ptr<LaunchPicker> launchPicker = LaunchPicker::unavailable();
    // Creates the profile windows' controller; none: profile settings do not open.
    std::function<std::unique_ptr<ProfileEditorController>(GUIAppDelegate&)> makeProfileEditor;
    // The host's default audio devices; none: profiles' devices are not applied.
    std::shared_ptr<MediaDevices> mediaDevices;
    std::shared_ptr<ManagedMTLSRenewal> mtlsRenewal = ManagedMTLSRenewal::unavailable();
    // The setup window bound to the state; none: the status window.
    std::function<std::unique_ptr<QWidget>(std::shared_ptr<AppState>)> makeSetupWindow;
    // The window shown while a VM boots for a request; none: the starting panel.
    std::function<std::unique_ptr<QWidget>()> makeStartingWindow;
    // The automation API token's file; none: no automation server.
    std::optional<std::filesystem::path> automationTokenPath;
    // Puts the application state into a named setup preview; false for an unknown
    // name. None: the state's own AppState::applySetupPreview.
    std::function<bool(const std::string& stage)> applySetupPreview;
    // The neighbours that build on the delegate (menus, consent sheets,
    // enrolment window); each may be none.
    std::function<void()> buildMainMenu;
    std::function<void()> refreshProfileMenus;
    std::function<void()> showNetworkWarning;
    std::function<void()> showEnrollment;
    // The other installed browsers a link can be handed to.
    std::shared_ptr<OtherBrowsers> otherBrowsers = OtherBrowsers::desktop();
    // The host's GPU renderer backends: "Use OpenGL Renderer" needs one.
    std::shared_ptr<HostGraphicsSessionFactory> graphics = HostGraphicsSessionFactory::unavailable();
    // Asks for a saved session recording; none: a file dialog.
    std::function<std::optional<std::filesystem::path>()> chooseTraceFile;
    // The contents of the Settings and enrolment windows; none: stand-ins.
    std::function<std::unique_ptr<QWidget>(std::shared_ptr<AppState>)> makeSettingsView;
    // The control plane an enrolment goes to when none is typed; none: the build's.
    std::function<std::string()> managedServerURL;
    std::function<std::unique_ptr<QWidget>(std::shared_ptr<AppState>, std::function<void()> onDone,
                                           std::string deviceName)>
        makeEnrollmentView;
    // Ends the application's loop: the final answer to a quit request.
    std::function<void()> terminate;
    // Ends the process at once, without exit-time clean-up: the answer to a
    // quit that a trace upload's thread outlasts, which must not be inside
    // its transfer while static destructors run.
    std::function<void()> exitAtOnce = [] {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    };
    // The user's close of the last of the application's windows runs the
    // quit sequence, as Quit does (a desktop without a Dock shows no
    // application that has no window), and an alert dismissed with no window
    // left brings one back. Off: closing windows never quits.
    bool quitWhenLastWindowCloses = false;
    // The trace uploads a quit gives time to end.
    CloudTraceAttempts* traceUploads = &CloudTraceAttempts::shared();
    // The process environment (debug and test switches).
    std::function<std::optional<std::string>(const char* name)> environmentVariable = [](const char* name) {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  };

  static constexpr MainExecutor::Duration kPendingLaunchRetry = std::chrono::milliseconds(250);
  // A quit waits this long from its start for the last trace batches to
  // arrive, looking every kQuitUploadPoll; what still runs is then stopped,
  // which it sees within a second, inside the five seconds a quit may take.
  static constexpr MainExecutor::Duration kQuitUploadGrace = std::chrono::seconds(4);
  static constexpr MainExecutor::Duration kQuitUploadPoll = std::chrono::milliseconds(50);
  // The whole quit's time: the upload threads told to stop are waited for
  // until then, and the process ends without them after it.
  static constexpr MainExecutor::Duration kQuitTime = std::chrono::seconds(5);
  // A changed automation port or address restarts the server after this long without further edits.
  static constexpr MainExecutor::Duration kAutomationRestartQuiet = std::chrono::seconds(1);
  // The network probe is looked at this often, at most this many times (about 1 s in all).
  static constexpr MainExecutor::Duration kProbePollInterval = std::chrono::milliseconds(100);
  static constexpr int kProbePolls = 10;
  // A new persistent profile disk, in GiB.
  static constexpr std::int64_t kProfileDiskSizeGB = 1;

  static std::shared_ptr<GUIAppDelegate> create(std::shared_ptr<AppState> state, Environment environment);
  ~GUIAppDelegate();
  GUIAppDelegate(const GUIAppDelegate&) = delete;
  GUIAppDelegate& operator=(const GUIAppDelegate&) = delete;

  // ---- Start-up ----

  // Starts the services in their fixed order and records the first window.
  void applicationDidFinishLaunching();
  // The application became active: a managed sync with trigger "activate".
  void applicationDidBecomeActive();
  // Shows the setup window, creating it when there is none (or it was closed).
  void showSetupWindow();
  // Pushes the profile's renewed client certificate into its open windows.
  void handleMTLSRenewed(const UUID& profileId);
  // The system password manager is absent on this platform: always none.
  Task<std::shared_ptr<ICloudPasswordsBridge>> getOrConnectICloudPasswords(QWidget* window);
  void observeProfileRoster();
  // Tears every session down one after the other, hides the windows and empties the list.
  Task<void> closeAllSessions();
  void startAutomationServerIfNeeded();
  // Stops and drops the running automation server (the scripting command's "off").
  void stopAutomationServer();

  // ---- Opening a window ----

  void openNewBrowser(const Profile& profile, std::optional<std::string> initialURL = std::nullopt,
                      std::optional<std::string> networkOverride = std::nullopt);
  void openNewBrowser(std::optional<std::string> initialURL);
  void performPendingLaunch();
  // The application state's onPoolReady.
  void poolDidBecomeReady();
  std::optional<Profile> startupProfile() const;
  std::optional<Profile> privateProfile() const;

  // ---- Errors and repair ----

  // "Cannot open browser"; a network-filter failure arms `retry` for the next
  // host network change and offers "Try Again".
  void showSessionError(const std::exception_ptr& error, std::function<void()> retry);
  // True when the window may open on `warm`; false when the VM was given back
  // to `pool` (the pool that handed it out, even when the state has dropped it).
  Task<bool> presentNetworkRepairIfNeeded(WarmVM warm, std::function<void()> relaunch, std::shared_ptr<VMPool> pool);

  // ---- Closing and quitting ----

  TerminateReply applicationShouldTerminate(QuitSource source);
  // The one quit entry: asks applicationShouldTerminate and acts on the reply.
  void requestQuit(QuitSource source);
  bool applicationShouldTerminateAfterLastWindowClosed() const { return env_.quitWhenLastWindowCloses; }
  // A window was closed (the application's filter saw its close): once the
  // close has run, the quit sequence starts when no window of the
  // application is left and none is on its way.
  void windowDidClose();
  // A reopen (a second start without links): true when the caller should
  // bring the open windows forward.
  bool applicationShouldHandleReopen();
  // Replaces one session by a new window of `profile`.
  Task<void> restartSession(std::shared_ptr<BrowserSession> session, Profile profile);
  bool hasProfileResourcesInUse(const UUID& profileID);

  // ---- Main menu and its actions ----

  // Builds the menu bar; again: replaces it and its GPU timer.
  void setupMenu();
  MainMenu* mainMenu() const { return mainMenu_.get(); }
  // The session whose window is the active window (by identity), or none.
  std::shared_ptr<BrowserSession> keyWindowSession() const;
  std::vector<ProfileMenuEntry> profileMenuEntries(std::optional<UUID> current) const;
  // Pushes profile names and colours into every window's chrome, gives new
  // windows the menu bar and revalidates the menus.
  void refreshProfileMenus();
  // Gives a window that is not a browser window (the setup window, the
  // launch picker) the menu bar, before it is sized and shown.
  void attachMainMenu(QWidget& window);

  void showAboutPanel();
  void newWindowAction();
  void newPrivateWindowAction();
  // The item's represented object: a QUuid (anything else: nothing).
  void openProfileWindowAction(const QVariant& representedObject);
  void newProfileAction();
  void manageProfilesAction();
  void editProfileAction();
  void deleteProfileAction();
  void toggleFileDrawerAction();
  void toggleWebcamEffectsAction();
  void openBookmarksManagerAction();
  void toggleBookmarksBarAction();
  void bookmarkThisTabAction();
  // The item's represented object: a QString URL (anything else: nothing).
  void openBookmarkAction(const QVariant& representedObject);
  void openHistoryEntryAction(const QVariant& representedObject);
  void showFullHistoryAction();
  void toggleWarpAction();
  void printAction();
  void toggleTraceRecordingAction();
  void showTraceAction();
  void toggleMetalRendererAction();
  void recreateBaseImageAction();

  // ---- Launch picker ----

  // Shows the picker when it can be (else defers it) and opens the choice.
  void chooseProfileAndOpen(std::optional<UUID> preselecting);
  // False when there is no profile to choose from.
  bool presentProfileChooser(std::optional<UUID> preselecting);
  // False when there are no profiles (the completion is then never called);
  // otherwise the completion runs exactly once.
  bool showLaunchPicker(std::optional<UUID> initialProfileID, LaunchPicker::Completion completion);
  void finishLaunchPicker(std::optional<LaunchChoice> choice);
  void closeLaunchPicker();

  // ---- Link routing ----

  void applicationOpen(const std::vector<std::string>& urls);
  // A link the guest of `source` asks to open in another profile; a host
  // application is reached only through the chooser, and each session's
  // requests are limited.
  void handleOpenInProfile(const std::string& url, const BrowserSession* source = nullptr);
  std::optional<LinkChooser::Target> promptTargetForURL(const std::string& url, const std::vector<Profile>& profiles,
                                                        const std::vector<ExternalBrowser>& externals);
  void openInExternalApp(const std::string& url, const ExternalBrowser& browser);
  void openWindow(const UUID& profileID, std::optional<std::string> initialURL = std::nullopt);

  // ---- Consents and the network warning ----

  void showPhishingConsent(std::function<void()> onAccepted);
  void showWarpEULA(std::function<void()> onAccepted);
  static void showNetworkWarning(const UserDefaults& defaults, AlertPresenter& alerts);
  QWidget* consentWindow() const { return consentWindow_.get(); }
  QWidget* eulaWindow() const { return eulaWindow_.get(); }

  // ---- Auxiliary windows ----

  void showSettings();
  void showEnrollmentAction();
  void showVsockDiagnosticAction();
  void openTraceFileAction();
  QWidget* settingsWindow() const { return settingsWindow_.get(); }
  QWidget* enrollmentWindow() const { return enrollmentWindow_.get(); }
  QWidget* diagnosticWindow() const { return diagnosticWindow_.get(); }

  // ---- Read by neighbours and tests ----

  AppState& state() const { return *state_; }
  const std::vector<std::shared_ptr<BrowserSession>>& sessions() const { return sessions_; }
  const std::vector<std::shared_ptr<BrowserSession>>& retiredSessions() const { return retiredSessions_; }
  const std::optional<PendingLaunch>& pendingLaunch() const { return pendingLaunch_; }
  const std::optional<std::string>& pendingURL() const { return pendingURL_; }
  QWidget* setupWindow() const { return setupWindow_; }
  bool isTerminating() const { return isTerminating_; }
  ProfileEditorController* profileEditor() const { return profileEditor_.get(); }
  AutomationServer* automationServer() const;

  // ---- Automation API (gui_app_delegate_automation*.cpp) ----

  // Fills a new automation server's slots; each slot holds the delegate weakly.
  void installAutomationCallbacks(AutomationCallbacks& callbacks);
  // A new window of the named profile driven by the automation API, or the
  // open window of a persistent profile; on failure, its cause (also logged).
  Task<AutomationCreation> automationCreateSession(std::optional<std::string> profileName,
                                                   std::optional<std::string> profileID,
                                                   std::optional<std::string> url, bool restore);
  // Tears down the session with exactly this id; false when there is none.
  Task<bool> automationDestroySession(std::string sessionID);

 private:
  struct ProfileWindowRequest;
  struct AutomationHost;

  GUIAppDelegate(std::shared_ptr<AppState> state, Environment environment);

  void installStateCallbacks();
  void observeDefaults();
  void automationSettingChanged(const std::string& key);
  void setupWindowWillClose();
  void updateSessionCount();
  void retire(BrowserSession& session);
  void removeSession(BrowserSession& session);
  void openStartupProfile();
  void routeChosenTarget(const std::string& url, const LinkChooser::Target& target,
                         const std::vector<Profile>& profiles, const std::vector<ExternalBrowser>& externals,
                         bool logged);
  void openTraceFile(const std::filesystem::path& path);

  VMConfig configurationFor(const Profile& profile, const std::optional<std::string>& initialURL,
                            const std::optional<std::string>& networkOverride, Keychain& keychain);
  static Task<void> profileOpen(std::weak_ptr<GUIAppDelegate> weak, Profile profile,
                                std::optional<std::string> initialURL, std::optional<std::string> networkOverride,
                                std::shared_ptr<KeychainSnapshot> wanted,
                                std::optional<ProfileWindowSecrets::DiskRequest> disk,
                                std::shared_ptr<ManagedMTLSRenewal> mtlsSource);
  std::optional<ProfileWindowRequest> prepareProfileWindow(const Profile& profile,
                                                           const std::optional<std::string>& initialURL,
                                                           const std::optional<std::string>& networkOverride,
                                                           const ProfileWindowSecrets& secrets);
  static Task<void> profileClaim(std::weak_ptr<GUIAppDelegate> weak, std::shared_ptr<ProfileWindowRequest> request);
  static Task<void> plainClaim(std::weak_ptr<GUIAppDelegate> weak, VMConfig config,
                               std::optional<std::string> initialURL);
  static Task<void> pendingLaunchRetry(std::weak_ptr<GUIAppDelegate> weak);
  static Task<void> terminationTask(std::weak_ptr<GUIAppDelegate> weak);
  // The quit's last step: stops the trace uploads and ends the loop, or the
  // process at once when an upload's thread is still running.
  void finishQuit();
  // After a user's close: quits when no window is left, waits for the
  // windows still closing, and lets go when another window is up or coming.
  void quitIfNoWindowLeft();
  // Installs the application-wide filter that tells windowDidClose.
  void watchWindowCloses();
  bool anyWindowShown() const;
  // An alert of a window road was dismissed: with no window left and none on
  // its way, the launch picker (ready) or the setup window is shown, so the
  // user can try again or quit.
  void offerWindowIfNoneLeft();
  // An automation creation keeps the application as a window on its way does.
  void automationCreationStarted();
  void automationCreationEnded();
  // Quit's shortcuts in the setup window and the launch picker: the desktop's,
  // and the menu's where the window has no menu bar to bring it.
  void giveQuitShortcut(QWidget& window);
  std::function<void()> coldBootHandler(const std::shared_ptr<StartingWindow>& placeholder);
  void registerSession(const std::shared_ptr<BrowserSession>& session, bool restore,
                       std::shared_ptr<AudioDefaultsChange> audio);
  void adoptSharedWindow(const std::shared_ptr<BrowserSession>& session);

  std::shared_ptr<AppState> state_;
  Environment env_;

  std::vector<std::shared_ptr<BrowserSession>> sessions_;
  std::vector<std::shared_ptr<BrowserSession>> retiredSessions_;
  QPointer<QWidget> setupWindow_;
  std::unique_ptr<ProfileEditorController> profileEditor_;
  std::optional<PendingLaunch> pendingLaunch_;
  std::optional<std::string> pendingURL_;
  bool isTerminating_ = false;
  // A user closed a window while others were still closing: the last of
  // them to end looks again whether any window is left.
  bool lastWindowWatch_ = false;
  // Automation creations under way, and whether a user's close waits for them to look again.
  int automationCreations_ = 0;
  bool lookAfterAutomation_ = false;
  std::unique_ptr<AutomationServerOwner> automation_;
  ScopedTimer automationRestart_;  // the pending restart after a port or address edit
  // The audio defaults each open session changed, put back when it leaves `sessions_`.
  std::map<const BrowserSession*, std::shared_ptr<AudioDefaultsChange>> audioChanges_;
  bool rosterArmed_ = false;
  AppState::ObserverId rosterObserver_ = 0;
  UserDefaults::ObserverId defaultsObserver_ = 0;
  // The menu bar and what it asks of the delegate.
  std::unique_ptr<MainMenuHost> menuHost_;
  std::shared_ptr<MainMenu> mainMenu_;
  AppState::ObserverId menuObserver_ = 0;
  LaunchPicker::Completion launchPickerCompletion_;
  GuestLinkLimiter guestLinks_;
  bool guestChooserUp_ = false;
  std::unique_ptr<QWidget> consentWindow_;
  std::unique_ptr<QWidget> eulaWindow_;
  std::unique_ptr<QWidget> settingsWindow_;
  std::unique_ptr<QWidget> enrollmentWindow_;
  std::unique_ptr<QWidget> diagnosticWindow_;
  // Receiver of the Qt connections; they end with it.
  std::unique_ptr<QObject> qtContext_;
};

}  // namespace halcyte
