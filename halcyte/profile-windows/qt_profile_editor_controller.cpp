/*
 * Runs the Profiles and New Profile windows and the creating and deleting of profiles behind them.
 * Window callbacks turn into calls on the controller, which works on the store in env_.state and
 * asks env_.host which profiles are in use. Creating and deleting end by settling the selection
 * and then raising the profile version. Callbacks capture a weak copy of lifetime_ and must test
 * it before touching a member; the delete confirmations repeat that test after their modal alert.
 */
#include "halcyte/profile-windows/qt_profile_editor_controller.h"

#include <QCoreApplication>
#include <algorithm>

#include "Platform/core/log.h"
#include "halcyte/profile-settings/profile_editor_alerts.h"
#include "halcyte/profile-settings/settings_window_delegate.h"
#include "halcyte/profile-settings/stand_in_profile_settings_view.h"
#include "halcyte/profile-windows/new_profile_form.h"
#include "halcyte/profile-windows/profile_picker_view.h"
#include "halcyte/profile-windows/profile_windows.h"
#include "halcyte/window-kit/profile_text.h"

namespace halcyte {
namespace {

constexpr const char* kQtProfileEditorControllerTag = "ProfileEditor";

QString editorText(const char* source) { return QCoreApplication::translate("ProfileEditorController", source); }

}  // namespace

// The text joins domain, number and reason, for instance "ProfilePickerPreview error 1: the window
// could not be drawn into a bitmap" for noBitmap.
ProfilePickerPreviewError::ProfilePickerPreviewError(Code code)
    : std::runtime_error(std::string(domain) + " error " + std::to_string(int(code)) +
                         (code == Code::noBitmap ? ": the window could not be drawn into a bitmap"
                                                 : ": the bitmap could not be encoded as PNG")),
      code_(code) {}

QtProfileEditorController::QtProfileEditorController(Environment environment) : env_(std::move(environment)) {
  // Fills a missing factory once here, so that building a panel can call it unchecked.
  if (!env_.makeSettingsView) env_.makeSettingsView = StandInProfileSettingsView::make;
}

QtProfileEditorController::~QtProfileEditorController() {
  // Expires the callbacks' weak copies first: those that arrive from here on do nothing.
  lifetime_.reset();
  // The panel's close must not reach a controller that is going away.
  if (settingsPanel_ && settingsDelegateHelper_) settingsPanel_->removeEventFilter(settingsDelegateHelper_.get());
}

// ---------------------------------------------------------------- Profiles window

void QtProfileEditorController::presentPicker() {
  if (pickerWindow_ && pickerWindow_->isVisible()) return ProfileWindows::bringForward(*pickerWindow_);
  std::weak_ptr<int> alive = lifetime_;
  ProfilePickerView::Callbacks callbacks;
  callbacks.isUnavailable = [this, alive](const UUID& id) {
    // A missing host counts as unavailable. The lifetime test comes first, since env_ is gone with
    // the controller.
    if (alive.expired() || !env_.host) return true;
    return env_.host->hasProfileResourcesInUse(id);
  };
  callbacks.onOpen = [this, alive](const UUID& id) {
    if (!alive.expired() && env_.host) env_.host->openWindow(id);
  };
  callbacks.onEdit = [this, alive](const UUID& id) {
    if (alive.expired()) return;
    // Looked up again by ID, so a profile deleted since the list was drawn opens nothing.
    if (auto profile = env_.state->profileManager().profile(id)) presentSettings(*profile, std::nullopt);
  };
  callbacks.onNew = [this, alive] {
    if (!alive.expired()) presentNewProfile();
  };
  callbacks.onDelete = [this, alive](const std::set<UUID>& ids) {
    if (!alive.expired()) confirmDeleteMany(ids);
  };
  auto* view = new ProfilePickerView(env_.state, std::move(callbacks));
  auto window = ProfileWindows::makeHostWindow(view, editorText("Profiles"),
                               Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
  window->setMinimumSize(560, 420);
  window->resize(700, 560);
  // The closed window is replaced only now, so that a callback running in it never outlives it.
  pickerWindow_ = std::move(window);
  ProfileWindows::centreAndShow(*pickerWindow_);
}

// ---------------------------------------------------------------- New Profile window

void QtProfileEditorController::presentNewProfile() {
  if (newProfileWindow_ && newProfileWindow_->isVisible()) return ProfileWindows::bringForward(*newProfileWindow_);
  std::weak_ptr<int> alive = lifetime_;
  auto* form = new NewProfileForm(
      suggestedColor(),
      [this, alive](std::string name, std::optional<ProfileColor> color) {
        if (alive.expired()) return;
        auto created = createProfile(name, color);
        closeNewProfileWindow();
        if (created) presentSettings(*created, std::nullopt);
      },
      [this, alive] {
        if (!alive.expired()) closeNewProfileWindow();
      });
  auto window = ProfileWindows::makeHostWindow(form, editorText("New Profile"), Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  // The hint is raised to at least 320 x 180, each side by itself: 300 x 200 becomes 320 x 200.
  window->setFixedSize(window->sizeHint().expandedTo(QSize(320, 180)));
  newProfileWindow_ = std::move(window);
  ProfileWindows::centreAndShow(*newProfileWindow_);
  form->setFocus();
}

void QtProfileEditorController::closeNewProfileWindow() {
  if (!newProfileWindow_) return;
  // The form that called this is inside the window: it goes once the event is done.
  QWidget* window = newProfileWindow_.release();
  window->close();
  window->deleteLater();
}

// ---------------------------------------------------------------- Creating

std::optional<ProfileColor> QtProfileEditorController::suggestedColor() {
  // Picks the first colour, in the order of allCases, that no profile has: with the first, second
  // and fourth taken it is the third. Once all are taken it is blue, so a value always comes back.
  std::set<ProfileColor> used;
  for (const Profile& profile : env_.state->profileManager().allProfiles()) {
    if (profile.color) used.insert(*profile.color);
  }
  for (ProfileColor color : allCases<ProfileColor>()) {
    if (!used.count(color)) return color;
  }
  return ProfileColor::blue;
}

std::optional<Profile> QtProfileEditorController::createProfile(const std::string& name,
                                                                std::optional<ProfileColor> color) {
  ProfileSettings settings;
  settings.persistent = true;
  settings.enableClipboardSharing = true;
  settings.keychainPasskeys = true;
  settings.keychainPasswords = false;
  settings.enableLinkSender = true;
  Profile profile = env_.state->profileManager().createProfile(name, "", color, settings);
  // Selected before the version moves, so whoever reacts to the new version finds the selection in
  // place.
  env_.state->setSelectedProfileID(profile.id());
  env_.state->incrementProfileVersion();
  return profile;
}

// ---------------------------------------------------------------- Deleting

bool QtProfileEditorController::managedOrInUse(const UUID& id) {
  if (env_.state->profileManager().isManaged(id)) return true;
  // Without a host nobody can say the profile is idle, so it counts as in use.
  return !env_.host || env_.host->hasProfileResourcesInUse(id);
}

void QtProfileEditorController::confirmDelete(const UUID& profileID) {
  ProfileManager& store = env_.state->profileManager();
  auto profile = store.profile(profileID);
  // An unknown or managed profile is dropped without a word; one in use gets an alert instead.
  if (!profile || store.isManaged(profileID)) return;
  if (!env_.host || env_.host->hasProfileResourcesInUse(profileID)) {
    env_.alerts.runModal(ProfileEditorAlerts::profileInUse(profile->name));
    return;
  }
  std::weak_ptr<int> alive = lifetime_;
  auto answer = env_.alerts.runModal(ProfileEditorAlerts::confirmDelete(profile->name, profile->settings.persistent));
  // The alert ran a nested loop: the controller, the profile and its windows may all have changed.
  if (alive.expired() || answer.button != 0) return;
  if (!store.profile(profileID) || managedOrInUse(profileID)) return;
  deleteProfiles({*profile}, {profileID});
}

// All or nothing: a single managed or busy profile stops the whole batch, before and again after
// the question. IDs the store no longer lists are left out of the count, so three IDs with one
// gone ask about two profiles.
void QtProfileEditorController::confirmDeleteMany(const std::set<UUID>& ids) {
  std::vector<Profile> list;
  for (const Profile& profile : env_.state->profileManager().allProfiles()) {
    if (ids.count(profile.id())) list.push_back(profile);
  }
  if (list.empty()) return;
  for (const Profile& profile : list) {
    if (managedOrInUse(profile.id())) return;
  }
  std::weak_ptr<int> alive = lifetime_;
  auto answer = env_.alerts.runModal(ProfileEditorAlerts::confirmDeleteMany(std::int64_t(list.size())));
  if (alive.expired() || answer.button != 0) return;
  for (const Profile& profile : list) {
    if (managedOrInUse(profile.id())) return;
  }
  deleteProfiles(list, ids);
}

void QtProfileEditorController::deleteProfiles(const std::vector<Profile>& profiles, const std::set<UUID>& requested) {
  // The profiles leave the list at once; their keychain items go on the
  // keychain worker, and what any of them left behind is told in one alert
  // once every deletion of the batch has answered.
  struct Batch {
    std::size_t waiting = 0;
    std::vector<std::vector<std::string>> leftovers;  // in the batch's order
  };
  auto batch = std::make_shared<Batch>();
  // Set in full before the first call: if it were counted up inside the loop, an answer arriving
  // at once would bring it to zero and end the batch early.
  batch->waiting = profiles.size();
  batch->leftovers.resize(profiles.size());
  std::weak_ptr<int> alive = lifetime_;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    std::string name = ProfileText::singleLine(QString::fromStdString(profiles[i].name)).toStdString();
    env_.state->profileManager().deleteProfile(
        profiles[i].id(), [this, alive, batch, i, name](std::vector<std::string> left) {
          // Slot i keeps the batch's order whichever deletion answers first.
          for (auto& item : left) batch->leftovers[i].push_back(name + ": " + item);
          // Counts down even when the controller is gone; with three profiles the first two
          // answers stop here and the third reports for all.
          if (--batch->waiting != 0 || alive.expired()) return;
          std::vector<std::string> leftovers;
          for (auto& lines : batch->leftovers) leftovers.insert(leftovers.end(), lines.begin(), lines.end());
          if (leftovers.empty()) return;
          logLine(kQtProfileEditorControllerTag, "delete left " + std::to_string(leftovers.size()) + " item(s) behind");
          env_.alerts.runModal(ProfileEditorAlerts::deletionIncomplete(leftovers));
        });
  }
  // Runs without waiting for the keychain answers, and with the requested IDs, which may include
  // ones no longer in the store.
  afterDeletion(requested);
}

void QtProfileEditorController::profileDeleted(const UUID& profileID) { afterDeletion({profileID}); }

// Must run after the store has dropped the profiles, or the first remaining one could itself be a
// deleted one. The selection moves to that first profile, or to none when the list is empty; the
// launch profile is only cleared. The version rises even when neither changed.
void QtProfileEditorController::afterDeletion(const std::set<UUID>& deleted) {
  AppState& state = *env_.state;
  if (auto selected = state.selectedProfileID(); selected && deleted.count(*selected)) {
    auto remaining = state.profileManager().allProfiles();
    state.setSelectedProfileID(remaining.empty() ? std::nullopt : std::optional<UUID>(remaining.front().id()));
  }
  if (auto launch = state.launchProfileID(); launch && deleted.count(*launch)) state.setLaunchProfileID(std::nullopt);
  state.incrementProfileVersion();
}

}  // namespace halcyte
