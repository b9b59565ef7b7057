// The delegate's main menu and its actions: building the menu bar, the key
// window session, the profile list of the menus, the windows' profile
// display, and every action of the menu and of the windows' title bars.

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QUuid>
#include <algorithm>

#include "Platform/core/log.h"
#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "halcyte/delegate/main_menu.h"

namespace halcyte {

namespace {

// The first two pages are sent to the key window's active tab; the blank page is what a new window
// of an already running shared session starts with.
constexpr const char* kBookmarksManagerPage = "chrome://bookmarks/";
constexpr const char* kHistoryPage = "chrome://history/";
constexpr const char* kBlankPage = "about:blank";

// Checks the stored type first, because QVariant would otherwise convert: a QString that spells a
// valid identifier still gives nothing here, and the action then does nothing.
std::optional<UUID> uuidOf(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QUuid>()) return std::nullopt;
  return UUID::parse(value.value<QUuid>().toString(QUuid::WithoutBraces).toStdString());
}

// Only a stored QString counts. Without the type check toString would turn the number 42 into
// "42", which would then be opened as an address.
std::optional<std::string> urlOf(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
  return value.toString().toStdString();
}

// The menus' view of the delegate; it never outlives the delegate.
class DelegateMenuHost final : public MainMenuHost {
 public:
  // Delegate and defaults are held by reference and must outlive the host; the graphics factory is
  // shared and may be null, which reads as no renderer.
  DelegateMenuHost(GUIAppDelegate& delegate, UserDefaults& defaults, std::shared_ptr<HostGraphicsSessionFactory> gpu)
      : delegate_(delegate), defaults_(defaults), gpu_(std::move(gpu)) {}

  bool isReady() const override { return delegate_.state().phase().kind == AppState::Phase::Kind::ready; }
  std::vector<std::shared_ptr<BrowserSession>> menuSessions() const override { return delegate_.sessions(); }
  std::shared_ptr<BrowserSession> keyWindowSession() const override { return delegate_.keyWindowSession(); }
  std::vector<ProfileMenuEntry> profileMenuEntries(std::optional<UUID> current) const override {
    return delegate_.profileMenuEntries(current);
  }
  std::optional<Profile> startupProfile() const override { return delegate_.startupProfile(); }
  bool isManaged(const UUID& id) const override { return delegate_.state().profileManager().isManaged(id); }
  bool metalRendererAvailable() const override { return gpu_ && gpu_->available(); }
  bool metalRendererEnabled() const override { return MetalRendererPreference::isEnabled(defaults_); }

  // Passes each command to the delegate's action of the same purpose. Only openProfileWindow,
  // openBookmark and openHistoryEntry use the represented value; the actions behind them check its
  // type.
  void perform(MenuCommand command, const QVariant& represented) override {
    auto& d = delegate_;
    switch (command) {
      case MenuCommand::about: return d.showAboutPanel();
      case MenuCommand::showSettings: return d.showSettings();
      case MenuCommand::quit: return d.requestQuit(GUIAppDelegate::QuitSource::user);
      case MenuCommand::newWindow: return d.newWindowAction();
      case MenuCommand::newPrivateWindow: return d.newPrivateWindowAction();
      case MenuCommand::openProfileWindow: return d.openProfileWindowAction(represented);
      case MenuCommand::manageProfiles: return d.manageProfilesAction();
      case MenuCommand::newProfile: return d.newProfileAction();
      case MenuCommand::editProfile: return d.editProfileAction();
      case MenuCommand::deleteProfile: return d.deleteProfileAction();
      case MenuCommand::openTraceFile: return d.openTraceFileAction();
      case MenuCommand::recreateBaseImage: return d.recreateBaseImageAction();
      case MenuCommand::print: return d.printAction();
      case MenuCommand::openBookmarksManager: return d.openBookmarksManagerAction();
      case MenuCommand::toggleBookmarksBar: return d.toggleBookmarksBarAction();
      case MenuCommand::bookmarkThisTab: return d.bookmarkThisTabAction();
      case MenuCommand::openBookmark: return d.openBookmarkAction(represented);
      case MenuCommand::openHistoryEntry: return d.openHistoryEntryAction(represented);
      case MenuCommand::showFullHistory: return d.showFullHistoryAction();
      case MenuCommand::toggleFileDrawer: return d.toggleFileDrawerAction();
      case MenuCommand::showVsockDiagnostic: return d.showVsockDiagnosticAction();
      case MenuCommand::toggleMetalRenderer: return d.toggleMetalRendererAction();
      default: return;  // the menu's own (editing, closing, minimising)
    }
  }

