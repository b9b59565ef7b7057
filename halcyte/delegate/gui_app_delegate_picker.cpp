// The delegate's launch picker: when it is shown, what it is filled with,
// and the one completion that every way out of it calls exactly once.

#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte {

void GUIAppDelegate::chooseProfileAndOpen(std::optional<UUID> preselecting) {
  if (state_->pool() && state_->poolReady() && state_->profileManager().isReady()) {
    if (env_.launchPicker->isUp()) return env_.launchPicker->bringToFront();  // the earlier preselection stays
    if (!presentProfileChooser(preselecting)) openNewBrowser(std::optional<std::string>());
    return;
  }
  pendingLaunch_ = PendingLaunch::launchPicker();
  if (state_->phase().kind == AppState::Phase::Kind::ready) return performPendingLaunch();
  showSetupWindow();
}

bool GUIAppDelegate::presentProfileChooser(std::optional<UUID> preselecting) {
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  return showLaunchPicker(preselecting, [weak](std::optional<LaunchChoice> choice) {
    auto self = weak.lock();
    if (!self) return;
    auto url = std::move(self->pendingURL_);  // taken whatever the choice
    self->pendingURL_.reset();
    if (!choice) return;
    auto profile = self->state_->profileManager().profile(choice->profileID);
    if (!profile) return;  // deleted meanwhile: the link is dropped too
    self->openNewBrowser(*profile, std::move(url), choice->network);
  });
}

bool GUIAppDelegate::showLaunchPicker(std::optional<UUID> initialProfileID, LaunchPicker::Completion completion) {
  LaunchPickerInputs inputs;
  inputs.profiles = state_->profileManager().allProfiles();
  if (inputs.profiles.empty()) return false;
  finishLaunchPicker(std::nullopt);  // a picker that is up ends first, without a choice

  std::optional<Profile> preselected;
  for (auto& profile : inputs.profiles) {
    if (initialProfileID && profile.id() == *initialProfileID) preselected = profile;
  }
  if (!preselected) preselected = startupProfile();
  if (!preselected) preselected = inputs.profiles.front();
  inputs.profileID = preselected->id();
  inputs.interfaces = VMConfig::bridgedInterfaces();
  inputs.network = LaunchPicker::defaultNetwork(preselected, inputs.interfaces,
                                                env_.defaults.stringValue("vm.networkMode"),
                                                env_.defaults.stringValue("vm.bridgedInterface"));

  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  inputs.suggestedColor = [weak]() -> std::optional<ProfileColor> {
    auto self = weak.lock();
    return self && self->profileEditor_ ? self->profileEditor_->suggestedColor() : std::nullopt;
  };
  inputs.createProfile = [weak](const std::string& name, std::optional<ProfileColor> color) -> std::optional<Profile> {
    auto self = weak.lock();
    return self && self->profileEditor_ ? self->profileEditor_->createProfile(name, color) : std::nullopt;
  };

  inputs.attachMenuBar = [weak](QWidget& window) {
    if (auto self = weak.lock()) self->attachMainMenu(window);
  };

  launchPickerCompletion_ = std::move(completion);
  bool shown = env_.launchPicker->present(inputs, [weak](std::optional<LaunchChoice> choice) {
    if (auto self = weak.lock()) self->finishLaunchPicker(std::move(choice));
  });
  if (!shown) {
    launchPickerCompletion_ = nullptr;  // a picker this build cannot show
    return false;
  }
  if (QWidget* window = env_.launchPicker->window()) giveQuitShortcut(*window);
  return true;
}

void GUIAppDelegate::finishLaunchPicker(std::optional<LaunchChoice> choice) {
  // Cleared before anything else, so that no road can call it twice.
  auto completion = std::move(launchPickerCompletion_);
  launchPickerCompletion_ = nullptr;
  if (env_.launchPicker->isUp()) env_.launchPicker->close();
  if (completion) completion(std::move(choice));
}

void GUIAppDelegate::closeLaunchPicker() { finishLaunchPicker(std::nullopt); }

}  // namespace halcyte