 private:
  GUIAppDelegate& delegate_;
  UserDefaults& defaults_;
  std::shared_ptr<HostGraphicsSessionFactory> gpu_;
};

}  // namespace

// ---- The menu bar ----

void GUIAppDelegate::setupMenu() {
  mainMenu_.reset();  // its timer ends with it
  // Made once and kept for later menus. Each menu is created on a reference to the host, so the
  // host must not be replaced while a menu exists.
  if (!menuHost_) menuHost_ = std::make_unique<DelegateMenuHost>(*this, env_.defaults, env_.graphics);
  mainMenu_ = MainMenu::create(*menuHost_, env_.executor);
  // Zero means not yet registered, so calling setupMenu again adds no second observer. The lambda
  // looks up mainMenu_ when it runs and thus validates the menu of that moment, not the one from
  // registration. The weak pointer makes a notification after the delegate's end do nothing.
  if (menuObserver_ == 0) {
    std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
    menuObserver_ = state_->addObserver([weak](AppState::Property property) {
      auto self = weak.lock();
      if (self && property == AppState::Property::phase && self->mainMenu_) self->mainMenu_->validate();
    });
  }
  refreshProfileMenus();
}

void GUIAppDelegate::attachMainMenu(QWidget& window) {
  if (mainMenu_) mainMenu_->attachTo(window);
}

// Null when no window of the application is active, and also when the active one belongs to no
// session, such as the settings window. The key-window actions then do nothing.
std::shared_ptr<BrowserSession> GUIAppDelegate::keyWindowSession() const {
  QWidget* key = QApplication::activeWindow();
  if (!key) return nullptr;
  for (auto& session : sessions_) {
    if (session->window() == key) return session;
  }
  return nullptr;
}

// One entry per profile in the manager's order. With no current identifier no entry is marked
// current, and a profile whose sessions are all closing counts as having no open window.
std::vector<ProfileMenuEntry> GUIAppDelegate::profileMenuEntries(std::optional<UUID> current) const {
  std::vector<ProfileMenuEntry> entries;
  auto& profiles = state_->profileManager();
  for (auto& profile : profiles.allProfiles()) {
    ProfileMenuEntry entry{profile.id(), profile.name, profile.color};
    entry.isManaged = profiles.isManaged(profile.id());
    entry.isPersistent = profile.settings.persistent;
    entry.isCurrent = current && *current == profile.id();
    entry.hasOpenWindow = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& session) {
      return !session->closing() && session->profile() && session->profile()->id() == profile.id();
    });
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Brings everything that shows profiles up to date: the environment's own hook, the menu bar on
// each session window, and the title bars' name, colour and version. It can be repeated at any
// time, since the shortcut callback is installed only where none is set.
void GUIAppDelegate::refreshProfileMenus() {
  if (env_.refreshProfileMenus) env_.refreshProfileMenus();
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  // Runs over a copy, so a call in the body that changes sessions_ cannot invalidate the loop.
  for (auto& session : std::vector(sessions_)) {
    if (mainMenu_) mainMenu_->attachTo(*session->window());
    if (!session->onReplayShortcut) {
      // The delegate owns the sessions and each session owns this callback; a strong pointer here
      // would close the circle and keep them all alive. Once the delegate or its menu is gone the
      // answer is false, meaning the shortcut was not handled.
      session->onReplayShortcut = [weak](const std::string& name) {
        auto self = weak.lock();
        return self && self->mainMenu_ && self->mainMenu_->replayShortcut(name);
      };
    }
    NativeTabBarModel* model = session->nativeTabBar();
    if (!model || !session->profile()) continue;
    // Read afresh from the manager by identifier, so an edit made after the window opened is
    // shown. For a profile that no longer exists the last name and colour stay, but the version
    // below still rises.
    if (auto profile = state_->profileManager().profile(session->profile()->id())) {
      model->setProfileName(profile->name);
      model->setProfileColor(profile->color);
    }
    model->setProfileVersion(model->profileVersion() + 1);  // the chip rebuilds its menu
  }
  if (mainMenu_) mainMenu_->validate();
}

void GUIAppDelegate::showAboutPanel() {
  QMessageBox::about(QApplication::activeWindow(), "About Halcyte",
                     QString::fromStdString(AppState::tr("Halcyte opens every browser window in its own throw-away "
                                                         "Linux virtual machine.")));
}

// ---- Windows and profiles ----

void GUIAppDelegate::newWindowAction() {
  // Three choices in order: a further window on the key session, one on the latest session, and
  // otherwise the profile chooser. The first two apply only to a session with a shared owner.
  auto key = keyWindowSession();
  std::shared_ptr<BrowserSession> latest;
  // Searched from the back, skipping closing sessions: with A, B and a closing C the latest is B.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    if (!(*it)->closing()) {
      latest = *it;
      break;
    }
  }
  std::shared_ptr<BrowserSession> shared = key && key->hasSharedOwner() ? key : nullptr;
  if (!shared && latest && latest->hasSharedOwner()) shared = latest;
  if (shared) return shared->createSharedWindow(kBlankPage);

  // Only a suggestion for the chooser, again taken from the key window before the latest one. It
  // stays empty when neither has a profile.
  std::optional<UUID> preselect;
  if (key && key->profile()) {
    preselect = key->profile()->id();
  } else if (latest && latest->profile()) {
    preselect = latest->profile()->id();
  }
  chooseProfileAndOpen(preselect);
}

void GUIAppDelegate::newPrivateWindowAction() {
  auto profile = privateProfile();
  // The spelled-out optional type selects the overload that opens a browser without a profile,
  // here with no address.
  if (!profile) return openNewBrowser(std::optional<std::string>());
  for (auto& session : sessions_) {
    if (session->closing() || !session->profile() || session->profile()->id() != profile->id()) continue;
    if (session->hasSharedOwner()) return session->createSharedWindow(kBlankPage);
    // Only the first live session of the profile is considered. If it has no shared owner, the
    // search ends and openWindow takes over, which also covers a pool that is not ready yet.
    break;
  }
  openWindow(profile->id(), std::nullopt);
}

void GUIAppDelegate::openProfileWindowAction(const QVariant& representedObject) {
  // A value of the wrong type ends here; an identifier that no longer names a profile ends in
  // openWindow.
  if (auto id = uuidOf(representedObject)) openWindow(*id, std::nullopt);
}

void GUIAppDelegate::newProfileAction() {
  if (profileEditor_) profileEditor_->presentNewProfile();
}

void GUIAppDelegate::manageProfilesAction() {
  if (profileEditor_) profileEditor_->presentPicker();
}

namespace {
// The key window's profile, else the start-up profile. Edit and Delete both ask here, so they act
// on the same profile.
std::optional<Profile> currentProfile(const GUIAppDelegate& delegate) {
  auto key = delegate.keyWindowSession();
  if (key && key->profile()) return key->profile();
  return delegate.startupProfile();
}
}  // namespace

void GUIAppDelegate::editProfileAction() {
  auto profile = currentProfile(*this);
  if (profile && profileEditor_) profileEditor_->presentSettings(*profile, std::nullopt);
}

void GUIAppDelegate::deleteProfileAction() {
  auto profile = currentProfile(*this);
  if (profile && profileEditor_) profileEditor_->confirmDelete(profile->id());
}

// ---- Key-window actions ----

void GUIAppDelegate::toggleFileDrawerAction() {
  // The key session is fetched once and may be null. The capability test comes second, so a window
  // without file transfer ignores the command.
  auto key = keyWindowSession();
  if (key && key->hasFileTransfer()) key->toggleDrawer();
}

void GUIAppDelegate::toggleWebcamEffectsAction() {
  auto key = keyWindowSession();
  if (key && key->hasWebcam()) key->showEffectsPanel();
}

void GUIAppDelegate::toggleWarpAction() {
  if (auto key = keyWindowSession()) key->toggleWarp();
}

void GUIAppDelegate::printAction() {
  if (auto key = keyWindowSession()) key->printActiveTab();
}

void GUIAppDelegate::toggleTraceRecordingAction() {
  if (auto key = keyWindowSession()) key->toggleTraceRecording();
}

void GUIAppDelegate::showTraceAction() {
  auto key = keyWindowSession();
  if (key && key->traceBridge()) key->showTraceViewer();
}

void GUIAppDelegate::openBookmarksManagerAction() {
  if (auto key = keyWindowSession()) key->navigateActiveTab(kBookmarksManagerPage);
}

void GUIAppDelegate::showFullHistoryAction() {
  if (auto key = keyWindowSession()) key->navigateActiveTab(kHistoryPage);
}

void GUIAppDelegate::toggleBookmarksBarAction() {
  auto key = keyWindowSession();
  // The command is sent as the browser's own keyboard shortcut, so the browser toggles its bar
  // itself. Without a tab bridge there is nobody to send it to.
  if (key && key->tabBridge()) key->tabBridge()->sendChord("ctrl+shift+b");
}

void GUIAppDelegate::bookmarkThisTabAction() {
  auto key = keyWindowSession();
  if (key && key->tabBridge()) key->tabBridge()->sendChord("ctrl+d");
}

void GUIAppDelegate::openBookmarkAction(const QVariant& representedObject) {
  auto key = keyWindowSession();
  auto url = urlOf(representedObject);
  if (key && url) key->navigateActiveTab(*url);
}

// A history item carries its address as a QString just as a bookmark does, so the same type check
// and navigation serve both.
void GUIAppDelegate::openHistoryEntryAction(const QVariant& representedObject) { openBookmarkAction(representedObject); }

// ---- Renderer and base image ----

void GUIAppDelegate::toggleMetalRendererAction() {
  // Without a renderer backend on this host the switch means nothing, as its disabled item says.
  if (!env_.graphics || !env_.graphics->available()) return;
  // Stored before the pool is restarted, so that the new value is already in place when the
  // restart begins. The menu is updated last, from the changed setting.
  env_.defaults.set("vm.experimentalGPU", !MetalRendererPreference::isEnabled(env_.defaults));
  state_->restartPool();
  if (mainMenu_) mainMenu_->updateGraphicsMenu();
}

void GUIAppDelegate::recreateBaseImageAction() {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText = AppState::tr("Recreate base image?");
  alert.informativeText = AppState::tr(
      "This will close all browser windows, delete the current base image, and rebuild it from scratch. This may "
      "take several minutes.");
  alert.buttons = {AppState::tr("Recreate"), AppState::tr("Cancel")};
  // Button 0 is Recreate, the first in alert.buttons. Cancel is 1 and leaves before anything has
  // been touched.
  if (env_.alerts.runModal(alert).button != 0) return;
  // The coroutine lambda captures nothing and takes the delegate as a parameter. Parameters are
  // copied into the coroutine's frame, while captures would die with the temporary lambda at the
  // end of this statement, before the first await had finished.
  spawn([](std::shared_ptr<GUIAppDelegate> self) -> Task<void> {
    // sessions_ may change while the loop is suspended in an await; the snapshot keeps the
    // iteration valid and its sessions alive.
    auto snapshot = self->sessions_;
    for (auto& session : snapshot) {
      // A shared owner shuts its windows down together; any other session is torn down singly
      // unless it is already closing. The window is hidden in all three cases, after the wait.
      if (session->hasSharedOwner()) {
        auto shutting = session->shutdownSharedWindows();
        co_await shutting;
      } else if (!session->closing()) {
        auto tearing = session->teardown();
        co_await tearing;
      }
      session->window()->hide();
    }
    // Sessions are handed to retiredSessions_ before the list is cleared, so they are not
    // destroyed in the middle of this step. The session count is updated only once the list is
    // empty.
    for (auto& session : self->sessions_) self->retiredSessions_.push_back(session);
    self->sessions_.clear();
    self->audioChanges_.clear();
    self->updateSessionCount();
    // Comes after every awaited teardown, so the image is not rebuilt while a window of the
    // snapshot is still shutting down.
    self->state_->regenerateImage();
    // Recorded before the setup window appears, so the launch picker is already the next thing due
    // when the rebuild has finished.
    self->pendingLaunch_ = PendingLaunch::launchPicker();
    self->showSetupWindow();
  }(shared_from_this()));
}

}  // namespace halcyte
